#include "Utf8Decoder.h"

#include <QChar>

#include <algorithm>
#include <atomic>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define INKWRIGHT_VECTOR_UTF8 1
#endif

namespace {

std::atomic<Utf8Decoder::Path> g_widest{Utf8Decoder::Path::avx512};

#ifdef INKWRIGHT_VECTOR_UTF8
// Sixty-four bytes at a time with AVX-512 (byte compares into masks, compress and a byte
// permute), for text where characters of two and three bytes are frequent: no branch per
// character, and windows at fixed steps that share no state. Each byte is judged with the two
// before it and the one after it, so a character that crosses into the next window is checked
// and decoded there. It decodes only what it can prove valid (no four-byte leads, no C0/C1,
// nothing above F4); a window it cannot take is left to the character loop, which also reports
// the error. Starts on a character boundary and returns one (where it stopped); what it decoded
// goes to out, and no store reaches outEnd. Needs two bytes before start and one after every
// window.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"))) qsizetype
decodeAvx512(const uchar *bytes, qsizetype i, qsizetype count, char16_t *&out, const char16_t *outEnd)
{
    const __m512i continuationBound = _mm512_set1_epi8(char(0xC0));
    const __m512i sevenBits = _mm512_set1_epi8(0x7F);
    const __m512i topTwo = _mm512_set1_epi8(char(0xC0));
    const __m512i lowFour = _mm512_set1_epi8(0x0F);
    const __m512i topFour = _mm512_set1_epi8(char(0xF0));
    alignas(64) uchar first[64], second[64];
    for (int k = 0; k < 64; ++k) {
        first[k] = uchar(k / 2 + (k % 2 ? 64 : 0));
        second[k] = uchar(32 + k / 2 + (k % 2 ? 64 : 0));
    }
    const __m512i interleaveFirst = _mm512_load_si512(first);
    const __m512i interleaveSecond = _mm512_load_si512(second);
    char16_t *o = out;
    // The units the window before wrote if it was not all ASCII: given back if the byte after
    // it, which decided its last unit, fails or is never checked.
    qsizetype lastUnits = 0;
    for (; i + 65 <= count && o + 64 <= outEnd; i += 64) {
        const __m512i v = _mm512_loadu_si512(bytes + i);
        const __mmask64 nonAscii = _mm512_movepi8_mask(v);
        if (nonAscii == 0 && bytes[i - 1] < 0xC0 && bytes[i - 2] < 0xE0) {
            // Output never runs ahead of input, so the full stores stay in the buffer.
            _mm512_storeu_si512(o, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i))));
            _mm512_storeu_si512(o + 32,
                                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i + 32))));
            o += 64;
            lastUnits = 0;
            continue;
        }
        const __m512i b1 = _mm512_loadu_si512(bytes + i - 1); // the byte before each
        const __m512i b2 = _mm512_loadu_si512(bytes + i - 2);
        const __m512i n1 = _mm512_loadu_si512(bytes + i + 1); // the byte after each
        // 80..BF as signed bytes are the ones below C0.
        const __mmask64 continuation = _mm512_cmplt_epi8_mask(v, continuationBound);
        const __mmask64 afterContinuation = _mm512_cmplt_epi8_mask(b1, continuationBound);
        const __mmask64 beforeContinuation = _mm512_cmplt_epi8_mask(n1, continuationBound);
        // Leads C2..EF, and E0..EF two bytes back: one unsigned compare each after a shift of
        // the range to zero.
        const __m512i leadBase = _mm512_set1_epi8(char(0xC2));
        const __m512i leadSpan = _mm512_set1_epi8(0x2E);
        const __mmask64 leads = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, leadBase), leadSpan);
        const __mmask64 expected = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(b1, leadBase), leadSpan)
            | _mm512_cmplt_epu8_mask(_mm512_sub_epi8(b2, _mm512_set1_epi8(char(0xE0))), _mm512_set1_epi8(0x10));
        // E0 and ED limit the byte after them: no overlong forms, no surrogates.
        const __mmask64 below = _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(char(0xA0)));
        const __mmask64 outOfRange = _mm512_mask_cmpeq_epi8_mask(below, b1, _mm512_set1_epi8(char(0xE0)))
            | _mm512_mask_cmpeq_epi8_mask(~below, b1, _mm512_set1_epi8(char(0xED)));
        // Continuation bytes exactly where the leads call for them; no four-byte leads or
        // bytes foreign to UTF-8.
        if (const __mmask64 faults = (nonAscii & ~(continuation | leads)) | (continuation ^ expected) | outOfRange) {
            if ((faults & 1) == 0)
                lastUnits = 0;
            break;
        }
        // The last byte of each character: an ASCII byte, or a continuation byte not followed by one.
        const __mmask64 ends = ~leads & ~beforeContinuation;
        // Each character's UTF-16 unit, worked out at its last byte from that byte and the two
        // before it, as a low and a high byte. Bit 6 of a continuation byte and bit 5 of a
        // two-byte lead are zero, so the same masks serve every length. Word shifts move no bit
        // that the byte masks keep across a byte boundary.
        const __m512i low = _mm512_or_si512(_mm512_and_si512(v, sevenBits),
                                            _mm512_maskz_mov_epi8(continuation, _mm512_and_si512(_mm512_slli_epi16(b1, 6), topTwo)));
        const __m512i high = _mm512_or_si512(
            _mm512_maskz_mov_epi8(continuation, _mm512_and_si512(_mm512_srli_epi16(b1, 2), lowFour)),
            _mm512_maskz_mov_epi8(continuation & afterContinuation, _mm512_and_si512(_mm512_slli_epi16(b2, 4), topFour)));
        // Only the characters' last bytes are kept, then low and high bytes interleaved into words.
        const __m512i lows = _mm512_maskz_compress_epi8(ends, low);
        const __m512i highs = _mm512_maskz_compress_epi8(ends, high);
        _mm512_storeu_si512(o, _mm512_permutex2var_epi8(lows, interleaveFirst, highs));
        _mm512_storeu_si512(o + 32, _mm512_permutex2var_epi8(lows, interleaveSecond, highs));
        lastUnits = __builtin_popcountll(ends);
        o += lastUnits;
    }
    if (lastUnits != 0) {
        i -= 64;
        o -= lastUnits;
    }
    out = o;
    // A character begun before where it stopped is decoded again from its lead.
    return i - (bytes[i - 1] >= 0xC0 ? 1 : bytes[i - 2] >= 0xE0 ? 2 : 0);
}

