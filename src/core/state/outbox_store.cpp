#include "core/state/outbox_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/platform/crypto.hpp"
#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/home.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/protocol/ingest_format.hpp"
#include "core/protocol/wire_json.hpp"
#include "core/usage/secure_file_store.hpp"

namespace corvane {

// An entry on disk. The earlier form was a whole ingest payload: its
// "samples" and "timezone" read the same, and its envelope keys (plan label
// and account fingerprint among them) are ignored like any unknown key.
template <>
struct WireFields<QueuedEntry> {
    static constexpr const char* name = "queue entry";
    static constexpr std::tuple fields{
        WireField{"destination", &QueuedEntry::destination},
        WireField{"samples", &QueuedEntry::samples},
        WireField{"timezone", &QueuedEntry::timezone},
    };
};

namespace {

// A name entryName() makes: 13 digits, "-", 8 upper-case hexadecimal
// digits, ".json". The folder is ours, but whatever else is in it (put there
// by hand, or found through a link) is never read, sent or deleted.
bool isEntryName(std::string_view name) {
    if (name.size() != 27 || name[13] != '-' || name.substr(22) != ".json") return false;
    for (size_t i = 0; i < 13; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    for (size_t i = 14; i < 22; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'A' && name[i] <= 'F'))) return false;
    return true;
}

// The temporary file of an entry whose writer was killed before its rename.
bool isAbandonedEntryTemporary(std::string_view name) {
    return name.size() > 27 && isEntryName(name.substr(0, 27)) && name[27] == '.' && files::isAbandonedTemporary(name);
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

std::string OutboxStore::destinationOf(const Url& site) {
    std::string text = site.withoutUserInfo().absoluteString();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

QueuedEntry OutboxStore::entryFor(const IngestPayload& payload, const Url& site) {
    return QueuedEntry{destinationOf(site), payload.samples, payload.timezone};
}

OutboxStore::Enqueued OutboxStore::enqueue(const QueuedEntry& entry, SystemTime now) const {
    // Nor is an entry written through a link (which would also make the
    // folder it points at owner-only).
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw files::linkRefused("write to", directory_);
    const std::string path = files::join(directory_, entryName(now, crypto::randomUUIDString()));
    // Sorted keys, written directly: the samples can be many.
    std::string bytes = "{";
    if (entry.destination)
        bytes += "\"destination\":" + jsonio::sortedCompact(nlohmann::json(*entry.destination)) + ",";
    bytes += "\"samples\":" + encodeSortedSamples(entry.samples);
    bytes += ",\"timezone\":" + jsonio::sortedCompact(nlohmann::json(entry.timezone)) + "}";
    SecureFileStore::write(bytes, path);
    return Enqueued{path, prune(now)};
}

std::vector<std::string> OutboxStore::pending() const {
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        throw FileError("list", directory_, errno);
    }
    // A link would make us read, send and delete files of another folder.
    if (S_ISLNK(st.st_mode)) throw files::linkRefused("list", directory_);
    const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw FileError("list", directory_, errno);
    DirCloser d{::fdopendir(fd)};
    if (d.dir == nullptr) {
        const int error = errno;
        ::close(fd);
        throw FileError("list", directory_, error);
    }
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
        if (isEntryName(name)) {
            entries.push_back(files::join(directory_, name));
        } else if (isAbandonedEntryTemporary(name)) {
            // Left by a write killed before its rename: nothing else removes it.
            ::unlinkat(fd, name.c_str(), 0);
        }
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

QueuedEntry OutboxStore::load(const std::string& path) const {
    // An entry is one whole payload; this bounds what a file put in the folder
    // by someone else can make us allocate.
    constexpr size_t kEntryLimit = 512u * 1024 * 1024;
    const files::FileRead read = files::readRegularFile(path, kEntryLimit, files::Links::refuse);
    if (!read.ok()) throw read.error(path);
    return wirejson::decode<QueuedEntry>(jsonio::parse(read.bytes));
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
