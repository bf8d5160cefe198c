// bench_scan: transcript scan throughput against a bare parse of the same lines.
//
//   bench_scan [--bytes N] [--seed S] [--dir DIR] [--threads N] [--rounds R]
//
// Without --dir it generates a corpus of N bytes (default 100 MB) in a
// temporary folder and removes it afterwards; --dir reuses a corpus written by
// corvane-corpus (DIR holds "projects"). After reading every file once to warm
// the page cache it measures, in R interleaved rounds (best time kept):
//   read         read each file and check UTF-8, nothing else: the floor
//   bare parse   read each file, check UTF-8, parse every line with simdjson,
//                extract nothing
//   scan         TranscriptScanner::scan on one thread, with and without the
//                line prefilter, and on --threads threads (default 2)
// Each measurement runs in a freshly started copy of this program, which
// reports its own peak resident memory (VmHWM of its address space: ru_maxrss
// would also count the parent's pages it carried until exec).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/crypto.hpp"
#include "core/platform/environment.hpp"
#include "core/usage/scan_walk.hpp"
#include "core/usage/transcript_scanner.hpp"
#include "corpus.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
    uint64_t bytes = 100'000'000;
    uint64_t seed = 1;
    std::string dir;
    unsigned threads = 2;
    unsigned rounds = 3;
    std::string child;  // internal: run one measurement and report it
};

bool parseArgs(int argc, char** argv, Args& args) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--bytes")
            args.bytes = std::strtoull(value, nullptr, 10);
        else if (flag == "--seed")
            args.seed = std::strtoull(value, nullptr, 10);
        else if (flag == "--dir")
            args.dir = value;
        else if (flag == "--threads")
            args.threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (flag == "--rounds")
            args.rounds = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (flag == "--child")
            args.child = value;
        else
            return false;
    }
    return argc % 2 == 1 && args.bytes > 0 && args.threads > 0 && args.rounds > 0;
}

// The scanner's reading discipline, so that the comparison is about what
// happens to the lines: one reused buffer with the parser's padding after the
// data, filled 256 KiB at a time, each piece checked as UTF-8 while it is still
// in cache.
class FileReader {
public:
    bool read(const std::string& path) {
        size_ = 0;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        ::fstat(fd, &st);
        grow(static_cast<size_t>(st.st_size) + 1);
        size_t checked = 0;
        bool valid = true;
        for (;;) {
            if (size_ == capacity_) grow(capacity_ * 2);
            const ssize_t n = ::read(fd, data_.get() + size_, std::min<size_t>(256 * 1024, capacity_ - size_));
            if (n <= 0) break;
            size_ += static_cast<size_t>(n);
            size_t cut = size_;  // do not check a multi-byte sequence cut by the chunk end yet
            for (int k = 0; k < 3 && cut > checked && (static_cast<unsigned char>(data_[cut - 1]) & 0xC0) == 0x80; ++k)
                --cut;
            if (cut > checked && static_cast<unsigned char>(data_[cut - 1]) >= 0xC0) --cut;
            valid = valid && simdjson::validate_utf8(data_.get() + checked, cut - checked);
            checked = cut;
        }
        ::close(fd);
        return valid && simdjson::validate_utf8(data_.get() + checked, size_ - checked);
    }
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    void grow(size_t size) {
        if (size <= capacity_) return;
        std::unique_ptr<char[]> grown(new char[size + simdjson::SIMDJSON_PADDING]);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = size;
    }
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0, size_ = 0;
};

// Read, UTF-8 check and a full parse of every non-empty line; nothing else.
uint64_t bareParse(const std::vector<corvane::scan::TranscriptFile>& files) {
    simdjson::dom::parser parser;
    FileReader reader;
    uint64_t parsed = 0;
    for (const auto& file : files) {
        if (!reader.read(file.path)) continue;
        const char* p = reader.data();
        const char* const end = p + reader.size();
        while (p < end) {
            const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* lineEnd = newline != nullptr ? newline : end;
            size_t length = static_cast<size_t>(lineEnd - p);
            if (length > 0 && p[length - 1] == '\r') --length;
            if (length > parser.capacity()) {  // grown like the scanner grows its parser
                [[maybe_unused]] const auto grown =
                    parser.allocate(std::max({length, parser.capacity() * 2, size_t{64} * 1024}));
            }
            simdjson::dom::element doc;
            if (length > 0 && parser.parse(p, length, false).get(doc) == simdjson::SUCCESS) ++parsed;
            p = newline != nullptr ? newline + 1 : end;
        }
    }
    return parsed;
}