__attribute__((target("avx512f,avx512bw,popcnt"))) qsizetype countUnitsAvx512(const uchar *bytes, qsizetype count,
                                                                           qsizetype &i)
{
    const __m512i continuationBound = _mm512_set1_epi8(char(0xC0));
    const __m512i fourByteLeads = _mm512_set1_epi8(char(0xF0));
    qsizetype units = 0;
    for (; i + 64 <= count; i += 64) {
        const __m512i v = _mm512_loadu_si512(bytes + i);
        units += 64 - __builtin_popcountll(_mm512_cmplt_epi8_mask(v, continuationBound))
            + __builtin_popcountll(_mm512_cmpge_epu8_mask(v, fourByteLeads));
    }
    return units;
}

// For each of the 256 masks of eight words, the byte shuffle that moves the words it keeps to the
// front, in order.
struct WordCompress {
    alignas(16) uint8_t shuffle[256][16];
};

constexpr WordCompress makeWordCompress()
{
    WordCompress table{};
    for (int mask = 0; mask < 256; ++mask) {
        int kept = 0;
        for (int k = 0; k < 8; ++k) {
            if (mask >> k & 1) {
                table.shuffle[mask][2 * kept] = uint8_t(2 * k);
                table.shuffle[mask][2 * kept + 1] = uint8_t(2 * k + 1);
                ++kept;
            }
        }
        for (int k = 2 * kept; k < 16; ++k)
            table.shuffle[mask][k] = 0x80; // zero
    }
    return table;
}

