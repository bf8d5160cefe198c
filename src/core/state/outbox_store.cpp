#include "core/state/outbox_store.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/platform/crypto.hpp"
#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/home.hpp"
#include "core/usage/secure_file_store.hpp"

namespace corvane {

namespace {

// The text after the last "." of the name; a leading dot (a hidden file such
// as ".json") starts the name, not an extension.
bool hasJSONExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "json") == 0;
}

struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir) ::closedir(dir);
    }
};

}  // namespace

OutboxStore::OutboxStore(std::string directory, int64_t maxEntries, double maxAgeSeconds,
                         CreationDateReader creationDate)
    : directory_(std::move(directory)),
      maxEntries_(maxEntries),
      maxAgeSeconds_(maxAgeSeconds),
      creationDate_(creationDate ? std::move(creationDate) : CreationDateReader(fileCreationDate)) {}

OutboxStore OutboxStore::atDefaultLocation(const std::string& home, int64_t maxEntries, double maxAgeSeconds) {
    return OutboxStore(defaultDirectory(home), maxEntries, maxAgeSeconds);
}

std::string OutboxStore::defaultDirectory(const Environment& environment) {
    return files::join(corvaneSupportFolder(environment), "outbox");
}

std::string OutboxStore::defaultDirectory(const std::string& home) {
    return files::join(corvaneSupportFolder(home), "outbox");
}

std::string OutboxStore::entryName(SystemTime queuedAt, const std::string& uuid) {
    // Integer arithmetic on nanoseconds: exact, rounding halves away from zero.
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(queuedAt.time_since_epoch()).count();
    const long long ms = ns >= 0 ? (ns + 500000) / 1000000 : -((-ns + 500000) / 1000000);
    char digits[32];
    std::snprintf(digits, sizeof digits, "%013lld", ms);
    return std::string(digits) + "-" + uuid.substr(0, 8) + ".json";
}

OutboxStore::Enqueued OutboxStore::enqueue(const IngestPayload& payload, SystemTime now) const {
    const std::string path = files::join(directory_, entryName(now, crypto::randomUUIDString()));
    SecureFileStore::write(encodeSorted(payload), path);
    return Enqueued{path, prune(now)};
}

std::vector<std::string> OutboxStore::pending() const {
    if (!files::exists(directory_)) return {};
    DirCloser d{::opendir(directory_.c_str())};
    if (d.dir == nullptr) throw FileError("list", directory_, errno);
    std::vector<std::string> entries;
    for (;;) {
        errno = 0;
        const dirent* child = ::readdir(d.dir);
        if (child == nullptr) {
            if (errno != 0) throw FileError("list", directory_, errno);
            break;
        }
        const std::string name = child->d_name;
        if (name == "." || name == "..") continue;
        if (hasJSONExtension(name)) entries.push_back(files::join(directory_, name));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

int64_t OutboxStore::count() const {
    try {
        return static_cast<int64_t>(pending().size());
    } catch (const std::exception&) {
        return 0;
    }
}

IngestPayload OutboxStore::load(const std::string& path) const {
    // An entry is one whole payload; this bounds what a file put in the folder
    // by someone else can make us allocate.
    constexpr size_t kEntryLimit = 512u * 1024 * 1024;
    const files::FileRead read = files::readRegularFile(path, kEntryLimit);
    if (!read.ok()) throw read.error(path);
    return decodePayload(read.bytes);
}

void OutboxStore::remove(const std::string& path) const { ::unlink(path.c_str()); }

PruneResult OutboxStore::prune(SystemTime now) const {
    PruneResult result;
    for (const auto& path : pending()) {
        const auto created = creationDate_(path);
        if (!created) continue;
        if (std::chrono::duration<double>(now - *created).count() > maxAgeSeconds_) {
            remove(path);
            result.droppedForAge += 1;
        }
    }
    const auto left = pending();
    const auto n = static_cast<int64_t>(left.size());
    // A negative bound keeps nothing; it can never drop more entries than exist.
    const int64_t keep = std::max<int64_t>(maxEntries_, 0);
    if (n > keep) {
        const int64_t excess = n - keep;
        for (int64_t i = 0; i < excess; ++i) remove(left[static_cast<size_t>(i)]);
        result.droppedForCapacity = excess;
    }
    return result;
}

}  // namespace corvane
