#include "TextBlockLocator.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>

// Matching works on "comparison forms": every grapheme cluster of a text is replaced by its
// canonical form (NFC, or NFC of the case-folded NFD when case is ignored), and a plain UTF-16
// search runs over the forms. A hit counts only when it starts and ends on cluster boundaries
// of the form, and a map turns it back into a range of the original text. Characters that can
// never join a neighbouring cluster nor change under normalisation ("simple" ones, which is
// nearly all of them) go through a table lookup; only the stretches around combining marks,
// joiners, Hangul jamo and surrogate pairs are segmented with QTextBoundaryFinder.

namespace TextBlockLocator {
namespace {

constexpr char16_t kMulti = 0xFFFF;

const char16_t *units(const QString &s)
{
    return reinterpret_cast<const char16_t *>(s.constData());
} // the character's form is not one UTF-16 unit (or not simple)

struct Tables {
    std::array<bool, 0x10000> simple{};
    std::array<char16_t, 0x10000> exact{};  // NFC of the character alone
    std::array<char16_t, 0x10000> folded{}; // NFC of the case-folded NFD of the character alone
};

bool isJamo(char16_t c)
{
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xD7B0 && c <= 0xD7FF);
}

bool isMark(char16_t c)
{
    switch (QChar::category(char32_t(c))) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

void fillForms(const QList<char16_t> &chars, std::array<char16_t, 0x10000> &table, bool fold)
{
    // One pass over all characters joined by LF: none of them composes across an LF.
    QString joined;
    joined.reserve(chars.size() * 2);
    for (char16_t c : chars) {
        joined.append(QChar(c));
        joined.append(QLatin1Char('\n'));
    }
    const QString form = fold
        ? joined.normalized(QString::NormalizationForm_D).toCaseFolded().normalized(QString::NormalizationForm_C)
        : joined.normalized(QString::NormalizationForm_C);
    const QList<QStringView> parts = QStringView(form).split(QLatin1Char('\n'));
    const bool aligned = parts.size() == chars.size() + 1;
    for (qsizetype i = 0; i < chars.size(); ++i) {
        QString one;
        if (aligned) {
            one = parts.at(i).toString();
        } else {
            const QString c(QChar(chars.at(i)));
            one = fold ? c.normalized(QString::NormalizationForm_D).toCaseFolded().normalized(QString::NormalizationForm_C)
                       : c.normalized(QString::NormalizationForm_C);
        }
        table[chars.at(i)] = one.size() == 1 && one.at(0).unicode() != kMulti ? one.at(0).unicode() : kMulti;
    }
}

const Tables &tables()
{
    static const Tables *built = [] {
        auto *t = new Tables;
        t->exact.fill(kMulti);
        t->folded.fill(kMulti);
        QList<char16_t> candidates;
        for (char32_t c = 0; c < 0x10000; ++c) {
            const auto u = char16_t(c);
            if (QChar::isSurrogate(c) || isMark(u) || isJamo(u))
                continue;
            candidates.append(u);
        }
        // A character stands alone when it is a cluster of its own between two plain letters.
        QString probe(QStringLiteral("a"));
        probe.reserve(candidates.size() * 2 + 1);
        for (char16_t c : candidates) {
            probe.append(QChar(c));
            probe.append(QLatin1Char('a'));
        }
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, probe);
        QList<char16_t> simple;
        for (qsizetype i = 0; i < candidates.size(); ++i) {
            const qsizetype at = 1 + 2 * i;
            finder.setPosition(at);
            const bool before = finder.isAtBoundary();
            finder.setPosition(at + 1);
            if (before && finder.isAtBoundary() && candidates.at(i) != u'\n')
                simple.append(candidates.at(i));
        }
        for (char16_t c : simple)
            t->simple[c] = true;
        fillForms(simple, t->exact, false);
        fillForms(simple, t->folded, true);
        t->simple[u'\n'] = true;
        t->exact[u'\n'] = u'\n';
        t->folded[u'\n'] = u'\n';
        return t;
    }();
    return *built;
}

// Calls onSimple(from, to) for runs of simple characters, each a cluster of its own (a CR LF
// pair excepted), and onCluster(from, to) for each cluster of the stretches in between. Every
// stretch is widened by one simple character on each side, which may join it, and starts and
// ends where two simple characters meet, so its segmentation matches that of the whole text.
template <typename OnSimple, typename OnCluster>
void walkClusters(QStringView text, OnSimple onSimple, OnCluster onCluster)
{
    const auto &simple = tables().simple;
    const char16_t *u = text.utf16();
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        qsizetype j = i;
        while (j < n && simple[u[j]])
            ++j;
        if (j == n) {
            onSimple(i, n);
            return;
        }
        qsizetype w = j > i ? j - 1 : j;
        if (w > i && u[w - 1] == u'\r' && u[w] == u'\n')
            --w;
        if (w > i)
            onSimple(i, w);
        qsizetype k = j;
        qsizetype e = n;
        for (;;) {
            while (k < n && !simple[u[k]])
                ++k;
            if (k >= n - 1) {
                e = n;
                break;
            }
            if (simple[u[k + 1]] && !(u[k] == u'\r' && u[k + 1] == u'\n')) {
                e = k + 1;
                break;
            }
            ++k;
        }
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, reinterpret_cast<const QChar *>(u + w), e - w);
        qsizetype previous = 0;
        for (qsizetype b = finder.toNextBoundary(); b > 0; b = finder.toNextBoundary()) {
            onCluster(w + previous, w + b);
            previous = b;
        }
        i = e;
    }
}