constexpr WordCompress kWordCompress = makeWordCompress();

// Makes the compiler take each value as unknown from here on, so that it keeps it in a register.
template<typename Value>
inline void pin(Value &value)
{
    asm("" : "+x"(value));
}

template<typename... Values>
inline void pinned(Values &...values)
{
    (pin(values), ...);
}

// Stores the words of eight that mask keeps at o.
__attribute__((target("avx2"))) inline void packWords(char16_t *o, __m128i words, unsigned mask)
{
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(kWordCompress.shuffle[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(words, shuffle));
}

// Stores at o, in order, the units of a window of 32 bytes that ends keeps (one bit a byte), each
// given as its low byte in low and its high byte in high; returns how many.
__attribute__((target("avx2,popcnt"))) inline int packWindow(char16_t *o, __m256i low, __m256i high, unsigned ends)
{
    // Words of bytes 0..7 and 16..23, then 8..15 and 24..31 (the unpacks work per half).
    const __m256i first = _mm256_unpacklo_epi8(low, high);
    const __m256i second = _mm256_unpackhi_epi8(low, high);
    // Where each eight go is counted from o, not from the eight before: no chain of counts.
    packWords(o, _mm256_castsi256_si128(first), ends & 0xFF);
    packWords(o + __builtin_popcount(ends & 0xFF), _mm256_castsi256_si128(second), ends >> 8 & 0xFF);
    packWords(o + __builtin_popcount(ends & 0xFFFF), _mm256_extracti128_si256(first, 1), ends >> 16 & 0xFF);
    packWords(o + __builtin_popcount(ends & 0xFFFFFF), _mm256_extracti128_si256(second, 1), ends >> 24);
    return __builtin_popcount(ends);
}

// Error classes of a byte after the byte before it, for the 32-byte loop below. Each table gives
// the classes a nibble allows: the before byte's high nibble, its low nibble, and the byte's own
// high nibble. A pair is wrong where all three share a class. twoContinuations is no error by
// itself: it must be set exactly where a lead of three or four bytes stands two bytes back, or
// one of four bytes three back.
namespace pairClass {
constexpr uint8_t tooShort = 0x01;  // a lead not followed by a continuation byte
constexpr uint8_t tooLong = 0x02;   // a continuation byte after ASCII
constexpr uint8_t overlong3 = 0x04; // E0 80..9F
constexpr uint8_t surrogate = 0x08; // ED A0..BF
constexpr uint8_t overlong2 = 0x10; // C0 and C1
constexpr uint8_t low4 = 0x20;      // F0 80..8F (overlong) and F5..FF 80..8F (no lead)
constexpr uint8_t high4 = 0x40;     // F4..FF 90..BF: above U+10FFFF, or no lead
constexpr uint8_t twoContinuations = 0x80;
constexpr uint8_t always = tooShort | tooLong | twoContinuations;
} // namespace pairClass

struct PairTables {
    alignas(32) uint8_t beforeHigh[32], beforeLow[32], high[32];
};

// With fourByte false, every F0..FF byte fails as the byte before (low4 stands for that), so that
// the common loop need not count continuation bytes three back.
constexpr PairTables makePairTables(bool fourByte)
{
    using namespace pairClass;
    PairTables t{};
    for (int n = 0; n < 16; ++n) {
        const uint8_t beforeHigh = n < 8 ? tooLong
            : n < 12                     ? twoContinuations
            : n == 12                    ? tooShort | overlong2
            : n == 13                    ? tooShort
            : n == 14                    ? tooShort | overlong3 | surrogate
            : fourByte                   ? tooShort | low4 | high4
                                         : low4;
        uint8_t beforeLow = always | (n == 0 ? overlong2 | overlong3 : n == 1 ? overlong2 : n == 13 ? surrogate : 0);
        uint8_t high = n < 8 || n >= 12 ? tooShort
            : n < 10                    ? tooLong | overlong2 | twoContinuations | overlong3
                                        : tooLong | overlong2 | twoContinuations | surrogate;
        if (fourByte) {
            beforeLow |= n == 0 ? low4 : n == 4 ? high4 : n > 4 ? low4 | high4 : 0;
            high |= n == 8 ? low4 : n == 9 || n == 10 || n == 11 ? high4 : 0;
        } else {
            beforeLow |= low4;
            high |= low4;
        }
        t.beforeHigh[n] = t.beforeHigh[n + 16] = beforeHigh;
        t.beforeLow[n] = t.beforeLow[n + 16] = beforeLow;
        t.high[n] = t.high[n + 16] = high;
    }
    return t;
}

constexpr PairTables kPairTables = makePairTables(false);
constexpr PairTables kPairTablesFourByte = makePairTables(true);

__attribute__((target("avx2"))) inline __m256i loadTable(const uint8_t (&table)[32])
{
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(table));
}

