#pragma once

#include <QList>
#include <QString>

#include <optional>

// A UTF-16 range [start, start + length) of a document, on grapheme boundaries.
struct TextRange {
    qsizetype start = 0;
    qsizetype length = 0;
    qsizetype end() const { return start + length; }
    friend bool operator==(const TextRange &, const TextRange &) = default;
};

// Finds the one place where a block of text stands in a document.
namespace TextBlockLocator {

enum class SearchMode { exact, ignoringCase };

struct SearchResult {
    enum class Kind { found, notFound, ambiguous } kind = Kind::notFound;
    TextRange range;
};

struct Normalized {
    QString text;
    // For each UTF-16 unit of text, the position in the input it came from; one extra entry
    // holds the input's end.
    QList<qsizetype> positions;
};

std::optional<TextRange> locate(const QString &block, const QString &document);
SearchResult findUniqueRange(const QString &needle, const QString &haystack, SearchMode mode);
Normalized normalize(const QString &text);

} // namespace TextBlockLocator

// Applies a located replacement: the text before the range, the replacement, the text after.
QString replacingRange(const QString &text, const TextRange &range, const QString &replacement);

// The replacement with the line ends of the text it replaces (or, when that holds none, of the
// document): an accepted edit writes no bare LF into a CR LF file, nor CR LF into an LF one.
QString withLineEndsOf(const QString &replacement, const QString &document, const TextRange &range);
