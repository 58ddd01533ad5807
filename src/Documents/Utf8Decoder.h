#pragma once

#include <QtGlobal>

// Strict UTF-8 to UTF-16 for loading files: overlong forms, encoded surrogates, code points above
// U+10FFFF, stray continuation bytes and a sequence cut off at the end all fail; nothing is ever
// replaced. Vector paths are picked at run time from what the processor has; every path gives
// the same units and stops at the same byte.
class Utf8Decoder {
public:
    // The instruction sets a decode can use, widest first.
    enum class Path { avx512, avx2, scalar };

    enum class Stop {
        end,     // every whole character decoded; what is left is a character cut off at the end
        invalid, // at the first byte that is not valid UTF-8
        full,    // the next character does not fit before outEnd
    };

    // Whether this processor can run path (scalar always).
    static bool has(Path path);
    // Decodes from now on with the widest path the processor has, no wider than widest (for tests
    // and benches; avx512 by default).
    static void setWidest(Path widest);
    // The path decodes take now.
    static Path path();

    // How many UTF-16 units the characters that start in bytes[0, count) make: one for each byte
    // that is not a continuation byte, one more for a four-byte lead.
    static qsizetype countUnits(const uchar *bytes, qsizetype count);

    // Decodes bytes[0, count), which start at a character boundary, into out, never writing at or
    // past outEnd; returns the bytes consumed and says in stop why it stopped there. A fault
    // further into a character is reported at its lead. Output never runs ahead of input: count
    // units from out are always room enough.
    static qsizetype decode(const uchar *bytes, qsizetype count, char16_t *&out, const char16_t *outEnd, Stop &stop);
};