// The classes of each byte of v after the byte before it (b1), as pairClass says.
__attribute__((target("avx2"))) inline __m256i pairClasses(__m256i v, __m256i b1, __m256i beforeHighTable,
                                                         __m256i beforeLowTable, __m256i highTable, __m256i lowNibble)
{
    return _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(beforeHighTable, _mm256_and_si256(_mm256_srli_epi16(b1, 4), lowNibble)),
                         _mm256_shuffle_epi8(beforeLowTable, _mm256_and_si256(b1, lowNibble))),
        _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(v, 4), lowNibble)));
}

// All ones in the bytes of v that are at least bound (unsigned).
__attribute__((target("avx2"))) inline __m256i atLeast(__m256i v, __m256i bound)
{
    return _mm256_cmpeq_epi8(_mm256_max_epu8(v, bound), v);
}

// Where decodeAvx2 is, shared by its two loops.
struct Avx2Run {
    qsizetype i;
    char16_t *o;
    // The units the window before wrote, if it was not all ASCII: the unit of its last byte was
    // decided by the next byte, which is checked only with the next window. Where that fails or
    // is never checked, the window is given back.
    qsizetype lastUnits = 0;
};

// The common loop of decodeAvx2, for characters of one to three bytes. Each byte is checked with
// the one before it by three table lookups, and with the one two back for the count of
// continuation bytes. Each character's unit is worked out at its last byte as in decodeAvx512,
// interleaved into words, and each eight words packed by a table shuffle. Returns true where it
// stopped at a window that it cannot take (four-byte characters or a fault), false at the end or
// when the room ran out.
__attribute__((target("avx2,popcnt"), noinline)) bool
oneToThreeByteWindows(const uchar *bytes, qsizetype count, const char16_t *outEnd, Avx2Run &run)
{
    __m256i lowNibble = _mm256_set1_epi8(0x0F);
    const __m256i beforeHighTable = loadTable(kPairTables.beforeHigh);
    const __m256i beforeLowTable = loadTable(kPairTables.beforeLow);
    const __m256i highTable = loadTable(kPairTables.high);
    __m256i signBit = _mm256_set1_epi8(char(0x80));
    __m256i threeByteShift = _mm256_set1_epi8(0x60); // E0..FF minus this keep the sign bit
    __m256i threeByteBase = _mm256_set1_epi8(char(0xE0));
    __m256i continuationTop = _mm256_set1_epi8(char(0xBF)); // as signed: above it, no continuation byte
    __m256i continuationBottom = _mm256_set1_epi8(char(0xC0)); // as signed: below it, continuation bytes
    __m256i sevenBits = _mm256_set1_epi8(0x7F);
    __m256i topTwo = _mm256_set1_epi8(char(0xC0));
    // Kept in registers: left alone, the compiler builds some of them again in every window.
    pinned(lowNibble, signBit, threeByteShift, threeByteBase, continuationTop, continuationBottom, sevenBits, topTwo);
    qsizetype i = run.i;
    char16_t *o = run.o;
    qsizetype lastUnits = run.lastUnits;
    bool cannotTake = false;
    for (; i + 33 <= count && o + 32 <= outEnd; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
        const unsigned nonAscii = unsigned(_mm256_movemask_epi8(v));
        // No four-byte lead stands three bytes back: it would have failed as a byte before.
        if (nonAscii == 0 && bytes[i - 1] < 0xC0 && bytes[i - 2] < 0xE0) {
            // Output never runs ahead of input, so the full stores stay in the buffer.
            lastUnits = 0;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
            o += 32;
            continue;
        }
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i - 1)); // the byte before each
        const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i - 2));
        const __m256i faults = _mm256_xor_si256(pairClasses(v, b1, beforeHighTable, beforeLowTable, highTable, lowNibble),
                                                _mm256_and_si256(_mm256_subs_epu8(b2, threeByteShift), signBit));
        if (!_mm256_testz_si256(faults, faults)) {
            cannotTake = true;
            break;
        }
        // The last byte of each character: not a lead, and not followed by a continuation byte.
        // ASCII bytes and leads are above continuationTop as signed bytes; of them, the leads
        // keep v's sign bit.
        const __m256i notContinuation = _mm256_cmpgt_epi8(v, continuationTop);
        const __m256i n1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i + 1)); // the byte after each
        const unsigned ends = ~unsigned(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_and_si256(notContinuation, v), _mm256_cmpgt_epi8(continuationBottom, n1))));
        // Each unit as a low and a high byte, from the byte and the two before it: the before
        // byte counts only under a continuation byte, the one two back only if it is a
        // three-byte lead. Word shifts move no bit that the byte masks keep across bytes.
        const __m256i before = _mm256_andnot_si256(notContinuation, b1);
        const __m256i low = _mm256_or_si256(_mm256_and_si256(v, sevenBits), _mm256_and_si256(_mm256_slli_epi16(before, 6), topTwo));
        const __m256i high = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(before, 2), lowNibble),
                                             _mm256_slli_epi16(_mm256_subs_epu8(b2, threeByteBase), 4));
        o += (lastUnits = packWindow(o, low, high, ends));
    }
    run.i = i;
    run.o = o;
    run.lastUnits = lastUnits;
    return cannotTake;
}