QString clusterForm(QStringView cluster, bool fold)
{
    const QString text = cluster.toString();
    if (fold)
        return text.normalized(QString::NormalizationForm_D).toCaseFolded().normalized(QString::NormalizationForm_C);
    return text.normalized(QString::NormalizationForm_C);
}

struct Segment {
    qsizetype formStart;
    qsizetype originalStart;
    bool cluster; // one cluster of the original; otherwise positions map one to one
};

// A comparison form and the map from its positions back to the original text.
struct Form {
    QString text;
    QList<Segment> segments;    // empty: positions map one to one
    QList<qsizetype> collapsed; // normalised forms: LFs that stand for a CR LF
    qsizetype originalLength = 0;

    qsizetype beforeCollapse(qsizetype p) const
    {
        if (collapsed.isEmpty())
            return p;
        return p + (std::lower_bound(collapsed.cbegin(), collapsed.cend(), p) - collapsed.cbegin());
    }
    const Segment *segmentAt(qsizetype q) const
    {
        auto it = std::upper_bound(segments.cbegin(), segments.cend(), q,
                                   [](qsizetype v, const Segment &s) { return v < s.formStart; });
        return it == segments.cbegin() ? nullptr : &*(it - 1);
    }
    bool isStart(qsizetype p) const
    {
        if (p <= 0 || p >= text.size())
            return true;
        const qsizetype q = beforeCollapse(p);
        if (const Segment *s = segmentAt(q); s && s->cluster)
            return q == s->formStart;
        return !(text.at(p - 1) == u'\r' && text.at(p) == u'\n');
    }
    qsizetype toOriginal(qsizetype p) const
    {
        if (p >= text.size())
            return originalLength;
        const qsizetype q = beforeCollapse(p);
        const Segment *s = segmentAt(q);
        if (!s)
            return q;
        return s->cluster ? s->originalStart : s->originalStart + (q - s->formStart);
    }
};

class FormWriter {
public:
    explicit FormWriter(qsizetype capacity) : m_text(capacity, Qt::Uninitialized), m_data(dataOf(m_text)) {}
    qsizetype size() const { return m_size; }
    void put(char16_t c)
    {
        if (m_size == m_text.size())
            grow(1);
        m_data[m_size++] = c;
    }
    void put(QStringView s)
    {
        if (m_size + s.size() > m_text.size())
            grow(s.size());
        std::copy(s.utf16(), s.utf16() + s.size(), m_data + m_size);
        m_size += s.size();
    }
    // The fast path writes straight into the buffer; the caller checks room().
    char16_t *cursor() { return m_data + m_size; }
    qsizetype room() const { return m_text.size() - m_size; }
    void advance(qsizetype count) { m_size += count; }
    void reserve(qsizetype count)
    {
        if (room() < count)
            grow(count);
    }
    QString take()
    {
        m_text.truncate(m_size);
        return std::move(m_text);
    }

private:
    static char16_t *dataOf(QString &s) { return reinterpret_cast<char16_t *>(s.data()); }
    void grow(qsizetype extra)
    {
        m_text.resize(std::max(m_text.size() * 3 / 2 + 16, m_size + extra));
        m_data = dataOf(m_text);
    }
    QString m_text;
    char16_t *m_data;
    qsizetype m_size = 0;
};

