// Splitting a transcript into lines, and spotting in the same pass the lines
// that could hold a message's usage object. Internal to TranscriptScanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::scan {

struct LineSpan {
    size_t begin = 0;
    size_t length = 0;  // without the line feed and one carriage return before it
};

// What splitting finds: the number of non-empty lines, and where the ones are
// that may hold usage (only those: the others need no more than counting).
struct SplitLines {
    int64_t count = 0;
    std::vector<LineSpan> mayHoldUsage;

    void clear() {
        count = 0;
        mayHoldUsage.clear();
    }
};

// Whether a line could hold a message with a usage object. A JSON key spells
// its name in raw bytes unless it uses \u escapes, and the letters of
// "message" and "usage" escape to \u006x or \u007x. A line with neither both
// quoted raw keys nor such an escape can change nothing but linesRead.
bool mayHoldUsage(std::string_view line);

// mayHoldUsage of a line looked at a piece at a time (LineSplitter::markPiece),
// for a line too long to hold. Pieces that overlap by kOverlap bytes give the
// answer the whole line gives.
struct UsageMarks {
    static constexpr size_t kOverlap = 8;  // the longest mark ("message" quoted) less one

    bool usageKey = false;
    bool messageKey = false;
    bool letterEscape = false;

    bool mayHoldUsage() const { return letterEscape || (usageKey && messageKey); }
};

// The ways of finding lines and marks; all give the same lines. `automatic`
// is the fastest this processor has.
enum class SplitKernel { automatic, avx512, avx2, sse2, vector, bytewise };
std::vector<SplitKernel> availableSplitKernels();  // besides automatic
const char* nameOf(SplitKernel kernel);

// Splits a buffer that grows at its end (a file read in chunks) into its
// non-empty lines and picks out those that may hold usage; a CRLF pair ends a
// line like a lone LF does. The data must be followed by 128 readable bytes (padding),
// whose content does not matter.
class LineSplitter {
public:
    explicit LineSplitter(SplitKernel kernel = SplitKernel::automatic);

    // Looks at data[0, available) from where the previous call stopped and
    // adds the lines completed so far to `lines`, with offsets from `data`
    // (which may move between calls). With `final`, the data is complete: the
    // last line is added and the splitter is ready for the next buffer.
    void advance(const char* data, size_t available, bool final, SplitLines& lines);

    // Adds the marks of data[0, size), a piece of one line without its line
    // feed, to `marks`. The data must be followed by 128 readable bytes.
    void markPiece(const char* data, size_t size, UsageMarks& marks) const;

    // Where the line not yet completed begins: the bytes before it are done
    // with and may be dropped.
    size_t unfinishedLine() const { return lineBegin_; }
    // The first `count` bytes (at most unfinishedLine()) were dropped from the
    // front of the data; later offsets count from the new front.
    void dropFront(size_t count) {
        next_ -= count;
        lineBegin_ -= count;
    }

private:
    SplitKernel kernel_;
    size_t next_ = 0;  // first byte not yet looked at
    size_t lineBegin_ = 0;
    bool usageKey_ = false;
    bool letterEscape_ = false;
};

}  // namespace corvane::scan