// The loop of decodeAvx2 for windows with four-byte characters: every rule checked, and the high
// surrogate of a four-byte character put at its third byte, the low one at its fourth. Takes at
// least the first window, then goes on while windows hold bytes F0..FF. Returns true where it
// stopped at a window without them, false at a fault, at the end or when the room ran out.
__attribute__((target("avx2,popcnt"), noinline)) bool
fourByteWindows(const uchar *bytes, qsizetype count, const char16_t *outEnd, Avx2Run &run)
{
    const __m256i lowNibble = _mm256_set1_epi8(0x0F);
    const __m256i signBit = _mm256_set1_epi8(char(0x80));
    const __m256i fourByteLeads = _mm256_set1_epi8(char(0xF0));
    const __m256i beforeHighTable = loadTable(kPairTablesFourByte.beforeHigh);
    const __m256i beforeLowTable = loadTable(kPairTablesFourByte.beforeLow);
    const __m256i highTable = loadTable(kPairTablesFourByte.high);
    qsizetype i = run.i;
    char16_t *o = run.o;
    qsizetype lastUnits = run.lastUnits;
    bool noFourByte = false;
    for (bool firstWindow = true; i + 33 <= count && o + 32 <= outEnd; i += 32, firstWindow = false) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i - 1));
        const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i - 2));
        const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i - 3));
        if (!firstWindow && _mm256_testz_si256(atLeast(b3, fourByteLeads), _mm256_set1_epi8(-1)) && bytes[i + 29] < 0xF0
            && bytes[i + 30] < 0xF0 && bytes[i + 31] < 0xF0) {
            noFourByte = true;
            break;
        }
        const __m256i faults = _mm256_xor_si256(
            pairClasses(v, b1, beforeHighTable, beforeLowTable, highTable, lowNibble),
            _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(b2, _mm256_set1_epi8(0x60)), _mm256_subs_epu8(b3, _mm256_set1_epi8(0x70))),
                             signBit));
        if (!_mm256_testz_si256(faults, faults)) {
            // The window before is wrong only if it was this window's first byte that failed.
            if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(faults, _mm256_setzero_si256())) & 1)
                lastUnits = 0;
            break;
        }
        // The units of one- to three-byte characters as in oneToThreeByteWindows.
        const __m256i notContinuation = _mm256_cmpgt_epi8(v, _mm256_set1_epi8(char(0xBF)));
        const __m256i before = _mm256_andnot_si256(notContinuation, b1);
        __m256i low = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi8(0x7F)),
                                      _mm256_and_si256(_mm256_slli_epi16(before, 6), _mm256_set1_epi8(char(0xC0))));
        __m256i high = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(before, 2), lowNibble),
                                       _mm256_slli_epi16(_mm256_subs_epu8(b2, _mm256_set1_epi8(char(0xE0))), 4));
        // The third byte of a four-byte character ends its high surrogate: D800 plus the code
        // point's bits above the low ten, less 0x40 (for U+10000). The fourth byte's unit is
        // right but for its high byte, DC plus two bits.
        const __m256i third = atLeast(b2, fourByteLeads);
        const __m256i fourth = atLeast(b3, fourByteLeads);
        const __m256i middle = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(b1, 2), _mm256_set1_epi8(char(0xFC))),
                                               _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x03)));
        const __m256i borrow = _mm256_cmpeq_epi8(_mm256_max_epu8(middle, _mm256_set1_epi8(0x3F)), _mm256_set1_epi8(0x3F));
        const __m256i highSurrogateLow = _mm256_sub_epi8(middle, _mm256_set1_epi8(0x40));
        const __m256i highSurrogateHigh
            = _mm256_or_si256(_mm256_add_epi8(_mm256_and_si256(b2, _mm256_set1_epi8(0x07)), borrow), _mm256_set1_epi8(char(0xD8)));
        const __m256i lowSurrogateHigh = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(before, 2), _mm256_set1_epi8(0x03)),
                                                         _mm256_set1_epi8(char(0xDC)));
        low = _mm256_blendv_epi8(low, highSurrogateLow, third);
        high = _mm256_blendv_epi8(_mm256_blendv_epi8(high, lowSurrogateHigh, fourth), highSurrogateHigh, third);
        // Units end at ASCII bytes, at the third byte of a four-byte character, and at a
        // continuation byte not followed by one.
        const __m256i n1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i + 1));
        const unsigned ends = ~unsigned(_mm256_movemask_epi8(_mm256_or_si256(
            _mm256_and_si256(notContinuation, v), _mm256_andnot_si256(third, _mm256_cmpgt_epi8(_mm256_set1_epi8(char(0xC0)), n1)))));
        o += (lastUnits = packWindow(o, low, high, ends));
    }
    run.i = i;
    run.o = o;
    run.lastUnits = lastUnits;
    return noFourByte;
}

