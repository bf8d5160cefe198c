#include "site/local_day.hpp"

#include <chrono>
#include <cstdio>

#include "core/platform/error.hpp"
#include "core/platform/files.hpp"

namespace corvane::site {

using namespace std::chrono;

std::optional<int64_t> parseDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const int starts[3] = {0, 5, 8};
    const int lengths[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < lengths[p]; ++i) {
            const char c = text[static_cast<size_t>(starts[p] + i)];
            if (c < '0' || c > '9') return std::nullopt;
            parts[p] = parts[p] * 10 + (c - '0');
        }
    }
    const year_month_day date{year{parts[0]}, month{static_cast<unsigned>(parts[1])},
                              std::chrono::day{static_cast<unsigned>(parts[2])}};
    if (!date.ok()) return std::nullopt;
    return sys_days(date).time_since_epoch().count();
}

std::string formatDay(int64_t dayNumber) {
    const year_month_day date{sys_days(days(dayNumber))};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

bool isPlausibleZoneName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    size_t componentStart = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            const std::string component = name.substr(componentStart, i - componentStart);
            if (component.empty() || component == "." || component == "..") return false;
            componentStart = i + 1;
            continue;
        }
        const char c = name[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '+' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

namespace {

class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    void need(size_t count) const {
        if (position_ + count > bytes_.size()) throw Error("truncated zone file");
    }
    uint64_t bigEndian(size_t width) {
        need(width);
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[position_ + i]);
        position_ += width;
        return value;
    }
    void skip(size_t count) {
        need(count);
        position_ += count;
    }
    size_t position() const { return position_; }

private:
    const std::string& bytes_;
    size_t position_ = 0;
};

struct Header {
    char version = 0;
    uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

Header readHeader(Reader& in, const std::string& bytes) {
    in.need(44);
    if (bytes.compare(in.position(), 4, "TZif") != 0) throw Error("not a zone file");
    in.skip(4);
    Header h;
    h.version = static_cast<char>(in.bigEndian(1));
    in.skip(15);
    h.isutcnt = static_cast<uint32_t>(in.bigEndian(4));
    h.isstdcnt = static_cast<uint32_t>(in.bigEndian(4));
    h.leapcnt = static_cast<uint32_t>(in.bigEndian(4));
    h.timecnt = static_cast<uint32_t>(in.bigEndian(4));
    h.typecnt = static_cast<uint32_t>(in.bigEndian(4));
    h.charcnt = static_cast<uint32_t>(in.bigEndian(4));
    if (h.typecnt == 0 || h.typecnt > 256 || h.timecnt > 100000) throw Error("implausible zone file");
    return h;
}

}  // namespace

ZoneRules ZoneRules::utc() {
    ZoneRules rules;
    rules.offsets_ = {0};
    return rules;
}

ZoneRules ZoneRules::parse(const std::string& bytes) {
    Reader in(bytes);
    Header h = readHeader(in, bytes);
    size_t timeWidth = 4;
    if (h.version >= '2') {
        // Skip the 32-bit block; the second header describes 64-bit data.
        in.skip(static_cast<size_t>(h.timecnt) * 5 + h.typecnt * 6 + h.charcnt + h.leapcnt * 8 + h.isstdcnt +
                h.isutcnt);
        h = readHeader(in, bytes);
        timeWidth = 8;
    }
    ZoneRules rules;
    rules.transitions_.reserve(h.timecnt);
    for (uint32_t i = 0; i < h.timecnt; ++i) {
        const uint64_t raw = in.bigEndian(timeWidth);
        rules.transitions_.push_back(timeWidth == 8 ? static_cast<int64_t>(raw)
                                                    : static_cast<int64_t>(static_cast<int32_t>(raw)));
    }
    for (uint32_t i = 0; i < h.timecnt; ++i) {
        const auto type = static_cast<uint8_t>(in.bigEndian(1));
        if (type >= h.typecnt) throw Error("corrupt zone file");
        rules.typeOfTransition_.push_back(type);
    }
    bool haveStandard = false;
    for (uint32_t i = 0; i < h.typecnt; ++i) {
        const auto offset = static_cast<int32_t>(static_cast<uint32_t>(in.bigEndian(4)));
        const bool isDst = in.bigEndian(1) != 0;
        in.skip(1);
        rules.offsets_.push_back(offset);
        // Before the first transition the first standard-time type applies.
        if (!isDst && !haveStandard) {
            rules.initialOffset_ = offset;
            haveStandard = true;
        }
    }
    if (!haveStandard) rules.initialOffset_ = rules.offsets_.front();
    return rules;
}

int64_t ZoneRules::offsetAt(int64_t unixSeconds) const {
    if (transitions_.empty() || unixSeconds < transitions_.front()) return initialOffset_;
    // Last transition at or before the instant.
    size_t low = 0, high = transitions_.size();
    while (high - low > 1) {
        const size_t mid = (low + high) / 2;
        if (transitions_[mid] <= unixSeconds)
            low = mid;
        else
            high = mid;
    }
    return offsets_[typeOfTransition_[low]];
}

ZoneDirectory::ZoneDirectory(std::string folder) : folder_(std::move(folder)) {}

const ZoneRules& ZoneDirectory::rulesFor(const std::string& zone) {
    static const ZoneRules utcRules = ZoneRules::utc();
    if (!isPlausibleZoneName(zone)) return utcRules;
    if (auto it = loaded_.find(zone); it != loaded_.end()) return it->second;
    ZoneRules rules = ZoneRules::utc();
    if (auto bytes = files::readAll(files::join(folder_, zone)); bytes && bytes->size() <= (1u << 20)) {
        try {
            rules = ZoneRules::parse(*bytes);
        } catch (const Error&) {
            // A file that is not a zone counts as UTC, like a missing one.
        }
    }
    // Only names that passed the check get here, and each is loaded once;
    // remember misses too so a bogus name does not read the disk every time.
    if (loaded_.size() >= 4096) loaded_.clear();
    return loaded_.emplace(zone, std::move(rules)).first->second;
}

int64_t ZoneDirectory::localDay(const std::string& zone, SystemTime now) {
    const int64_t seconds = duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    int64_t offset = 0;
    {
        std::lock_guard lock(mutex_);
        offset = rulesFor(zone).offsetAt(seconds);
    }
    const int64_t local = seconds + offset;
    // Floor division: instants before 1970 belong to negative days.
    return local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
}

}  // namespace corvane::site
