// What one process remembers between scans of the same transcripts, so that a
// file left alone since the previous scan is not read again. Held in memory
// only; a new process starts with a full scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvane {

namespace scan {
class RecordStore;
}

class ScanCache {
public:
    // How the last scan with this cache came by each file's findings.
    struct Counts {
        int64_t filesRead = 0;    // read and parsed
        int64_t filesReused = 0;  // taken from the previous scan
    };

    ScanCache();
    ~ScanCache();
    ScanCache(ScanCache&&) noexcept;
    ScanCache& operator=(ScanCache&&) noexcept;

    Counts lastScan() const;
    // Files whose findings are held.
    size_t files() const;
    // Forgets everything: the next scan reads every file.
    void clear();

    // What the scanner keeps in it (internal to TranscriptScanner).
    scan::RecordStore& store() { return *store_; }

private:
    std::unique_ptr<scan::RecordStore> store_;
};

}  // namespace corvane