// Windows of 32 bytes with AVX2: the common loop, and the four-byte loop for windows it cannot
// take; where that loop fails too, the character loop goes on from the last window it can trust.
// Needs three bytes before start and one after every window.
__attribute__((target("avx2,popcnt"))) qsizetype
decodeAvx2(const uchar *bytes, qsizetype i, qsizetype count, char16_t *&out, const char16_t *outEnd)
{
    Avx2Run run{i, out};
    while (oneToThreeByteWindows(bytes, count, outEnd, run) && fourByteWindows(bytes, count, outEnd, run)) {
    }
    i = run.i;
    char16_t *o = run.o;
    if (run.lastUnits != 0) {
        i -= 32;
        o -= run.lastUnits;
    }
    // A character begun before where it stopped is decoded again from its lead; a four-byte one
    // cut after its third byte has its high surrogate out already.
    const qsizetype begun = bytes[i - 1] >= 0xC0 ? 1 : bytes[i - 2] >= 0xE0 ? 2 : bytes[i - 3] >= 0xF0 ? 3 : 0;
    out = o - (begun == 3);
    return i - begun;
}

__attribute__((target("avx2,popcnt"))) qsizetype countUnitsAvx2(const uchar *bytes, qsizetype count, qsizetype &i)
{
    const __m256i continuationBound = _mm256_set1_epi8(char(0xC0));
    const __m256i fourByteLeads = _mm256_set1_epi8(char(0xF0));
    qsizetype units = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
        const unsigned continuation = unsigned(_mm256_movemask_epi8(_mm256_cmpgt_epi8(continuationBound, v)));
        const unsigned fourByte = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, fourByteLeads), v)));
        units += 32 - __builtin_popcount(continuation) + __builtin_popcount(fourByte);
    }
    return units;
}

