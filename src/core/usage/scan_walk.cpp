/*
 * Walks the tree with an explicit stack instead of recursion, one frame per folder on the current
 * path. Each frame holds its folder's whole listing and the index of the next entry. A sub-folder
 * is pushed as soon as it is met, so its files come before the remaining entries of its parent.
 */
#include "core/usage/scan_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include "core/platform/files.hpp"

namespace corvane::scan {

namespace {

struct Entry {
    std::string name;
    bool isFolder = false;
};

// All entries of one folder, read completely before any is visited so that a
// deep tree never holds more than one folder open.
std::optional<std::vector<Entry>> readEntries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<Entry> entries;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = e->d_type == DT_DIR;
        // Some file systems leave the type unknown. lstat describes a link itself, so a link to a
        // folder stays a non-folder; when it fails, the entry counts as a non-folder too.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isFolder = ::lstat(files::join(folder, std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), isFolder});
    }
    ::closedir(dir);
    return entries;
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

bool hasTranscriptExtension(std::string_view name) {
    // Only the last dot counts: "a.b.jsonl" matches, "a.jsonl.bak" does not.
    const size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jsonl";
}

std::optional<std::vector<TranscriptFile>> listTranscripts(const std::string& root) {
    struct Frame {
        std::string folder;
        std::vector<Entry> entries;
        size_t next = 0;
    };
    auto top = readEntries(root);
    if (!top) return std::nullopt;
    std::vector<TranscriptFile> found;
    std::vector<Frame> stack;
    stack.push_back({withoutTrailingSlash(root), std::move(*top)});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        // Advanced before any push, so the frame resumes at the following entry once the
        // sub-folder's frame is popped.
        const Entry& entry = frame.entries[frame.next++];
        std::string path = files::join(frame.folder, entry.name);
        if (entry.isFolder) {
            // push_back may move the frames: `frame` and `entry` are not used after it.
            if (auto entries = readEntries(path)) stack.push_back({std::move(path), std::move(*entries)});
        } else if (hasTranscriptExtension(entry.name)) {
            // The folder is copied, not moved, because later entries of this frame still need it.
            found.push_back({std::move(path), frame.folder});
        }
    }
    return found;
}

}  // namespace corvane::scan