Form buildForm(const QString &text, bool fold)
{
    const Tables &t = tables();
    const auto &table = fold ? t.folded : t.exact;
    const char16_t *u = units(text);
    const qsizetype n = text.size();
    Form form;
    form.originalLength = n;

    // Most texts are their own form (exact search) or differ only in letters that fold one to
    // one; spot the first unit that needs more before building anything.
    qsizetype stable = 0;
    while (stable < n && t.simple[u[stable]] && table[u[stable]] == u[stable])
        ++stable;
    if (stable == n) {
        form.text = text;
        return form;
    }

    FormWriter out(n);
    bool aligned = true;
    form.segments.append({0, 0, false});
    auto addSegment = [&form](const Segment &s) {
        if (!form.segments.isEmpty() && form.segments.last().formStart == s.formStart)
            form.segments.last() = s;
        else
            form.segments.append(s);
    };
    auto emitCluster = [&](qsizetype from, qsizetype to) {
        const qsizetype start = out.size();
        if (to - from == 1 && table[u[from]] != kMulti)
            out.put(table[u[from]]);
        else
            out.put(clusterForm(QStringView(u + from, to - from), fold));
        addSegment({start, from, true});
        aligned = false;
    };
    auto onSimple = [&](qsizetype from, qsizetype to) {
        qsizetype i = from;
        while (i < to) {
            if (!aligned) {
                addSegment({out.size(), i, false});
                aligned = true;
            }
            out.reserve(to - i);
            char16_t *o = out.cursor();
            const qsizetype begin = i;
            while (i < to) {
                const char16_t v = table[u[i]];
                if (v == kMulti)
                    break;
                *o++ = v;
                ++i;
            }
            out.advance(i - begin);
            if (i < to) {
                emitCluster(i, i + 1);
                ++i;
            }
        }
    };
    walkClusters(QStringView(text), onSimple, emitCluster);
    form.text = out.take();
    if (form.segments.size() == 1 && !form.segments.first().cluster && form.segments.first().originalStart == 0)
        form.segments.clear();
    return form;
}

bool isTypographic(char16_t c)
{
    return c == 0x201C || c == 0x201D || c == 0x2018 || c == 0x2019 || c == 0x2014;
}

char16_t plainFor(char16_t c)
{
    switch (c) {
    case 0x201C:
    case 0x201D:
        return u'"';
    case 0x2018:
    case 0x2019:
        return u'\'';
    case 0x2014:
        return u'-';
    default:
        return c;
    }
}

// The normalised variant of a case-folded form: typographic quotes and the em dash that stand
// as clusters of their own become plain, CR LF and lone CR become LF. Folding leaves all of
// these alone, so this equals the folded form of the normalised text.
Form normalizedForm(const Form &folded)
{
    const QString &s = folded.text;
    const char16_t *u = units(s);
    const qsizetype n = s.size();
    qsizetype first = 0;
    while (first < n && u[first] != u'\r' && !isTypographic(u[first]))
        ++first;
    if (first == n)
        return folded;

    Form form;
    form.segments = folded.segments;
    form.originalLength = folded.originalLength;
    FormWriter out(n);
    out.put(QStringView(u, first));
    for (qsizetype i = first; i < n; ++i) {
        const char16_t c = u[i];
        if (c == u'\r') {
            if (i + 1 < n && u[i + 1] == u'\n') {
                form.collapsed.append(out.size());
                ++i;
            }
            out.put(u'\n');
        } else if (isTypographic(c) && folded.isStart(i) && folded.isStart(i + 1)) {
            out.put(plainFor(c));
        } else {
            out.put(c);
        }
    }
    form.text = out.take();
    return form;
}

SearchResult search(const QString &needle, const Form &haystack)
{
    SearchResult result;
    if (needle.isEmpty() || haystack.text.isEmpty())
        return result;
    const qsizetype length = needle.size();
    auto next = [&](qsizetype from) -> qsizetype {
        for (;;) {
            const qsizetype at = haystack.text.indexOf(needle, from);
            if (at < 0)
                return -1;
            if (haystack.isStart(at) && haystack.isStart(at + length))
                return at;
            from = at + 1;
        }
    };
    const qsizetype at = next(0);
    if (at < 0)
        return result;
    const qsizetype start = haystack.toOriginal(at);
    result.range = TextRange{start, haystack.toOriginal(at + length) - start};
    // An occurrence overlapping the first one is not looked for.
    result.kind = at + length < haystack.text.size() && next(at + length) >= 0 ? SearchResult::Kind::ambiguous
                                                                               : SearchResult::Kind::found;
    return result;
}

