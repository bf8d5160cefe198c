#include "app/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Relative, no ".." component, not empty. "." and empty components (from
// "a//b" or a folder's trailing "/") are harmless and allowed.
bool staysInside(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (std::string_view part : components(path))
        if (part == "..") return false;
    return true;
}

// Whether a symbolic link at `entryPath` whose target is `target` points to
// a place inside the destination (resolved as text, from the link's folder).
bool linkStaysInside(std::string_view entryPath, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string_view> folder = components(entryPath);
    folder.pop_back();  // the link's own name
    long depth = 0;
    for (std::string_view part : folder)
        if (!part.empty() && part != ".") ++depth;
    for (std::string_view part : components(target)) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return true;
}

std::string libarchiveMessage(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? text : fallback;
}

}  // namespace

void unpackZip(const std::string& archivePath, const std::string& destination) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) throw UnpackError("The update archive could not be opened.");
    archive_read_support_format_zip(in.get());
    // The rewritten paths below are absolute, so the absolute-path guard of
    // libarchive cannot be used; the checks before each entry do its job.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        throw UnpackError(libarchiveMessage(in.get(), "The update archive could not be opened."));

    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) throw UnpackError(libarchiveMessage(in.get(), "The update archive is damaged."));

        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName != nullptr ? rawName : "";
        if (!staysInside(name)) throw UnpackError("The update archive has an entry outside its folder: " + name);

        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !linkStaysInside(name, target))
                throw UnpackError("The update archive has a link that points outside its folder: " + name);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            throw UnpackError("The update archive has an entry that is not a file or folder: " + name);
        }
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            if (!staysInside(hardlink))
                throw UnpackError("The update archive has a link that points outside its folder: " + name);
            archive_entry_set_hardlink(entry, (destination + "/" + hardlink).c_str());
        }

        archive_entry_set_pathname(entry, (destination + "/" + name).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            throw UnpackError(libarchiveMessage(out.get(), "The update could not be unpacked."));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(in.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) throw UnpackError(libarchiveMessage(in.get(), "The update archive is damaged."));
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    throw UnpackError(libarchiveMessage(out.get(), "The update could not be unpacked."));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            throw UnpackError(libarchiveMessage(out.get(), "The update could not be unpacked."));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        throw UnpackError(libarchiveMessage(out.get(), "The update could not be unpacked."));
}

}  // namespace corvane