using DecodeKernel = qsizetype (*)(const uchar *, qsizetype, qsizetype, char16_t *&, const char16_t *);
using CountKernel = qsizetype (*)(const uchar *, qsizetype, qsizetype &);

// A vector path's loops and the bytes each step takes.
struct Kernels {
    DecodeKernel decode;
    CountKernel count;
    qsizetype window;
};

Kernels kernelsFor(Utf8Decoder::Path path)
{
    switch (path) {
    case Utf8Decoder::Path::avx512:
        return {decodeAvx512, countUnitsAvx512, 64};
    case Utf8Decoder::Path::avx2:
        return {decodeAvx2, countUnitsAvx2, 32};
    case Utf8Decoder::Path::scalar:
        break;
    }
    return {nullptr, nullptr, 0};
}
#else
struct Kernels {
    qsizetype (*decode)(const uchar *, qsizetype, qsizetype, char16_t *&, const char16_t *);
    qsizetype (*count)(const uchar *, qsizetype, qsizetype &);
    qsizetype window;
};

Kernels kernelsFor(Utf8Decoder::Path)
{
    return {nullptr, nullptr, 0};
}
#endif

} // namespace

bool Utf8Decoder::has(Path path)
{
#ifdef INKWRIGHT_VECTOR_UTF8
    static const bool avx512 = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")
        && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    switch (path) {
    case Path::avx512:
        return avx512;
    case Path::avx2:
        return avx2;
    case Path::scalar:
        break;
    }
#endif
    return path == Path::scalar;
}

void Utf8Decoder::setWidest(Path widest)
{
    g_widest.store(widest, std::memory_order_relaxed);
}

Utf8Decoder::Path Utf8Decoder::path()
{
    Path path = g_widest.load(std::memory_order_relaxed);
    while (!has(path))
        path = Path(int(path) + 1);
    return path;
}

