#include "Proofreader.h"

#include "Speller.h"

#include <QHash>
#include <QSet>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace Proofreader {
namespace {

// Doubled words that are often meant.
bool mayRepeat(const QString &folded)
{
    return folded == QLatin1String("had") || folded == QLatin1String("that");
}

// Callers keep their expressions thread_local: one QRegularExpression is not meant for concurrent use.
QRegularExpression pattern(const char *text)
{
    return QRegularExpression(QString::fromUtf8(text), QRegularExpression::UseUnicodePropertiesOption);
}

// Masks (with U+0001) the stretches of a line that are not prose: code spans, links, URLs and tags.
QString maskedLine(const QString &line)
{
    thread_local const QRegularExpression code = pattern(R"((`+)[^`]*?\1)");
    thread_local const QRegularExpression url = pattern(R"((?:https?|ftp|file|mailto):[^\s)>\]]*|www\.[^\s)>\]]*)");
    thread_local const QRegularExpression destination = pattern(R"(\]\([^)]*\)|\]\[[^\]]*\]|^\s*\[[^\]]+\]:.*$)");
    thread_local const QRegularExpression tag = pattern(R"(<[^>\n]*>)");
    QString masked = line;
    // Most lines hold none of these; they need no masking.
    if (!line.contains(u'`') && !line.contains(u':') && !line.contains(u']') && !line.contains(u'<')
        && !line.contains(QLatin1String("www.")))
        return masked;
    for (const QRegularExpression *re : {&code, &url, &destination, &tag}) {
        auto it = re->globalMatch(masked);
        QList<QPair<qsizetype, qsizetype>> spans;
        while (it.hasNext()) {
            const auto m = it.next();
            spans.append({m.capturedStart(), m.capturedLength()});
        }
        for (const auto &[start, length] : spans)
            masked.replace(start, length, QString(length, QChar(0x0001)));
    }
    return masked;
}

// Words the dictionary does not know, each judged once per scan; past this many, no more are looked up,
// so that a long text in another language or full of names costs little. The count, not the time taken,
// decides where the scan stops looking: the same text gets the same answer.
constexpr qsizetype maxUnknownWords = 400;

struct SpellState
{
    QSet<QString> unknown;
    bool cut = false;
};

void findInLine(const QString &line, qsizetype offset, QList<Fix> &fixes, SpellState &spelling)
{
    // An apostrophe inside a word keeps it whole: "doesn" alone is no word.
    thread_local const QRegularExpression word = pattern(R"(\b\p{L}+(?:['\x{2019}]\p{L}+)*\b)");
    thread_local const QRegularExpression doubled = pattern(R"((?<=\S) {2,}(?=\S))");
    thread_local const QRegularExpression listOrQuote = pattern(R"(^\s*(?:[-*+>]|\d{1,9}[.)])\s)");

    const QString masked = maskedLine(line);

    struct Word
    {
        qsizetype start, end;
        QString text;
    };
    QList<Word> found;
    auto it = word.globalMatch(masked);
    while (it.hasNext()) {
        const auto m = it.next();
        found.append({m.capturedStart(), m.capturedEnd(), m.captured(0)});
    }

    QList<Fix> lineFixes;
    for (qsizetype i = 0; i < found.size(); ++i) {
        const Word &w = found[i];
        const QString folded = w.text.toLower();
        // A run of the same word, separated only by blanks, keeps its first.
        qsizetype j = i;
        while (j + 1 < found.size() && found[j + 1].text.toLower() == folded && !mayRepeat(folded)) {
            const QString gap = masked.mid(found[j].end, found[j + 1].start - found[j].end);
            if (gap.isEmpty() || !std::all_of(gap.cbegin(), gap.cend(), [](QChar c) { return c == u' ' || c == u'\t'; }))
                break;
            ++j;
        }
        if (j > i) {
            lineFixes.append({offset + w.start, offset + found[j].end, w.text, FaultKind::RepeatedWord});
            i = j;
            continue;
        }
        const bool search = spelling.unknown.size() < maxUnknownWords || spelling.unknown.contains(w.text);
        const Speller::Verdict verdict = Speller::shared().lookup(w.text, search);
        if (!verdict.real) {
            if (!search) {
                spelling.cut = true;
                continue;
            }
            spelling.unknown.insert(w.text);
            if (!verdict.correction.isEmpty())
                lineFixes.append({offset + w.start, offset + w.end, verdict.correction, FaultKind::Misspelling});
        }
    }

    // Alignment in tables and indentation are intended; two blanks at the end of a line are a line break.
    const bool table = line.trimmed().startsWith(QLatin1Char('|')) || line.contains(QLatin1String(" | "));
    if (!table) {
        const qsizetype indent = listOrQuote.match(line).hasMatch() ? listOrQuote.match(line).capturedEnd() : 0;
        auto spaces = doubled.globalMatch(masked, indent);
        while (spaces.hasNext()) {
            const auto m = spaces.next();
            lineFixes.append({offset + m.capturedStart(), offset + m.capturedEnd(), QStringLiteral(" "),
                              FaultKind::DoubledSpace});
        }
    }

    std::sort(lineFixes.begin(), lineFixes.end(), [](const Fix &a, const Fix &b) { return a.start < b.start; });
    qsizetype lastEnd = -1;
    for (const Fix &f : std::as_const(lineFixes)) {
        if (f.start >= lastEnd) {
            fixes.append(f);
            lastEnd = f.end;
        }
    }
}

bool isIndentedCode(const QString &line)
{
    thread_local const QRegularExpression listItem = pattern(R"(^\s*(?:[-*+]|\d{1,9}[.)])\s)");
    return (line.startsWith(QLatin1Char('\t')) || line.startsWith(QLatin1String("    ")))
           && !listItem.match(line).hasMatch();
}

// True when needle stands once in haystack, counting occurrences that do not overlap.
bool occursOnce(const QString &haystack, const QString &needle)
{
    const qsizetype first = haystack.indexOf(needle);
    return first >= 0 && haystack.indexOf(needle, first + needle.size()) < 0;
}

struct Span
{
    qsizetype start, end;
};

} // namespace

