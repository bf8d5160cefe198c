// Finding transcript files: a depth-first walk of the projects folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::scan {

struct TranscriptFile {
    std::string path;
    std::string folder;  // the folder that holds it, as walked (no trailing "/")
};

// True when the name's extension is exactly "jsonl" (case-sensitive); a name
// that only starts with a dot, like ".jsonl", has no extension.
bool hasTranscriptExtension(std::string_view name);

// Every file below `root` with a transcript extension, in the order a
// depth-first walk meets them: entries in the order the file system lists
// them, each folder walked where it is met, hidden entries included. Symbolic
// links are listed like files and never followed into folders (no cycles).
// Sub-folders that cannot be listed are passed over. Nothing when `root`
// itself cannot be listed.
std::optional<std::vector<TranscriptFile>> listTranscripts(const std::string& root);

}  // namespace corvane::scan