qsizetype Utf8Decoder::countUnits(const uchar *bytes, qsizetype count)
{
    qsizetype units = 0;
    qsizetype i = 0;
    if (const Kernels kernels = kernelsFor(path()); kernels.count)
        units += kernels.count(bytes, count, i);
#ifdef __SSE2__
    // Per byte lane, continuation bytes and four-byte leads are counted in bytes for up to 255
    // steps, then summed: without the popcount instruction, a count per step costs a call.
    const __m128i continuationBound = _mm_set1_epi8(char(0xC0));
    const __m128i fourByteLeads = _mm_set1_epi8(char(0xF0));
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= count) {
        __m128i continuations = zero, fourBytes = zero;
        const qsizetype steps = std::min<qsizetype>((count - i) / 16, 255);
        for (qsizetype step = 0; step < steps; ++step, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
            continuations = _mm_sub_epi8(continuations, _mm_cmplt_epi8(v, continuationBound));
            fourBytes = _mm_sub_epi8(fourBytes, _mm_cmpeq_epi8(_mm_max_epu8(v, fourByteLeads), v));
        }
        const __m128i sums = _mm_sub_epi64(_mm_sad_epu8(fourBytes, zero), _mm_sad_epu8(continuations, zero));
        units += 16 * steps + _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    for (; i < count; ++i)
        units += (bytes[i] & 0xC0) != 0x80 ? (bytes[i] >= 0xF0 ? 2 : 1) : 0;
    return units;
}

qsizetype Utf8Decoder::decode(const uchar *bytes, qsizetype count, char16_t *&out, const char16_t *outEnd, Stop &stop)
{
    qsizetype i = 0;
    stop = Stop::end;
    const Kernels kernels = kernelsFor(path());
    qsizetype vectorFrom = 3; // the vector loops look up to three bytes back
    // How far the character loop goes before the vector loop is tried again: longer while the
    // vector loop makes no headway (text dense with four-byte characters, which it leaves here).
    qsizetype stretch = kernels.window;
    while (i < count) {
        if (kernels.decode && i >= vectorFrom && i + kernels.window + 1 <= count && out + kernels.window <= outEnd) {
            const qsizetype stopped = kernels.decode(bytes, i, count, out, outEnd);
            // Where it stopped, the character loop takes at least one window's worth.
            stretch = stopped - i < kernels.window ? std::min(2 * stretch, 64 * kernels.window) : kernels.window;
            vectorFrom = stopped + stretch;
            i = stopped;
            continue;
        }
#ifdef __SSE2__
        // Sixteen bytes at a time: all of them widened, as many kept as lead up to the first
        // non-ASCII byte.
        if (i + 16 <= count && out + 16 <= outEnd) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(chunk, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpackhi_epi8(chunk, zero));
            const int mask = _mm_movemask_epi8(chunk);
            if (mask == 0) {
                out += 16;
                i += 16;
                continue;
            }
            const int ascii = __builtin_ctz(unsigned(mask));
            out += ascii;
            i += ascii;
        }
#endif
        const uchar c = bytes[i];
        if (out + (c >= 0xF0 ? 2 : 1) > outEnd) {
            stop = Stop::full;
            return i;
        }
        if (c < 0x80) {
            *out++ = c;
            ++i;
            continue;
        }
        const int length = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
        if (length == 0) {
            stop = Stop::invalid;
            return i;
        }
        if (i + length > count)
            return i; // finished by the next chunk, or cut off at the end
        const uchar c1 = bytes[i + 1];
        if ((c1 & 0xC0) != 0x80) {
            stop = Stop::invalid;
            return i;
        }
        if (length == 2) {
            *out++ = char16_t(((c & 0x1F) << 6) | (c1 & 0x3F));
        } else if (length == 3) {
            const uchar c2 = bytes[i + 2];
            if ((c2 & 0xC0) != 0x80 || (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) {
                stop = Stop::invalid;
                return i;
            }
            *out++ = char16_t(((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F));
        } else {
            const uchar c2 = bytes[i + 2];
            const uchar c3 = bytes[i + 3];
            if ((c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80 || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) {
                stop = Stop::invalid;
                return i;
            }
            const char32_t u = (char32_t(c & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(c2 & 0x3F) << 6)
                | char32_t(c3 & 0x3F);
            *out++ = QChar::highSurrogate(u);
            *out++ = QChar::lowSurrogate(u);
        }
        i += length;
    }
    return i;
}