namespace {

// The scan of findFixes over lines handed over one at a time: next(line, start, last) gives each line
// (without its line feed), its UTF-16 offset in the text and whether it is the last; false at the end.
template<typename NextLine>
QList<Fix> scanLines(NextLine &&next, bool frontMatter, qsizetype maxFixes, bool *complete)
{
    if (complete)
        *complete = true;
    thread_local const QRegularExpression fence = pattern(R"(^\s{0,3}(```+|~~~+))");
    QList<Fix> fixes;
    SpellState spelling;
    QString openFence;
    bool inFrontMatter = frontMatter;
    bool firstLine = true;
    QString line;
    qsizetype offset = 0;
    bool last = false;
    while (next(line, offset, last)) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (inFrontMatter) {
            if (!firstLine && (trimmed == QLatin1String("---") || trimmed == QLatin1String("...")))
                inFrontMatter = false;
        } else if (!openFence.isEmpty()) {
            if (trimmed.startsWith(openFence))
                openFence.clear();
        } else if (const auto m = fence.match(line); m.hasMatch()) {
            openFence = m.captured(1);
        } else if (!isIndentedCode(line)) {
            findInLine(line, offset, fixes, spelling);
            if (maxFixes >= 0 && fixes.size() >= maxFixes) {
                if (complete)
                    *complete = last;
                break;
            }
        }
        firstLine = false;
    }
    if (spelling.cut && complete)
        *complete = false;
    return fixes;
}

} // namespace

QList<Fix> findFixes(const QString &text, qsizetype maxFixes, bool *complete)
{
    qsizetype at = 0;
    auto next = [&](QString &line, qsizetype &start, bool &last) {
        if (at > text.size())
            return false;
        qsizetype end = text.indexOf(QLatin1Char('\n'), at);
        if (end < 0)
            end = text.size();
        line = text.mid(at, end - at);
        start = at;
        last = end >= text.size();
        at = end + 1;
        return true;
    };
    const bool frontMatter = text.startsWith(QLatin1String("---\n")) || text.startsWith(QLatin1String("---\r\n"));
    return scanLines(next, frontMatter, maxFixes, complete);
}

QList<Fix> findFixes(std::string_view text, qsizetype maxFixes, bool *complete)
{
    std::size_t at = 0;
    qsizetype utf16 = 0;
    auto next = [&](QString &line, qsizetype &start, bool &last) {
        if (at > text.size())
            return false;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        line = QString::fromUtf8(text.data() + at, qsizetype(end - at));
        start = utf16;
        utf16 += line.size() + 1;
        last = end >= text.size();
        at = end + 1;
        return true;
    };
    const bool frontMatter = text.substr(0, 4) == "---\n" || text.substr(0, 5) == "---\r\n";
    return scanLines(next, frontMatter, maxFixes, complete);
}