// Strips white space and line breaks from both ends, whole clusters only.
QString trimmedClusters(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    auto boundary = [&finder](qsizetype p) {
        finder.setPosition(p);
        return finder.isAtBoundary();
    };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).isSpace() && boundary(begin + 1))
        ++begin;
    while (end > begin && text.at(end - 1).isSpace() && boundary(end - 1))
        --end;
    return text.mid(begin, end - begin);
}

std::optional<TextRange> foundRange(const SearchResult &result)
{
    if (result.kind == SearchResult::Kind::found)
        return result.range;
    return std::nullopt;
}

} // namespace

SearchResult findUniqueRange(const QString &needle, const QString &haystack, SearchMode mode)
{
    if (needle.isEmpty() || haystack.isEmpty())
        return {};
    const bool fold = mode == SearchMode::ignoringCase;
    return search(buildForm(needle, fold).text, buildForm(haystack, fold));
}

Normalized normalize(const QString &text)
{
    Normalized result;
    const char16_t *u = units(text);
    const qsizetype n = text.size();
    result.text.reserve(n);
    result.positions.reserve(n + 1);
    auto onSimple = [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i) {
            const char16_t c = u[i];
            result.positions.append(i);
            if (c == u'\r') {
                result.text.append(QLatin1Char('\n'));
                if (i + 1 < to && u[i + 1] == u'\n')
                    ++i;
            } else {
                result.text.append(QChar(plainFor(c)));
            }
        }
    };
    auto onCluster = [&](qsizetype from, qsizetype to) {
        const QStringView cluster(u + from, to - from);
        if (cluster == u"\r" || cluster == u"\r\n") {
            result.text.append(QLatin1Char('\n'));
            result.positions.append(from);
        } else if (cluster.size() == 1) {
            result.text.append(QChar(plainFor(u[from])));
            result.positions.append(from);
        } else {
            for (qsizetype i = from; i < to; ++i) {
                result.text.append(QChar(u[i]));
                result.positions.append(i);
            }
        }
    };
    walkClusters(QStringView(text), onSimple, onCluster);
    result.positions.append(n);
    return result;
}

std::optional<TextRange> locate(const QString &block, const QString &document)
{
    if (block.isEmpty() || document.isEmpty())
        return std::nullopt;

    SearchResult result = search(buildForm(block, false).text, buildForm(document, false));
    if (result.kind != SearchResult::Kind::notFound)
        return foundRange(result);

    const Form folded = buildForm(document, true);
    result = search(buildForm(block, true).text, folded);
    if (result.kind != SearchResult::Kind::notFound)
        return foundRange(result);

    // From here on an ambiguity does not stop the search: the trimmed block gets its turn.
    const Form normalized = normalizedForm(folded);
    const QString normalizedBlock = normalize(block).text;
    result = search(buildForm(normalizedBlock, true).text, normalized);
    if (result.kind == SearchResult::Kind::found)
        return result.range;

    const QString trimmed = trimmedClusters(normalizedBlock);
    if (trimmed.isEmpty() || trimmed == normalizedBlock)
        return std::nullopt;
    return foundRange(search(buildForm(trimmed, true).text, normalized));
}

} // namespace TextBlockLocator

QString replacingRange(const QString &text, const TextRange &range, const QString &replacement)
{
    const qsizetype start = std::clamp<qsizetype>(range.start, 0, text.size());
    const qsizetype end = std::clamp<qsizetype>(range.end(), start, text.size());
    QString result;
    result.reserve(text.size() - (end - start) + replacement.size());
    result.append(QStringView(text).left(start));
    result.append(replacement);
    result.append(QStringView(text).mid(end));
    return result;
}

QString withLineEndsOf(const QString &replacement, const QString &document, const TextRange &range)
{
    if (!replacement.contains(u'\n'))
        return replacement;
    const QStringView replaced = QStringView(document).mid(range.start, range.length);
    const QStringView sample = replaced.contains(u'\n') ? replaced : QStringView(document);
    const qsizetype firstEnd = sample.indexOf(u'\n');
    if (firstEnd < 0)
        return replacement; // the document has no line end to follow
    const bool crlf = firstEnd > 0 && sample[firstEnd - 1] == u'\r';
    QString result;
    result.reserve(replacement.size() + replacement.count(u'\n'));
    for (qsizetype i = 0; i < replacement.size(); ++i) {
        const QChar c = replacement[i];
        if (c == u'\r' && i + 1 < replacement.size() && replacement[i + 1] == u'\n')
            continue; // written below with the document's line end
        if (c == u'\n' && crlf)
            result += u'\r';
        result += c;
    }
    return result;
}
