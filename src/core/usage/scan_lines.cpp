/*
 * Finds the non-empty lines of a buffer and picks out those that may hold usage, in one pass over
 * fixed-size blocks. A kernel turns each block into a bit mask of interesting bytes, takeMarks
 * checks those bytes in order, and a line feed hands the finished line to addLine. advance loads
 * the splitter's saved offsets and flags into a SplitState, runs the kernel and saves them back,
 * so a line may span several calls until a final one resets everything. markPiece uses the same
 * kernels on part of one line, and mayHoldUsage answers for a whole line by plain searches.
 */
#include "core/usage/scan_lines.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
// Left undefined elsewhere, where the #if tests below read it as 0 and drop the x86 kernels.
#define CORVANE_SPLIT_X86 1
#include <immintrin.h>
#endif
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CORVANE_SPLIT_VECTOR 1
#endif

namespace corvane::scan {

namespace {

constexpr std::string_view kUsageKey = "\"usage\"";
constexpr std::string_view kMessageKey = "\"message\"";

bool contains(const char* data, size_t size, std::string_view needle) {
    return ::memmem(data, size, needle.data(), needle.size()) != nullptr;
}

// An escape \u006x or \u007x at `at` (the backslash), within [at, end).
bool letterEscapeAt(const char* at, const char* end) {
    return end - at > 4 && at[1] == 'u' && at[2] == '0' && at[3] == '0' && (at[4] == '6' || at[4] == '7');
}

// Trims, counts and perhaps records the line [begin, end). Recorded offsets are relative to
// `data`, not pointers.
void addLine(const char* data, const char* begin, const char* end, bool usageKey, bool letterEscape,
             SplitLines& lines) {
    size_t length = static_cast<size_t>(end - begin);
    // Drops one carriage return at most, and before the empty test, so a line of just "\r" is not
    // counted.
    if (length > 0 && begin[length - 1] == '\r') --length;
    if (length == 0) return;
    ++lines.count;
    // An escape is enough alone, since it may spell either key. The message key is searched only
    // once a usage key was seen, which spares most lines a second pass; the search needs the whole
    // line still in the buffer.
    if (letterEscape || (usageKey && contains(begin, length, kMessageKey)))
        lines.mayHoldUsage.push_back({static_cast<size_t>(begin - data), length});
}

// The splitters look at the bytes a block at a time. A byte is marked when it
// is a line feed, the quote of a possible "usage" ('"', then 'u', and 'e' five
// bytes on) or the backslash of a possible \u006x or \u007x. Marks are rare,
// so almost every block costs a few loads and compares; each mark is then
// checked exactly, in order.
struct SplitState {
    const char* data;
    const char* end;  // of the bytes present; marks at or past it are padding
    // Start of the line in progress, which may lie well before the block being looked at.
    const char* lineBegin;
    // This flag and the next describe the line in progress only.
    bool usageKey;
    bool letterEscape;
    SplitLines* lines;
};

// `bits` marks bytes of the block at `block`, lowest bit first.
inline void takeMarks(uint64_t bits, const char* block, SplitState& s) {
    while (bits != 0) {
        const char* mark = block + __builtin_ctzll(bits);
        // Clears the lowest set bit, so 10100 becomes 10000 and the next round takes the next byte
        // up.
        bits &= bits - 1;
        // Marks come in ascending order, so all later ones are past the end too.
        if (mark >= s.end) return;
        if (*mark == '\n') {
            addLine(s.data, s.lineBegin, mark, s.usageKey, s.letterEscape, *s.lines);
            s.lineBegin = mark + 1;
            // Marks further on in the same block belong to the next line, which must start with
            // clear flags.
            s.usageKey = s.letterEscape = false;
        } else if (*mark == '"') {
            // The kernels compare only three bytes, so "uncle" gets here as well; the full
            // comparison rejects it. The length test keeps a key from being completed by padding.
            s.usageKey = s.usageKey || (s.end - mark >= 7 && std::memcmp(mark, kUsageKey.data(), 7) == 0);
        } else if (*mark == '\\') {
            s.letterEscape = s.letterEscape || letterEscapeAt(mark, s.end);
        }
    }
}

// Each kernel looks at the blocks starting in [p, stop) and returns where it
// stopped. Loads reach 68 bytes past a block's start (36 for 32-byte blocks).
const char* splitBytewise(SplitState& s, const char* p, const char* stop) {
    // The last block may run past `stop`, so the returned position can be beyond it.
    for (; p < stop; p += 16) {
        uint64_t bits = 0;
        for (int i = 0; i < 16; ++i) {
            const char c = p[i];
            // '6' is 0x36 and '7' is 0x37, so setting the low bit lets one comparison match both.
            if (c == '\n' || (c == '"' && p[i + 1] == 'u' && p[i + 5] == 'e') ||
                (c == '\\' && p[i + 1] == 'u' && (p[i + 4] | 1) == '7'))
                bits |= uint64_t{1} << i;
        }
        if (bits != 0) takeMarks(bits, p, s);
    }
    return p;
}

#if CORVANE_SPLIT_VECTOR
// The compiler's portable vectors: SSE2 on x86, NEON on ARM.
using Bytes = signed char __attribute__((vector_size(16)));
using Words = uint64_t __attribute__((vector_size(16)));

const char* splitVector(SplitState& s, const char* p, const char* stop) {
    for (; p < stop; p += 16) {
        Bytes at, next, fourth, fifth;
        __builtin_memcpy(&at, p, 16);
        __builtin_memcpy(&next, p + 1, 16);
        __builtin_memcpy(&fourth, p + 4, 16);
        __builtin_memcpy(&fifth, p + 5, 16);
        const Bytes nextIsU = next == 'u';
        const Bytes marks =
            (at == '\n') | ((at == '"') & nextIsU & (fifth == 'e')) | ((at == '\\') & nextIsU & ((fourth | 1) == '7'));
        // A matching lane has all its bits set and any other is zero, so two 64-bit words tell
        // whether the block has a mark at all.
        const Words words = (Words)marks;
        if ((words[0] | words[1]) == 0) continue;
        uint64_t bits = 0;
        // Keeps one bit of each lane, giving lane i bit i as takeMarks expects.
        for (int i = 0; i < 16; ++i) bits |= static_cast<uint64_t>(marks[i] & 1) << i;
        takeMarks(bits, p, s);
    }
    return p;
}
#endif

#if CORVANE_SPLIT_X86
// The target attribute allows AVX2 in this function alone, so it may run only on a processor that
// has it.
__attribute__((target("avx2"))) const char* splitAvx2(SplitState& s, const char* p, const char* stop) {
    const __m256i lineFeed = _mm256_set1_epi8('\n'), quote = _mm256_set1_epi8('"'), u = _mm256_set1_epi8('u'),
                  e = _mm256_set1_epi8('e'), backslash = _mm256_set1_epi8('\\'), one = _mm256_set1_epi8(1),
                  seven = _mm256_set1_epi8('7');
    for (; p < stop; p += 32) {
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i nextIsU = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), u);
        const __m256i fourth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
        const __m256i fifth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 5));
        const __m256i usage =
            _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(at, quote), nextIsU), _mm256_cmpeq_epi8(fifth, e));
        const __m256i escape = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(at, backslash), nextIsU),
                                                _mm256_cmpeq_epi8(_mm256_or_si256(fourth, one), seven));
        const __m256i marks = _mm256_or_si256(_mm256_cmpeq_epi8(at, lineFeed), _mm256_or_si256(usage, escape));
        // The unsigned cast matters: a mark on byte 31 makes the int negative, and widening that
        // to 64 bits would set 32 false marks.
        const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(marks));
        if (bits != 0) takeMarks(bits, p, s);
    }
    return p;
}

