// How many terminal columns text takes, for lining up columns of names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Columns of `text` (UTF-8) counted per grapheme cluster, the unit a terminal
// draws as one character: 2 when the cluster holds an East Asian wide or
// full-width character (or a regional-indicator flag), 0 when it holds only
// combining marks and format characters, else 1. Invalid bytes count 1 each.
size_t displayWidth(std::string_view text);

// `text` cut at a cluster boundary to at most `width` columns, then padded
// with blanks to exactly `width` columns. The bytes kept are the original ones.
std::string fitToWidth(std::string_view text, size_t width);

// `text` itself when it takes at most `width` columns; otherwise cut at a
// cluster boundary to at most `width` - 1 columns and ended with "…", so that
// a long name quoted in a message still fits a line. Never padded.
std::string shortenedToWidth(std::string_view text, size_t width);

}  // namespace corvane