// A digest of everything a scan found, to show that every way of scanning
// gives the same result.
std::string digest(const corvane::ScanResult& r) {
    std::string text;
    for (const auto& s : r.samples) {
        text += s.messageId + ' ' + s.pathHash + ' ' + s.day + ' ' + s.model + ' ' + std::to_string(s.inputTokens) +
                ' ' + std::to_string(s.outputTokens) + ' ' + std::to_string(s.cacheCreationTokens) + ' ' +
                std::to_string(s.cacheReadTokens) + ' ' + std::to_string(s.ephemeral1hTokens) + ' ' +
                std::to_string(s.ephemeral5mTokens) + ' ' + s.cliVersion.value_or("-") + ' ' + s.effort.value_or("-") +
                (s.isSidechain ? " s\n" : " m\n");
    }
    for (const auto& p : r.projects) text += p.pathHash + ' ' + std::to_string(p.totalTokens) + '\n';
    for (int64_t counter : {r.filesScanned, r.linesRead, r.usageRows, r.duplicatesCollapsed, r.syntheticSkipped,
                            r.unknownSchemaRows, r.invalidDaySkipped, r.nonIntUsageCount, r.iterationsMismatchCount})
        text += std::to_string(counter) + ' ';
    for (const auto& v : r.cliVersions) text += v + ',';
    return corvane::crypto::sha256Hex(text).substr(0, 16) + " (" + std::to_string(r.samples.size()) + " samples)";
}

// Peak resident memory of this process's address space, in kB.
long peakRssKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

double cpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One measurement, in the child: prints "<seconds> <cpu seconds> <peak kB> <digest>".
int runChild(const Args& args) {
    const auto files = corvane::scan::listTranscripts(args.dir + "/projects");
    if (!files) return 1;
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    std::string result;
    if (args.child == "bare") {
        result = std::to_string(bareParse(*files)) + " lines parsed";
    } else if (args.child == "read") {
        FileReader reader;
        uint64_t valid = 0;
        for (const auto& file : *files) valid += reader.read(file.path);
        result = std::to_string(valid) + " files valid UTF-8";
    } else if (args.child == "idle") {
        result = std::to_string(files->size()) + " files";
    } else {
        const corvane::TranscriptScanner scanner(
            corvane::TranscriptScanner::Config(args.dir, {}, corvane::Environment::current()), std::string(64, 'a'));
        corvane::TranscriptScanner::ScanOptions options;
        options.prefilter = args.child != "plain";
        options.threads = args.child == "parallel" ? args.threads : 1;
        const corvane::ScanResult scanned = scanner.scan(options);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = cpuSeconds() - cpuStart;
        const long peak = peakRssKb();  // before the digest adds its own text
        std::printf("%.6f %.6f %ld %s\n", seconds, cpu, peak, digest(scanned).c_str());
        return 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    std::printf("%.6f %.6f %ld %s\n", seconds, cpu, peakRssKb(), result.c_str());
    return 0;
}

struct Measurement {
    double seconds = 0;
    double cpuSeconds = 0;
    long maxRssKb = 0;
    std::string result;
};

Measurement spawn(const Args& args, const std::string& kind) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const std::string threads = std::to_string(args.threads);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/proc/self/exe", "bench_scan", "--child", kind.c_str(), "--dir", args.dir.c_str(), "--threads",
                threads.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_scan: the %s run failed\n", kind.c_str());
        std::exit(1);
    }
    Measurement m;
    char* rest = nullptr;
    m.seconds = std::strtod(out.c_str(), &rest);
    m.cpuSeconds = std::strtod(rest, &rest);
    m.maxRssKb = std::strtol(rest, &rest, 10);
    m.result = rest != nullptr ? std::string(rest) : std::string();
    while (!m.result.empty() && (m.result.back() == '\n' || m.result.front() == ' ')) {
        if (m.result.back() == '\n')
            m.result.pop_back();
        else
            m.result.erase(0, 1);
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parseArgs(argc, argv, args)) {
        std::fprintf(stderr,
                     "usage: %s [--bytes N (default 100000000)] [--seed S] [--dir DIR] [--threads N (default 2)] "
                     "[--rounds R (default 3)]\n",
                     argv[0]);
        return 2;
    }
    if (!args.child.empty()) return runChild(args);

    std::string generated;
    if (args.dir.empty()) {
        char folder[] = "/tmp/corvane-scan-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return 1;
        generated = args.dir = folder;
        const auto start = Clock::now();
        const auto summary = corvane::corpus::generate(args.dir, {.bytes = args.bytes, .seed = args.seed});
        std::printf("generated %llu bytes in %llu files in %.1f s\n", static_cast<unsigned long long>(summary.bytes),
                    static_cast<unsigned long long>(summary.files),
                    std::chrono::duration<double>(Clock::now() - start).count());
    }

    // Warm the page cache and size the corpus.
    const auto files = corvane::scan::listTranscripts(args.dir + "/projects");
    if (!files || files->empty()) {
        std::fprintf(stderr, "bench_scan: no transcripts in %s/projects\n", args.dir.c_str());
        return 1;
    }
    FileReader reader;
    uint64_t total = 0, largest = 0, lines = 0;
    for (const auto& file : *files) {
        reader.read(file.path);
        total += reader.size();
        largest = std::max<uint64_t>(largest, reader.size());
        for (size_t i = 0; i < reader.size(); ++i) lines += reader.data()[i] == '\n';
    }
    std::printf("corpus %s: %.1f MB in %zu files, %llu lines, largest file %.1f MB\n", args.dir.c_str(), total / 1e6,
                files->size(), static_cast<unsigned long long>(lines), largest / 1e6);
    std::printf("machine: %u cores online, simdjson %s kernel\n",
                static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)),
                simdjson::get_active_implementation()->name().c_str());

    const std::vector<std::string> kinds = {"read", "bare", "plain", "scan", "parallel"};
    std::map<std::string, Measurement> best;
    const Measurement idle = spawn(args, "idle");
    for (unsigned round = 0; round < args.rounds; ++round) {
        for (const auto& kind : kinds) {
            const Measurement m = spawn(args, kind);
            auto it = best.find(kind);
            if (it == best.end()) {
                best[kind] = m;
            } else {
                it->second.maxRssKb = std::max(it->second.maxRssKb, m.maxRssKb);
                it->second.seconds = std::min(it->second.seconds, m.seconds);
                it->second.cpuSeconds = std::min(it->second.cpuSeconds, m.cpuSeconds);
                if (m.result != it->second.result) it->second.result += " / differs: " + m.result;
            }
        }
    }

    auto mbps = [&](const std::string& kind) { return total / 1e6 / best[kind].seconds; };
    const char* labels[] = {"read + UTF-8 check only (1 thread)", "bare parse (1 thread)",
                            "scan without prefilter (1 thread)", "scan (1 thread)", "scan (parallel)"};
    std::printf("best of %u rounds; peak RSS of each run (a process that only lists the files: %.1f MB)\n", args.rounds,
                idle.maxRssKb / 1024.0);
    for (size_t i = 0; i < kinds.size(); ++i) {
        const Measurement& m = best[kinds[i]];
        std::string label = labels[i];
        if (kinds[i] == "parallel") label = "scan (" + std::to_string(args.threads) + " threads)";
        std::printf("  %-34s %8.1f MB/s  %7.3f s (CPU %6.3f s)  peak RSS %6.1f MB  %s\n", label.c_str(), mbps(kinds[i]),
                    m.seconds, m.cpuSeconds, m.maxRssKb / 1024.0, m.result.c_str());
    }
    std::printf("ratio scan / bare parse: %.2f (without prefilter: %.2f); by CPU time: %.2f (%.2f)\n",
                mbps("scan") / mbps("bare"), mbps("plain") / mbps("bare"),
                best["bare"].cpuSeconds / best["scan"].cpuSeconds, best["bare"].cpuSeconds / best["plain"].cpuSeconds);
    std::printf("reading and checking alone take %.0f%% of the bare parse: no scan can beat it by more than %.2fx\n",
                100 * best["read"].cpuSeconds / best["bare"].cpuSeconds,
                best["bare"].cpuSeconds / best["read"].cpuSeconds);
    std::printf("parallel speed-up over 1 thread: %.2f with %u threads\n", mbps("parallel") / mbps("scan"),
                args.threads);
    const bool identical =
        best["plain"].result == best["scan"].result && best["scan"].result == best["parallel"].result;
    std::printf("scan results identical across the three scans: %s\n", identical ? "yes" : "NO");

    if (!generated.empty()) std::filesystem::remove_all(generated);
    return identical ? 0 : 1;
}