// Comparisons here give a 64-bit mask directly, one bit per byte, so no movemask step is needed.
__attribute__((target("avx512bw"))) const char* splitAvx512(SplitState& s, const char* p, const char* stop) {
    const __m512i lineFeed = _mm512_set1_epi8('\n'), quote = _mm512_set1_epi8('"'), u = _mm512_set1_epi8('u'),
                  e = _mm512_set1_epi8('e'), backslash = _mm512_set1_epi8('\\'), one = _mm512_set1_epi8(1),
                  seven = _mm512_set1_epi8('7');
    for (; p < stop; p += 64) {
        const __m512i at = _mm512_loadu_si512(p);
        const __mmask64 nextIsU = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + 1), u);
        const __mmask64 usage =
            _mm512_cmpeq_epi8_mask(at, quote) & nextIsU & _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + 5), e);
        const __mmask64 escape = _mm512_cmpeq_epi8_mask(at, backslash) & nextIsU &
                                 _mm512_cmpeq_epi8_mask(_mm512_or_si512(_mm512_loadu_si512(p + 4), one), seven);
        const uint64_t bits = _mm512_cmpeq_epi8_mask(at, lineFeed) | usage | escape;
        if (bits != 0) takeMarks(bits, p, s);
    }
    return p;
}

