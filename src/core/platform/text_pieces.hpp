// Small text helpers the tool, the app and the service code share: cutting a
// list at a separator, joining one, trimming characters off both ends, and
// the value after a flag in an argument list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

enum class EmptyPieces { keep, drop };

// The pieces of `list` between the `separator`s, verbatim. An empty list is one
// empty piece when kept.
std::vector<std::string> split(std::string_view list, char separator, EmptyPieces empty);

// The pieces with `separator` between each two.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

// `text` without any of `characters` at either end.
std::string_view trim(std::string_view text, std::string_view characters);

// Blanks and tabs.
inline constexpr std::string_view blanksAndTabs = " \t";
// Blanks, tabs and the ASCII line ends (\n \r \v \f).
inline constexpr std::string_view blanksAndLineEnds = " \t\n\r\v\f";

// The element after the first one equal to `name`; nothing when there is no
// such element or it is the last.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, std::string_view name);

}  // namespace corvane::text