QString applyFixes(const QString &text, const QList<Fix> &fixes)
{
    QString result;
    result.reserve(text.size());
    qsizetype pos = 0;
    for (const Fix &f : fixes) {
        if (f.start < pos || f.end > text.size())
            continue;
        result += QStringView(text).mid(pos, f.start - pos);
        result += f.replacement;
        pos = f.end;
    }
    result += QStringView(text).mid(pos);
    return result;
}

QList<Edit> edits(const QString &document, const QList<Fix> &fixes, int limit, int *omitted)
{
    QList<Edit> result;
    int left = 0;

    qsizetype i = 0;
    while (i < fixes.size()) {
        if (result.size() >= limit) {
            left += int(fixes.size() - i);
            break;
        }
        // The line that holds this fix; every fix lies within one line.
        // (lastIndexOf with -1 would search from the end.)
        const qsizetype lineStart =
            fixes[i].start == 0 ? 0 : document.lastIndexOf(QLatin1Char('\n'), fixes[i].start - 1) + 1;
        qsizetype lineEnd = document.indexOf(QLatin1Char('\n'), fixes[i].start);
        if (lineEnd < 0)
            lineEnd = document.size();
        if (lineEnd > lineStart && document[lineEnd - 1] == QLatin1Char('\r'))
            --lineEnd;

        // Words of the line, as spans.
        QList<Span> words;
        for (qsizetype p = lineStart; p < lineEnd;) {
            while (p < lineEnd && document[p].isSpace())
                ++p;
            const qsizetype s = p;
            while (p < lineEnd && !document[p].isSpace())
                ++p;
            if (p > s)
                words.append({s, p});
        }

        if (words.isEmpty()) {
            ++left;
            ++i;
            continue;
        }

        // Grow the stretch around the fix, taking in neighbouring fixes it reaches, until it is unique.
        qsizetype groupEnd = i + 1;
        Span stretch{lineStart, lineEnd};
        bool unique = false;
        // A stretch this long to be told apart is no proposal a reader can check; and each try scans the document.
        constexpr qsizetype maxContextWords = 12;
        constexpr qsizetype maxStretch = 400;
        for (qsizetype context = 1; context <= std::min(words.size(), maxContextWords); ++context) {
            const qsizetype fs = fixes[i].start;
            qsizetype fe = fixes[groupEnd - 1].end;
            qsizetype first = 0, last = words.size() - 1;
            for (qsizetype w = 0; w < words.size(); ++w) {
                if (words[w].start <= fs)
                    first = w;
            }
            for (qsizetype w = words.size() - 1; w >= 0; --w) {
                if (words[w].end >= fe)
                    last = w;
            }
            stretch = {words[std::max<qsizetype>(0, first - context)].start,
                       words[std::min<qsizetype>(words.size() - 1, last + context)].end};
            while (groupEnd < fixes.size() && fixes[groupEnd].start < stretch.end + 1 && fixes[groupEnd].end <= lineEnd) {
                fe = fixes[groupEnd].end;
                ++groupEnd;
                for (qsizetype w = words.size() - 1; w >= 0; --w) {
                    if (words[w].end >= fe)
                        last = w;
                }
                stretch.end = std::max(stretch.end, words[std::min<qsizetype>(words.size() - 1, last + context)].end);
            }
            if (stretch.end - stretch.start > maxStretch)
                break;
            if (occursOnce(document, document.mid(stretch.start, stretch.end - stretch.start))) {
                unique = true;
                break;
            }
        }

        if (!unique) {
            left += int(groupEnd - i);
            i = groupEnd;
            continue;
        }
        Edit edit;
        edit.search = document.mid(stretch.start, stretch.end - stretch.start);
        QList<Fix> local;
        for (qsizetype k = i; k < groupEnd; ++k) {
            Fix f = fixes[k];
            f.start -= stretch.start;
            f.end -= stretch.start;
            local.append(f);
            edit.kinds.append(f.kind);
        }
        edit.replacement = applyFixes(edit.search, local);
        result.append(edit);
        i = groupEnd;
    }
    if (omitted)
        *omitted = left;
    return result;
}

QString formatEdit(const Edit &edit)
{
    return QStringLiteral("<<<<<<< SEARCH\n") + edit.search + QStringLiteral("\n=======\n") + edit.replacement
           + QStringLiteral("\n>>>>>>> REPLACE");
}

} // namespace Proofreader