// Needs no target attribute, as SSE2 is part of every x86-64 processor.
const char* splitSse2(SplitState& s, const char* p, const char* stop) {
    const __m128i lineFeed = _mm_set1_epi8('\n'), quote = _mm_set1_epi8('"'), u = _mm_set1_epi8('u'),
                  e = _mm_set1_epi8('e'), backslash = _mm_set1_epi8('\\'), one = _mm_set1_epi8(1),
                  seven = _mm_set1_epi8('7');
    for (; p < stop; p += 16) {
        const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i nextIsU = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), u);
        const __m128i fourth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        const __m128i fifth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 5));
        const __m128i usage =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at, quote), nextIsU), _mm_cmpeq_epi8(fifth, e));
        const __m128i escape = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at, backslash), nextIsU),
                                             _mm_cmpeq_epi8(_mm_or_si128(fourth, one), seven));
        const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(at, lineFeed), _mm_or_si128(usage, escape));
        const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(marks));
        if (bits != 0) takeMarks(bits, p, s);
    }
    return p;
}
#endif

SplitKernel bestKernel() {
#if CORVANE_SPLIT_X86
    // Asked once per process, widest first, because a processor with AVX-512 also reports AVX2.
    static const SplitKernel best = __builtin_cpu_supports("avx512bw") ? SplitKernel::avx512
                                    : __builtin_cpu_supports("avx2")   ? SplitKernel::avx2
                                                                       : SplitKernel::sse2;
    return best;
#elif CORVANE_SPLIT_VECTOR
    return SplitKernel::vector;
#else
    return SplitKernel::bytewise;
#endif
}

// Does not check the processor, so an explicitly chosen kernel should come from
// availableSplitKernels. A kernel not built for this platform falls to the bytewise one, which
// finds the same lines.
const char* runKernel(SplitKernel kernel, SplitState& s, const char* p, const char* stop) {
    switch (kernel) {
#if CORVANE_SPLIT_X86
        case SplitKernel::avx512: return splitAvx512(s, p, stop);
        case SplitKernel::avx2: return splitAvx2(s, p, stop);
        case SplitKernel::sse2: return splitSse2(s, p, stop);
#endif
#if CORVANE_SPLIT_VECTOR
        case SplitKernel::vector: return splitVector(s, p, stop);
#endif
        default: return splitBytewise(s, p, stop);
    }
}

}  // namespace

bool mayHoldUsage(std::string_view line) {
    if (contains(line.data(), line.size(), kUsageKey) && contains(line.data(), line.size(), kMessageKey)) return true;
    const char* p = line.data();
    const char* const end = p + line.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)))) != nullptr) {
        if (letterEscapeAt(p, end)) return true;
        // Moves on one byte only, so both backslashes of an escaped pair are tested, just as the
        // kernels mark each of them.
        ++p;
    }
    return false;
}

