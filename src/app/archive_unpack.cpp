/*
 * Unpacks a zip by streaming it through libarchive from a reader to a disk writer, one entry at a
 * time. An entry is checked for name, kind and announced size before its path is rewritten under
 * the destination and its header is written; the data then follows block by block. The entry count
 * and the byte total run over the whole archive, so many small entries reach the limits as surely
 * as one large one. Failures from libarchive or from the checks leave as UnpackError, and both
 * handles are freed on the way out.
 */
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

// Splits at each '/' and keeps empty parts: "a//b/" gives "a", "", "b" and "". The views point
// into path, which must outlive them.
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

std::string libarchiveMessage(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? text : fallback;
}

}  // namespace

void unpackZip(const std::string& archivePath, const std::string& destination, const UnpackLimits& limits) {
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

    const std::string tooLarge = "The update archive unpacks to more than an app could hold.";
    unsigned long entries = 0;
    // Stays at or below maxTotalBytes, so the subtractions from that limit below cannot wrap
    // round.
    unsigned long long total = 0;
    // Stricter than the reading side, which lets ARCHIVE_WARN pass: here a status other than
    // ARCHIVE_OK throws.
    auto written = [&](int status) {
        if (status != ARCHIVE_OK) throw UnpackError(libarchiveMessage(out.get(), "The update could not be unpacked."));
    };
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) throw UnpackError(libarchiveMessage(in.get(), "The update archive is damaged."));
        if (++entries > limits.maxEntries) throw UnpackError("The update archive holds too many entries.");

        const char* rawName = archive_entry_pathname(entry);
        // A missing name becomes an empty one, which staysInside refuses.
        const std::string name = rawName != nullptr ? rawName : "";
        if (!staysInside(name)) throw UnpackError("The update archive has an entry outside its folder: " + name);

        const mode_t type = archive_entry_filetype(entry);
        // libarchive keeps a hard link's target in a field of its own, apart from the file type,
        // so the type test alone would not catch one.
        if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr || archive_entry_hardlink(entry) != nullptr)
            throw UnpackError("The update archive holds a link, which no release does: " + name);
        if (type != AE_IFREG && type != AE_IFDIR)
            throw UnpackError("The update archive has an entry that is not a file or folder: " + name);
        // The size an entry announces counts before anything is written.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<unsigned long long>(archive_entry_size(entry)) > limits.maxTotalBytes - total)
            throw UnpackError(tooLarge);

        archive_entry_set_pathname(entry, (destination + "/" + name).c_str());
        // For example 04755 becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        written(archive_write_header(out.get(), entry));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            unsigned long long end = 0;  // of this entry's data, holes included
            for (;;) {
                const int r = archive_read_data_block(in.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) throw UnpackError(libarchiveMessage(in.get(), "The update archive is damaged."));
                if (offset < 0) throw UnpackError("The update archive is damaged.");
                const unsigned long long blockEnd = static_cast<unsigned long long>(offset) + size;
                // Counts up to the furthest byte reached, not the bytes delivered. After 4096
                // bytes at offset 0, a block of 100 at offset 8192 ends at 8292 and adds 4196,
                // hole included; a block inside the range already counted adds nothing.
                if (blockEnd > end) {
                    if (blockEnd - end > limits.maxTotalBytes - total) throw UnpackError(tooLarge);
                    total += blockEnd - end;
                    end = blockEnd;
                }
                const la_ssize_t w = archive_write_data_block(out.get(), block, size, offset);
                if (w < 0 || (w != ARCHIVE_OK && static_cast<size_t>(w) != size))
                    throw UnpackError(libarchiveMessage(out.get(), "The update could not be unpacked."));
            }
        }
        written(archive_write_finish_entry(out.get()));
    }
    // libarchive may put off folder times and modes until the close, so it is called here, where
    // an error can still throw; the deleter ignores its result.
    written(archive_write_close(out.get()));
}

}  // namespace corvane