// Bytewise is in every build, so the list is never empty.
std::vector<SplitKernel> availableSplitKernels() {
    std::vector<SplitKernel> kernels;
#if CORVANE_SPLIT_X86
    if (__builtin_cpu_supports("avx512bw")) kernels.push_back(SplitKernel::avx512);
    if (__builtin_cpu_supports("avx2")) kernels.push_back(SplitKernel::avx2);
    kernels.push_back(SplitKernel::sse2);
#endif
#if CORVANE_SPLIT_VECTOR
    kernels.push_back(SplitKernel::vector);
#endif
    kernels.push_back(SplitKernel::bytewise);
    return kernels;
}

// Without a default case the compiler can warn when a new enumerator has no name here.
const char* nameOf(SplitKernel kernel) {
    switch (kernel) {
        case SplitKernel::automatic: return "automatic";
        case SplitKernel::avx512: return "avx512";
        case SplitKernel::avx2: return "avx2";
        case SplitKernel::sse2: return "sse2";
        case SplitKernel::vector: return "vector";
        case SplitKernel::bytewise: return "bytewise";
    }
    return "?";
}

// Resolving `automatic` here means kernel_ holds a concrete kernel from then on.
LineSplitter::LineSplitter(SplitKernel kernel) : kernel_(kernel == SplitKernel::automatic ? bestKernel() : kernel) {}

void LineSplitter::markPiece(const char* data, size_t size, UsageMarks& marks) const {
    // A piece holds no line feed, so the kernel only gathers marks; those it
    // finds at or past the piece's end are not looked at.
    SplitLines none;
    SplitState s{data, data + size, data, false, false, &none};
    if (size > 0) runKernel(kernel_, s, data, data + size);
    // Marks add up over the pieces. A key cut off by this piece's end fails the length test and is
    // found whole in the next, overlapping piece.
    marks.usageKey = marks.usageKey || s.usageKey;
    marks.letterEscape = marks.letterEscape || s.letterEscape;
    // Found early in a line when it is there at all: the key comes first.
    marks.messageKey = marks.messageKey || contains(data, size, kMessageKey);
}

void LineSplitter::advance(const char* data, size_t available, bool final, SplitLines& lines) {
    // The saved offsets are applied to the current `data`, which is why the buffer may move
    // between calls.
    SplitState s{data, data + available, data + lineBegin_, usageKey_, letterEscape_, &lines};
    // Before the data is complete, a block is looked at only when every byte
    // its marks are checked against (7 past the last) and every byte its loads
    // reach (68 past its start) is present.
    constexpr size_t kLookahead = 70;
    // With 200 bytes present, a block may start at 130 at the latest: a mark on its byte 63 is
    // checked up to byte 199, the last one. With fewer than 70, nothing is looked at yet.
    const char* stop = final ? s.end : (available >= kLookahead ? s.end - kLookahead + 1 : data);
    const char* p = data + next_;
    if (p < stop) p = runKernel(kernel_, s, p, stop);
    if (final) {
        // Adds a last line that has no line feed; after a closing line feed the span is empty and
        // addLine ignores it. The reset then clears offsets and flags but keeps the kernel.
        addLine(data, s.lineBegin, s.end, s.usageKey, s.letterEscape, lines);
        *this = LineSplitter(kernel_);
        return;
    }
    // Never less than lineBegin_, since a line begins at most at the end of the block holding its
    // line feed; dropFront relies on this when it subtracts from both.
    next_ = static_cast<size_t>(p - data);
    lineBegin_ = static_cast<size_t>(s.lineBegin - data);
    // Bytes before next_ are not looked at again, so a key already seen in an unfinished line must
    // be remembered here.
    usageKey_ = s.usageKey;
    letterEscape_ = s.letterEscape;
}

}  // namespace corvane::scan
