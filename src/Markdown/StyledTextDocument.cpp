#include "StyledTextDocument.h"

#include "IncrementalDocumentLayout.h"
#include "MarkdownSourceMap.h"
#include "MarkdownSyntax.h"
#include "SlotPool.h"

#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QSharedData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <climits>
#include <memory>
#include <new>
#include <algorithm>
#include <vector>

namespace {

constexpr char16_t paragraphSeparator = u'\u2029';

bool isTerminator(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar(paragraphSeparator);
}

// One shared copy of each presentation in use, with the character format a layout draws it
// with: a document holds a few dozen different ones. Each has a number (its look) by which
// blocks hold it, in half the room of a pointer and its run's position.
struct Presentation final : QSharedData {
    TextAttributes attributes; // presentation only
    QTextCharFormat format;
    quint32 look = 0;
    Presentation();
    ~Presentation();
};
using PresentationRef = QExplicitlySharedDataPointer<const Presentation>;

// Main thread only, like the documents they serve. Look 0 is no presentation. Never freed:
// presentations still held at exit go after any static of this file.
std::vector<const Presentation *> &looks()
{
    static auto *table = new std::vector<const Presentation *>{nullptr};
    return *table;
}
std::vector<quint32> &freeLooks()
{
    static auto *free = new std::vector<quint32>;
    return *free;
}

Presentation::Presentation()
{
    std::vector<const Presentation *> &table = looks();
    if (freeLooks().empty()) {
        look = quint32(table.size());
        table.push_back(this);
    } else {
        look = freeLooks().back();
        freeLooks().pop_back();
        table[look] = this;
    }
}

Presentation::~Presentation()
{
    looks()[look] = nullptr;
    freeLooks().push_back(look);
}

const Presentation *lookOf(quint32 look)
{
    return looks()[look];
}

// A block's hold on a look, counted as a PresentationRef counts.
void holdLook(quint32 look)
{
    if (look)
        lookOf(look)->ref.ref();
}
void releaseLook(quint32 look)
{
    if (look && !lookOf(look)->ref.deref())
        delete lookOf(look);
}

struct Run {
    int start = 0;
    int length = 0;
    PresentationRef presentation;
};

bool samePresentation(const PresentationRef &a, const PresentationRef &b)
{
    return a == b || (a && b && a->attributes == b->attributes);
}

bool sameLook(quint32 a, quint32 b)
{
    return a == b || (a && b && lookOf(a)->attributes == lookOf(b)->attributes);
}

// A block's presentation, beside the document and out of undo: the formats its characters are
// drawn with (the document layout applies them when it lays the block out, so that blocks off
// screen need no text layout) and its separator's. A long document has one per block, so it is
// kept small: one slot of 16 bytes and 4 per run (the runs follow each other, a stretch
// without presentation being a run of look 0), and 4 more for a separator whose look is not the
// last run's or the trailing paragraph's after the last block. A run too long or a look number
// too high for 4 bytes makes every run of the block take 8.
class BlockPresentation : public IncrementalDocumentLayout::BlockFormats {
public:
    struct Packed {
        quint32 length;
        quint32 look;
    };
    // In 4 bytes: the length in the low bits, the look above.
    static constexpr int narrowLengthBits = 18;
    static constexpr quint32 narrowLength = (1u << narrowLengthBits) - 1;
    static constexpr quint32 narrowLook = (1u << (32 - narrowLengthBits)) - 1;
    // Calls f with runs as they are held, gaps between them as runs of look 0.
    template<typename F>
    static void forEachPacked(const std::vector<Run> &runs, F f)
    {
        int at = 0;
        for (const Run &run : runs) {
            if (run.start > at)
                f(Packed{quint32(run.start - at), 0});
            f(Packed{quint32(run.length), run.presentation ? run.presentation->look : 0});
            at = run.start + run.length;
        }
    }
    static BlockPresentation *make(const std::vector<Run> &runs, const PresentationRef &separator,
                                   const PresentationRef &trailing)
    {
        size_t count = 0;
        quint32 lastLook = 0;
        bool narrow = true;
        forEachPacked(runs, [&](const Packed &p) {
            ++count;
            lastLook = p.look;
            narrow = narrow && p.length <= narrowLength && p.look <= narrowLook;
        });
        const quint32 separatorLook = separator ? separator->look : 0;
        const quint32 trailingLook = trailing ? trailing->look : 0;
        const bool separatorIsLast = separatorLook && count > 0 && lastLook == separatorLook;
        const bool extra = (separatorLook && !separatorIsLast) || trailingLook;
        narrow = narrow && separatorLook <= narrowLength && trailingLook <= narrowLook;
        void *memory = SlotPool::allocate(bytes(count, extra, narrow));
        return new (memory) BlockPresentation(runs, count, separatorLook, separatorIsLast, trailingLook, extra, narrow);
    }
    ~BlockPresentation() override
    {
        for (quint32 i = 0; i < m_count; ++i)
            releaseLook(at(i).look);
        if (m_extra) {
            releaseLook(at(m_count).length);
            releaseLook(at(m_count).look);
        }
    }
    // The storage holds the runs after the object: it goes back as it was taken, its size worked
    // out while the object still stands.
    static void operator delete(BlockPresentation *presentation, std::destroying_delete_t)
    {
        const size_t size = bytes(presentation->m_count, presentation->m_extra, presentation->m_narrow);
        presentation->~BlockPresentation();
        SlotPool::deallocate(presentation, size);
    }
    BlockPresentation(const BlockPresentation &) = delete;
    BlockPresentation &operator=(const BlockPresentation &) = delete;

    virtual PresentationRef separator() const { return PresentationRef(lookOf(separatorLook())); }
    // The trailing empty paragraph's, after the last block.
    PresentationRef trailing() const { return PresentationRef(lookOf(m_extra ? at(m_count).look : 0)); }

    // A presentation that keeps a long line's scan goes with the text it was made for.
    virtual bool keepsScan() const { return false; }

    virtual bool sameRuns(const std::vector<Run> &other) const
    {
        quint32 i = 0;
        bool same = true;
        forEachPacked(other, [&](const Packed &b) {
            if (!same)
                return;
            if (i >= m_count) {
                same = false;
                return;
            }
            const Packed a = at(i++);
            same = a.length == b.length && sameLook(a.look, b.look);
        });
        return same && i == m_count;
    }

    // The same formats as before: a layout drawn with them stays as it is.
    void sameFormatsAs(const BlockPresentation &other) { keepSerial(other); }

    // Appends the runs with a look in the block's first length characters.
    void runsBefore(int length, std::vector<Run> &runs) const
    {
        // A paragraph filled in slices has tens of thousands of runs by its last slice, and the
        // slice's own runs follow these: grown a run at a time, the vector was copied over and
        // over, a third of the time of a slice. Room for as many again.
        runs.reserve(runs.size() + 2 * size_t(m_count) + 16);
        int at = 0;
        for (quint32 i = 0; i < m_count && at < length; ++i) {
            const Packed r = this->at(i);
            if (r.look)
                runs.push_back({at, std::min(int(r.length), length - at), PresentationRef(lookOf(r.look))});
            at += int(r.length);
        }
    }

    // [offset, offset + removed) of the block became added characters that look as the one
    // before offset: the runs move with the text, and the one holding that character grows.
    bool followTyping(int offset, int removed, int added)
    {
        // Text typed at the very start has no run before it to take it, unless that run has no look.
        if (offset == 0 && added > 0 && (m_count == 0 || at(0).look != 0))
            return false;
        const int cut = offset + removed;
        const int delta = added - removed;
        // Twice over the runs: a run grown past what 4 bytes hold has the block presented again,
        // 8 bytes a run, and nothing may change before that is known.
        for (const bool write : {false, true}) {
            int s = 0;
            for (quint32 i = 0; i < m_count; ++i) {
                const Packed r = at(i);
                const int e = s + int(r.length);
                const bool grows = s < offset && e >= offset;
                const int start = s < offset ? s : s >= cut ? s + delta : offset + added;
                const int end = e < offset ? e : e >= cut ? e + delta : offset + (grows ? added : 0);
                const quint32 length = quint32(std::max(0, end - start)) + (i == 0 && offset == 0 ? quint32(added) : 0);
                if (!write && m_narrow && length > narrowLength)
                    return false;
                if (write)
                    set(i, {length, r.look});
                s = e;
            }
        }
        return true;
    }

    QList<QTextLayout::FormatRange> layoutFormats() const override
    {
        QList<QTextLayout::FormatRange> formats;
        formats.reserve(m_count);
        int from = 0;
        for (quint32 i = 0; i < m_count; ++i) {
            const Packed r = at(i);
            if (r.look)
                formats.append({from, int(r.length), lookOf(r.look)->format});
            from += int(r.length);
        }
        return formats;
    }
    QList<QTextLayout::FormatRange> layoutFormats(int from, int to) const override
    {
        QList<QTextLayout::FormatRange> formats;
        int at = 0;
        for (quint32 i = 0; i < m_count && at < to; ++i) {
            const Packed r = this->at(i);
            if (r.look && at + int(r.length) > from)
                formats.append({at, int(r.length), lookOf(r.look)->format});
            at += int(r.length);
        }
        return formats;
    }

protected:
    BlockPresentation(const std::vector<Run> &runs, size_t count, quint32 separatorLook, bool separatorIsLast,
                      quint32 trailingLook, bool extra, bool narrow)
        : m_count(quint32(count))
        , m_separatorIsLast(separatorIsLast ? 1 : 0)
        , m_extra(extra ? 1 : 0)
        , m_narrow(narrow ? 1 : 0)
    {
        quint32 i = 0;
        forEachPacked(runs, [&](const Packed &run) {
            set(i++, run);
            holdLook(run.look);
        });
        if (extra) {
            // The separator's look in length, the trailing paragraph's in look.
            set(m_count, {separatorIsLast ? 0 : separatorLook, trailingLook});
            holdLook(at(m_count).length);
            holdLook(trailingLook);
        }
    }

private:
    static size_t bytes(size_t count, bool extra, bool narrow)
    {
        return sizeof(BlockPresentation) + (count + (extra ? 1 : 0)) * (narrow ? sizeof(quint32) : sizeof(Packed));
    }
    char *storage() const { return reinterpret_cast<char *>(const_cast<BlockPresentation *>(this)) + sizeof(*this); }
    Packed at(quint32 i) const
    {
        if (!m_narrow)
            return reinterpret_cast<const Packed *>(storage())[i];
        const quint32 word = reinterpret_cast<const quint32 *>(storage())[i];
        return {word & narrowLength, word >> narrowLengthBits};
    }
    void set(quint32 i, const Packed &p)
    {
        if (m_narrow)
            reinterpret_cast<quint32 *>(storage())[i] = p.length | (p.look << narrowLengthBits);
        else
            reinterpret_cast<Packed *>(storage())[i] = p;
    }
    quint32 separatorLook() const
    {
        if (m_separatorIsLast)
            return at(m_count - 1).look;
        return m_extra ? at(m_count).length : 0;
    }

    quint32 m_count : 29;
    quint32 m_separatorIsLast : 1;
    quint32 m_extra : 1;
    quint32 m_narrow : 1;
};

// What a block costs: one slot for the object and 4 bytes per run.
static_assert(sizeof(BlockPresentation) <= 16);
static_assert(sizeof(BlockPresentation) % alignof(BlockPresentation::Packed) == 0);

// A long source line's presentation: its runs as a plain array over the few looks it uses,
// and the scan that the style pass keeps of it to restyle only around the next edit.
class LongLinePresentation final : public BlockPresentation {
public:
    struct Span {
        int start;
        int length;
        int look; // into looks
    };
    explicit LongLinePresentation(PresentationRef separator)
        : BlockPresentation({}, 0, 0, false, 0, false, false)
        , m_separator(std::move(separator))
    {
    }
    // Made by new, not from the slots of its base.
    static void operator delete(void *memory) { ::operator delete(memory); }
    PresentationRef separator() const override { return m_separator; }
    bool keepsScan() const override { return true; }
    bool sameRuns(const std::vector<Run> &runs) const override
    {
        if (runs.size() != spans.size())
            return false;
        for (size_t i = 0; i < runs.size(); ++i) {
            const Span &a = spans[i];
            const Run &b = runs[i];
            if (a.start != b.start || a.length != b.length || !samePresentation(looks[size_t(a.look)], b.presentation))
                return false;
        }
        return true;
    }
    QList<QTextLayout::FormatRange> layoutFormats() const override
    {
        QList<QTextLayout::FormatRange> formats;
        formats.reserve(qsizetype(spans.size()));
        for (const Span &span : spans)
            formats.append({span.start, span.length, looks[size_t(span.look)]->format});
        return formats;
    }
    QList<QTextLayout::FormatRange> layoutFormats(int from, int to) const override
    {
        // Spans follow each other without overlapping: the first that ends after from is found.
        auto it = std::upper_bound(spans.begin(), spans.end(), from,
                                   [](int at, const Span &span) { return at < span.start + span.length; });
        QList<QTextLayout::FormatRange> formats;
        for (; it != spans.end() && it->start < to; ++it)
            formats.append({it->start, it->length, looks[size_t(it->look)]->format});
        return formats;
    }

    std::vector<PresentationRef> looks;
    std::vector<Span> spans;
    std::shared_ptr<SourceLineScan> scan;

private:
    PresentationRef m_separator;
};

BlockPresentation *newPresentation(const std::vector<Run> &runs, const PresentationRef &separator,
                                   const PresentationRef &trailing)
{
    return BlockPresentation::make(runs, separator, trailing);
}

TextAttributes presentationOnly(const TextAttributes &a)
{
    TextAttributes p;
    p.setPresentation(a.presentation() ? std::make_shared<const TextPresentation>(*a.presentation()) : nullptr);
    p.setLink(a.link());
    return p;
}

// A link's look: that of the same look without a link, with the link set. A text with a link
// every few words makes one per link; building each format from its fonts and colours, and
// copying its presentation, was most of the time a long paragraph took to fill.
void makeLinkLook(Presentation &fresh, const TextAttributes &a)
{
    static std::shared_ptr<const TextPresentation> base;
    static QTextCharFormat baseFormat;
    const TextPresentation *p = a.presentation();
    if (p && (!base || !(*base == *p))) {
        TextAttributes unlinked;
        base = std::make_shared<const TextPresentation>(*p);
        unlinked.setPresentation(base);
        baseFormat = StyledTextDocument::presentationFormat(unlinked);
    }
    fresh.attributes.setPresentation(p ? base : nullptr);
    fresh.attributes.setLink(a.link());
    if (!p) {
        fresh.format = StyledTextDocument::presentationFormat(fresh.attributes);
        return;
    }
    // The anchor's properties are set in place, so the format equals one built whole.
    fresh.format = baseFormat;
    fresh.format.setAnchor(true);
    fresh.format.setAnchorHref(*a.link());
}

// Main thread only, like the documents it serves. Kept by link: a text with a link every few
// words has one presentation per link, too many to look through for each. a: any attributes,
// of which the presentation and the link count.
PresentationRef interned(const TextAttributes &a)
{
    static QHash<QString, std::vector<PresentationRef>> linked;
    static std::vector<PresentationRef> unlinked;
    static qsizetype count = 0;
    static qsizetype sweepAt = 512;
    const TextPresentation *p = a.presentation();
    const std::optional<QString> link = a.link();
    // Equal links are given by the bucket; the presentations are compared by value.
    const auto same = [p](const PresentationRef &k) {
        const TextPresentation *q = k->attributes.presentation();
        return p == q || (p && q && *p == *q);
    };
    if (!link) {
        if (auto it = std::find_if(unlinked.begin(), unlinked.end(), same); it != unlinked.end())
            return *it;
    } else if (auto it = linked.constFind(*link); it != linked.constEnd()) {
        if (auto k = std::find_if(it->begin(), it->end(), same); k != it->end())
            return *k;
    }
    if (count >= sweepAt) {
        // Palettes and font sizes change: forget what no block holds any more, and look again
        // only when as many have come since, so that a sweep costs little per presentation.
        const auto unused = [](const PresentationRef &k) { return k->ref.loadRelaxed() == 1; };
        std::erase_if(unlinked, unused);
        count = qsizetype(unlinked.size());
        for (auto it = linked.begin(); it != linked.end();) {
            std::erase_if(*it, unused);
            count += qsizetype(it->size());
            it = it->empty() ? linked.erase(it) : std::next(it);
        }
        sweepAt = std::max<qsizetype>(512, 2 * count);
    }
    auto *fresh = new Presentation;
    if (link) {
        makeLinkLook(*fresh, a);
    } else {
        fresh->attributes = presentationOnly(a);
        fresh->format = StyledTextDocument::presentationFormat(fresh->attributes);
    }
    std::vector<PresentationRef> &bucket = link ? linked[*link] : unlinked;
    bucket.emplace_back(fresh);
    ++count;
    return bucket.back();
}

const BlockPresentation *presentationOf(const QTextBlock &block)
{
    return dynamic_cast<const BlockPresentation *>(block.userData());
}

void withPresentationOf(TextAttributes &target, const TextAttributes &source)
{
    target.setPresentation(source.presentation() ? std::make_shared<const TextPresentation>(*source.presentation())
                                                 : nullptr);
    target.setLink(source.link());
}

QString colorKey(const QColor &c)
{
    return c.isValid() ? QString::number(c.rgba64(), 16) : QStringLiteral("-");
}

} // namespace

QTextCharFormat StyledTextDocument::documentFormat(const TextAttributes &a)
{
    QTextCharFormat f;
    if (auto style = a.blockStyle())
        f.setProperty(BlockStyle, *style);
    if (a.bold())
        f.setProperty(Bold, true);
    if (a.italic())
        f.setProperty(Italic, true);
    if (a.inlineCode())
        f.setProperty(InlineCode, true);
    if (auto destination = a.linkDestination())
        f.setProperty(LinkDestination, *destination);
    if (auto source = a.imageSource())
        f.setProperty(ImageSource, *source);
    if (auto alt = a.imageAlt())
        f.setProperty(ImageAlt, *alt);
    if (a.generatedMarker())
        f.setProperty(GeneratedMarker, true);
    return f;
}

QTextCharFormat StyledTextDocument::presentationFormat(const TextAttributes &a)
{
    QTextCharFormat f;
    const TextPresentation *p = a.presentation();
    if (!p && !a.link())
        return f;
    if (p) {
        f.setFontFamilies(QStringList{p->font.family});
        f.setProperty(QTextFormat::FontPixelSize, p->font.pixelSize);
        f.setFontWeight(p->font.weight);
        f.setFontItalic(p->font.italic);
        f.setForeground(p->foreground.isValid() ? QBrush(p->foreground) : QBrush(Qt::NoBrush));
        f.setBackground(p->background.isValid() ? QBrush(p->background) : QBrush(Qt::NoBrush));
        f.setFontUnderline(p->underline);
        f.setFontStrikeOut(p->strikethrough);
    }
    f.setAnchor(a.link().has_value());
    f.setAnchorHref(a.link().value_or(QString()));
    return f;
}

QTextCharFormat StyledTextDocument::charFormat(const TextAttributes &a)
{
    QTextCharFormat f = documentFormat(a);
    f.merge(presentationFormat(a));
    return f;
}

TextAttributes StyledTextDocument::attributes(const QTextCharFormat &f)
{
    TextAttributes a;
    auto text = [&](int property) -> std::optional<QString> {
        if (!f.hasProperty(property))
            return std::nullopt;
        const QVariant v = f.property(property);
        if (v.typeId() != QMetaType::QString)
            return std::nullopt;
        return v.toString();
    };
    if (auto style = text(BlockStyle))
        a.setBlockStyle(*style);
    a.setBold(f.hasProperty(Bold));
    a.setItalic(f.hasProperty(Italic));
    a.setInlineCode(f.hasProperty(InlineCode));
    a.setGeneratedMarker(f.hasProperty(GeneratedMarker));
    a.setLinkDestination(text(LinkDestination));
    a.setImageSource(text(ImageSource));
    a.setImageAlt(text(ImageAlt));
    return a;
}

void StyledTextDocument::setParagraphStyle(QTextBlockFormat &f, const ParagraphStyle &p)
{
    f.setLineHeight(p.lineSpacing, QTextBlockFormat::LineDistanceHeight);
    f.setBottomMargin(p.paragraphSpacing);
    f.setTopMargin(p.paragraphSpacingBefore);
    // A hanging indent (a list item: its marker, a tab, its text): Qt measures tab stops from
    // where the first line starts, so the text starts at the first indent plus the first stop.
    // Wrapped lines start there too, under the text and not short of it.
    qreal headIndent = p.headIndent;
    if (p.firstLineHeadIndent < p.headIndent && !p.tabStops.isEmpty()
        && p.firstLineHeadIndent + p.tabStops.front() != p.headIndent) {
        headIndent = p.firstLineHeadIndent + p.tabStops.front();
        f.setProperty(HangingHeadIndent, p.headIndent);
    } else {
        f.clearProperty(HangingHeadIndent);
    }
    f.setLeftMargin(headIndent);
    f.setTextIndent(p.firstLineHeadIndent - headIndent);
    QList<QTextOption::Tab> tabs;
    for (qreal stop : p.tabStops)
        tabs.append(QTextOption::Tab(stop, QTextOption::LeftTab));
    f.setTabPositions(tabs);
    f.setProperty(DefaultTabInterval, p.defaultTabInterval);
    if (p.tableRow > 0)
        f.setProperty(IncrementalDocumentLayout::TableRowProperty, p.tableRow);
    else
        f.clearProperty(IncrementalDocumentLayout::TableRowProperty);
}

ParagraphStyle StyledTextDocument::paragraphStyle(const QTextBlockFormat &f)
{
    ParagraphStyle p;
    p.lineSpacing = f.lineHeightType() == QTextBlockFormat::LineDistanceHeight ? f.lineHeight() : 0;
    p.paragraphSpacing = f.bottomMargin();
    p.paragraphSpacingBefore = f.topMargin();
    p.headIndent = f.hasProperty(HangingHeadIndent) ? f.doubleProperty(HangingHeadIndent) : f.leftMargin();
    p.firstLineHeadIndent = f.leftMargin() + f.textIndent();
    for (const QTextOption::Tab &tab : f.tabPositions())
        p.tabStops.append(tab.position);
    p.defaultTabInterval = f.doubleProperty(DefaultTabInterval);
    p.tableRow = f.intProperty(IncrementalDocumentLayout::TableRowProperty);
    return p;
}

void StyledTextDocument::setTrailingAttributes(QTextBlockFormat &format, const std::optional<TextAttributes> &attributes,
                                               const std::optional<TextAttributes> &was)
{
    if (was)
        for (const int key : documentFormat(*was).properties().keys())
            format.clearProperty(key);
    if (!attributes)
        return;
    const QMap<int, QVariant> codec = documentFormat(*attributes).properties();
    for (auto it = codec.cbegin(); it != codec.cend(); ++it)
        format.setProperty(it.key(), it.value());
}

void StyledTextDocument::load(QTextDocument *document, const StyledText &text)
{
    const QString &s = text.text();
    const int n = text.length();
    const auto &trailing = text.trailingAttributes();
    auto blockFormatAt = [&](int p) {
        QTextBlockFormat f;
        const TextAttributes *a = p < n ? &text.attributesAt(p) : (trailing ? &*trailing : nullptr);
        if (a && a->presentation())
            setParagraphStyle(f, a->presentation()->paragraph);
        if (p >= n)
            setTrailingAttributes(f, trailing);
        return f;
    };

    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    cursor.setBlockFormat(blockFormatAt(0));
    cursor.setBlockCharFormat(QTextCharFormat());
    text.forEachRun(0, n, [&](int start, int end, const TextAttributes &a) {
        const QTextCharFormat format = documentFormat(a);
        int segment = start;
        for (int i = start; i < end; ++i) {
            if (!isTerminator(s[i]))
                continue;
            // The document copies the characters: no string of their own is needed.
            if (i > segment)
                cursor.insertText(QString::fromRawData(s.constData() + segment, i - segment), format);
            QTextCharFormat separator = format;
            if (s[i] == QChar(paragraphSeparator))
                separator.setProperty(LiteralParagraphSeparator, true);
            cursor.insertBlock(blockFormatAt(i + 1), separator);
            segment = i + 1;
        }
        if (end > segment)
            cursor.insertText(QString::fromRawData(s.constData() + segment, end - segment), format);
    });
    cursor.endEditBlock();
    applyPresentation(document, text, nullptr);
}

StyledText StyledTextDocument::read(const QTextDocument *document)
{
    return readText(document, true);
}

StyledText StyledTextDocument::readText(const QTextDocument *document, bool withPresentation)
{
    return readBlocks(document, withPresentation, document->begin(), document->lastBlock());
}

StyledText StyledTextDocument::readBlocks(const QTextDocument *document, int firstBlock, int lastBlock)
{
    return readBlocks(document, false, document->findBlockByNumber(firstBlock), document->findBlockByNumber(lastBlock));
}

namespace {

using OverlayLooks = QHash<QString, std::shared_ptr<const TextPresentation>>;

// The presentation of an overlay format in a paragraph, one object per distinct look.
std::shared_ptr<const TextPresentation> sharedPresentation(const QTextCharFormat &f, const ParagraphStyle &paragraph,
                                                           OverlayLooks &shared)
{
    TextPresentation p;
    p.font.family = f.fontFamilies().toStringList().value(0);
    p.font.pixelSize = f.intProperty(QTextFormat::FontPixelSize);
    p.font.weight = f.fontWeight();
    p.font.italic = f.fontItalic();
    p.foreground = f.foreground().style() == Qt::NoBrush ? QColor() : f.foreground().color();
    p.background = f.background().style() == Qt::NoBrush ? QColor() : f.background().color();
    p.underline = f.fontUnderline();
    p.strikethrough = f.fontStrikeOut();
    p.paragraph = paragraph;
    QString key = p.font.family + u'\x1f' + QString::number(p.font.pixelSize) + u'\x1f'
        + QString::number(p.font.weight) + QString::number(p.font.italic) + QString::number(p.underline)
        + QString::number(p.strikethrough) + colorKey(p.foreground) + u'\x1f' + colorKey(p.background);
    key += u'\x1f' + QString::number(paragraph.lineSpacing) + u',' + QString::number(paragraph.paragraphSpacing)
        + u',' + QString::number(paragraph.paragraphSpacingBefore) + u','
        + QString::number(paragraph.firstLineHeadIndent) + u',' + QString::number(paragraph.headIndent) + u','
        + QString::number(paragraph.defaultTabInterval) + u',' + QString::number(paragraph.tableRow);
    for (qreal stop : paragraph.tabStops)
        key += u';' + QString::number(stop);
    auto it = shared.constFind(key);
    if (it == shared.constEnd())
        it = shared.insert(key, std::make_shared<const TextPresentation>(p));
    return *it;
}

// Appends the fragment's text to out, cut where the block's overlay formats start and end.
void appendWithOverlays(StyledText &out, const QString &fragmentText, int fragmentStart, const TextAttributes &codec,
                        const QList<QTextLayout::FormatRange> &overlays, qsizetype &overlay,
                        const ParagraphStyle &paragraph, OverlayLooks &shared)
{
    int offset = fragmentStart;
    const int fragmentEnd = offset + int(fragmentText.size());
    while (offset < fragmentEnd) {
        while (overlay < overlays.size() && overlays[overlay].start + overlays[overlay].length <= offset)
            ++overlay;
        int pieceEnd = fragmentEnd;
        TextAttributes a = codec;
        if (overlay < overlays.size() && overlays[overlay].start <= offset) {
            const auto &range = overlays[overlay];
            pieceEnd = std::min(pieceEnd, range.start + range.length);
            a.setPresentation(sharedPresentation(range.format, paragraph, shared));
            if (range.format.isAnchor())
                a.setLink(range.format.anchorHref());
        } else if (overlay < overlays.size()) {
            pieceEnd = std::min(pieceEnd, overlays[overlay].start);
        }
        out.append(QStringView(fragmentText).mid(offset - fragmentStart, pieceEnd - offset), a);
        offset = pieceEnd;
    }
}

} // namespace

StyledText StyledTextDocument::readBlocks(const QTextDocument *document, bool withPresentation, const QTextBlock &first,
                                          const QTextBlock &lastBlock)
{
    StyledText out;
    OverlayLooks shared;

    // A long read meets few distinct formats: each is converted and interned once, by its index
    // in the document's format collection.
    QHash<int, int> idOfFormat;
    auto idOf = [&](int formatIndex, const QTextCharFormat &format) {
        auto it = idOfFormat.constFind(formatIndex);
        if (it == idOfFormat.constEnd())
            it = idOfFormat.insert(formatIndex, out.intern(attributes(format)));
        return *it;
    };
    if (first.isValid() && lastBlock.isValid() && first.blockNumber() > lastBlock.blockNumber())
        return out;
    const QTextBlock end = lastBlock.isValid() ? lastBlock.next() : QTextBlock();
    if (first.isValid())
        out.reserve((end.isValid() ? end.position() : document->characterCount()) - first.position());
    for (QTextBlock block = first; block.isValid() && block != end; block = block.next()) {
        const QList<QTextLayout::FormatRange> overlays =
            withPresentation ? blockFormats(block) : QList<QTextLayout::FormatRange>();
        const ParagraphStyle paragraph = withPresentation ? paragraphStyle(block.blockFormat()) : ParagraphStyle();
        qsizetype overlay = 0;
        // Fragments follow each other: their offsets are counted on rather than looked up.
        int fragmentStart = 0;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QString fragmentText = fragment.text();
            const QTextCharFormat format = fragment.charFormat();
            const int fragmentEnd = fragmentStart + int(fragmentText.size());
            if (overlays.isEmpty()) {
                out.appendWithId(fragmentText, idOf(fragment.charFormatIndex(), format));
                fragmentStart = fragmentEnd;
                continue;
            }
            appendWithOverlays(out, fragmentText, fragmentStart, attributes(format), overlays, overlay, paragraph, shared);
            fragmentStart = fragmentEnd;
        }
        const BlockPresentation *data = withPresentation ? presentationOf(block) : nullptr;
        const QTextBlock next = block.next();
        if (next.isValid()) {
            const QTextCharFormat separatorFormat = next.charFormat();
            const bool literal = separatorFormat.hasProperty(LiteralParagraphSeparator);
            const QStringView separatorText = literal ? QStringView(u"\u2029") : QStringView(u"\n");
            if (data && data->separator()) {
                TextAttributes separator = attributes(separatorFormat);
                withPresentationOf(separator, data->separator()->attributes);
                out.append(separatorText, separator);
            } else {
                out.appendWithId(separatorText, idOf(next.charFormatIndex(), separatorFormat));
            }
        } else if (block.length() == 1) {
            const QTextBlockFormat format = block.blockFormat();
            if (format.hasProperty(BlockStyle)) {
                QTextCharFormat codecProperties;
                for (int property = BlockStyle; property <= GeneratedMarker; ++property)
                    if (format.hasProperty(property))
                        codecProperties.setProperty(property, format.property(property));
                TextAttributes trailing = attributes(codecProperties);
                if (const PresentationRef presentation = data ? data->trailing() : PresentationRef())
                    withPresentationOf(trailing, presentation->attributes);
                out.setTrailingAttributes(trailing);
            }
        }
    }
    return out;
}

namespace {

// The codec's attributes of the empty last block, kept in its block format.
std::optional<TextAttributes> trailingOf(const QTextBlockFormat &format)
{
    if (!format.hasProperty(StyledTextDocument::BlockStyle))
        return std::nullopt;
    QTextCharFormat codecProperties;
    for (int property = StyledTextDocument::BlockStyle; property <= StyledTextDocument::GeneratedMarker; ++property)
        if (format.hasProperty(property))
            codecProperties.setProperty(property, format.property(property));
    return StyledTextDocument::attributes(codecProperties);
}

} // namespace

StyledText StyledTextDocument::readApart(const QTextDocument *document, const QList<QTextFormat> &formatList,
                                         int firstBlock, int lastBlock)
{
    StyledText out;
    const QTextBlock first = document->findBlockByNumber(firstBlock);
    const QTextBlock last = document->findBlockByNumber(lastBlock);
    if (!first.isValid() || !last.isValid() || firstBlock > lastBlock)
        return out;
    out.reserve(last.position() + last.length() - first.position());
    // Each format met is converted once: its id here, and whether it marks a literal U+2029.
    QHash<int, std::pair<int, bool>> formats;
    auto idOf = [&](int index) {
        auto it = formats.constFind(index);
        if (it == formats.constEnd()) {
            const QTextCharFormat format = formatList.value(index).toCharFormat();
            it = formats.insert(index, {out.intern(attributes(format)), format.hasProperty(LiteralParagraphSeparator)});
        }
        return *it;
    };
    const QTextBlock end = last.next();
    for (QTextBlock block = first; block.isValid() && block != end;) {
        const QString text = block.text();
        const QStringView raw(text);
        int at = 0;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int length = fragment.length();
            const int index = fragment.charFormatIndex();
            const auto known = formats.constFind(index);
            const int id = known != formats.constEnd() ? known->first : idOf(index).first;
            out.appendWithId(raw.mid(at, length), id);
            at += length;
        }
        const QTextBlock next = block.next();
        if (next.isValid()) {
            const int index = next.charFormatIndex();
            const auto known = formats.constFind(index);
            const auto [id, literal] = known != formats.constEnd() ? *known : idOf(index);
            out.appendWithId(literal ? QStringView(u"\u2029") : QStringView(u"\n"), id);
        } else if (block.length() == 1) {
            if (const auto trailing = trailingOf(formatList.value(block.blockFormatIndex()).toBlockFormat()))
                out.setTrailingAttributes(trailing);
        }
        block = next;
    }
    return out;
}

namespace {

// Equal attribute sets share one presentation, so that a long document holds a few of them
// rather than one per run.
// Runs of a styled text share their presentations: those without a link are found by the
// presentation they point to, the rest by their attribute set.
class SharedPresentations {
public:
    PresentationRef operator()(const TextAttributes &a)
    {
        const bool linked = a.link().has_value();
        if (!linked && a.presentation()) {
            auto it = m_unlinked.constFind(a.presentation());
            if (it == m_unlinked.constEnd())
                it = m_unlinked.insert(a.presentation(), interned(a));
            return *it;
        }
        auto it = m_presentations.constFind(&a);
        if (it == m_presentations.constEnd())
            it = m_presentations.insert(&a, interned(a));
        return *it;
    }

private:
    QHash<const TextAttributes *, PresentationRef> m_presentations;
    QHash<const TextPresentation *, PresentationRef> m_unlinked;
};

// Gives block the presentation of its stretch [start, end) of text; returns whether its
// formats changed.
bool presentBlock(QTextBlock block, const StyledText &text, int n, const TextAttributes *trailingAttributes,
                  int start, int end, bool inTextLayouts, SharedPresentations &presentationFor, std::vector<Run> &runs,
                  int kept = 0)
{
    runs.clear();
    const BlockPresentation *held = kept > 0 ? presentationOf(block) : nullptr;
    if (held && held->keepsScan())
        held = nullptr; // a long source line's: made again whole
    if (held)
        held->runsBefore(kept, runs);
    const int from = held ? std::min(start + kept, end) : start;
    text.forEachRun(from, end, [&](int s, int e, const TextAttributes &a) {
        if (!a.hasPresentation())
            return;
        PresentationRef look = presentationFor(a);
        // A run cut where the part presented before ends goes on as one.
        if (s == from && held && !runs.empty() && runs.back().start + runs.back().length == s - start
            && runs.back().presentation == look) {
            runs.back().length += e - s;
            return;
        }
        runs.push_back({s - start, e - s, std::move(look)});
    });

    PresentationRef separator, trailing;
    const bool last = !block.next().isValid();
    const int separatorAt = start + block.length() - 1;
    if (!last && separatorAt < n && text.attributesAt(separatorAt).hasPresentation())
        separator = presentationFor(text.attributesAt(separatorAt));
    if (last && trailingAttributes && trailingAttributes->hasPresentation())
        trailing = presentationFor(*trailingAttributes);
    const BlockPresentation *data = presentationOf(block);
    const bool runsChanged = data ? !data->sameRuns(runs) : !runs.empty();
    const bool othersChanged = data ? !samePresentation(data->separator(), separator)
            || !samePresentation(data->trailing(), trailing)
                                    : (separator || trailing);
    if (runsChanged || othersChanged || (data && data->keepsScan())) {
        BlockPresentation *fresh = nullptr;
        if (!runs.empty() || separator || trailing) {
            fresh = newPresentation(runs, separator, trailing);
            if (data && !runsChanged)
                fresh->sameFormatsAs(*data);
        }
        block.setUserData(fresh);
    }
    bool formatsChanged = runsChanged;
    if (inTextLayouts) {
        QTextLayout *layout = block.layout();
        const QList<QTextLayout::FormatRange> ranges = StyledTextDocument::blockFormats(block);
        formatsChanged = layout->formats() != ranges;
        if (formatsChanged)
            layout->setFormats(ranges);
    }
    return formatsChanged;
}

// Paragraph layout lives in block formats, which only an edit can change: it belongs to
// the edit that made it stale instead of becoming an undo step of its own.
void applyBlockFormats(QTextDocument *document, QTextCursor *editCursor,
                       const QList<std::pair<int, QTextBlockFormat>> &blockChanges)
{
    QTextCursor own(document);
    QTextCursor &cursor = editCursor ? *editCursor : own;
    const int keepAnchor = cursor.anchor();
    const int keepPosition = cursor.position();
    if (!editCursor)
        cursor.joinPreviousEditBlock();
    for (const auto &[position, format] : std::as_const(blockChanges)) {
        cursor.setPosition(position);
        cursor.setBlockFormat(format);
    }
    if (!editCursor)
        cursor.endEditBlock();
    cursor.setPosition(keepAnchor);
    cursor.setPosition(keepPosition, QTextCursor::KeepAnchor);
}

} // namespace

void StyledTextDocument::applyPresentation(QTextDocument *document, const StyledText &text,
                                           QTextCursor *editCursor)
{
    applyPresentation(document, text, 0, text.length(), text.trailingAttributes() ? &*text.trailingAttributes() : nullptr,
                      editCursor, document->begin(), document->lastBlock());
}

std::pair<int, int> StyledTextDocument::applyPresentation(QTextDocument *document, const StyledText &text, int from,
                                                          int to, const TextAttributes *trailing,
                                                          QTextCursor *editCursor, const QTextBlock &firstBlock,
                                                          const QTextBlock &lastBlock, bool inserted, int kept)
{
    // text[from, to) holds the blocks [firstBlock, lastBlock]; from is firstBlock's position.
    const int base = firstBlock.position() - from;
    const int n = to;
    int dirtyFrom = INT_MAX;
    int dirtyTo = -1;
    QList<std::pair<int, QTextBlockFormat>> blockChanges;
    SharedPresentations presentationFor;
    // Our own layout draws presentation from the blocks' user data; any other draws it from the
    // blocks' text layouts.
    const bool inTextLayouts =
        !document->findChild<IncrementalDocumentLayout *>(QString(), Qt::FindDirectChildrenOnly);
    std::vector<Run> runs;
    // Blocks follow each other: their positions are counted on rather than looked up (each
    // look-up walks the document's tree).
    const QTextBlock stop = lastBlock.next();
    if (!firstBlock.isValid() || !lastBlock.isValid() || firstBlock.blockNumber() > lastBlock.blockNumber())
        return {dirtyFrom, dirtyTo};
    int position = base + from;
    for (QTextBlock block = firstBlock; block.isValid() && block != stop; block = block.next()) {
        const int length = block.length();
        const int start = position - base;
        const int end = std::min(start + length - 1, n);
        if (presentBlock(block, text, n, trailing, start, end, inTextLayouts, presentationFor, runs,
                         block == firstBlock ? kept : 0)) {
            dirtyFrom = std::min(dirtyFrom, position);
            dirtyTo = std::max(dirtyTo, position + length);
        }

        const bool last = !block.next().isValid();
        const TextAttributes *first = start < n ? &text.attributesAt(start) : last ? trailing : nullptr;
        // Comparing block formats costs more than presenting the block's characters.
        const bool layoutKnown = inserted && block != firstBlock && block != lastBlock;
        if (first && first->presentation() && !layoutKnown) {
            QTextBlockFormat wanted = block.blockFormat();
            setParagraphStyle(wanted, first->presentation()->paragraph);
            if (wanted != block.blockFormat())
                blockChanges.append({position, wanted});
        }
        position += length;
    }
    if (!blockChanges.isEmpty())
        applyBlockFormats(document, editCursor, blockChanges);
    // Inside an edit, markContentsDirty would drop the edit's pending contentsChange; the edit
    // lays out what it touched by itself.
    if (dirtyTo >= 0 && !editCursor)
        document->markContentsDirty(dirtyFrom, std::min(dirtyTo, document->characterCount()) - dirtyFrom);
    return {dirtyFrom, dirtyTo};
}

QList<QTextLayout::FormatRange> StyledTextDocument::blockFormats(const QTextBlock &block)
{
    const BlockPresentation *data = presentationOf(block);
    return data ? data->layoutFormats() : QList<QTextLayout::FormatRange>();
}

std::pair<int, int> StyledTextDocument::present(QTextDocument *document, const StyledText &text,
                                                QTextCursor *editCursor, int firstBlock, int lastBlock)
{
    const QTextBlock first = document->findBlockByNumber(firstBlock);
    const QTextBlock last = document->findBlockByNumber(lastBlock);
    if (!first.isValid() || !last.isValid())
        return {INT_MAX, -1};
    return applyPresentation(document, text, 0, text.length(),
                             text.trailingAttributes() ? &*text.trailingAttributes() : nullptr, editCursor, first, last);
}

std::pair<int, int> StyledTextDocument::present(QTextDocument *document, const StyledText &text, int from, int to,
                                                bool withTrailing, QTextCursor *editCursor, int firstBlock,
                                                int lastBlock, bool inserted, int kept)
{
    const QTextBlock first = document->findBlockByNumber(firstBlock);
    const QTextBlock last = document->findBlockByNumber(lastBlock);
    if (!first.isValid() || !last.isValid())
        return {INT_MAX, -1};
    const TextAttributes *trailing = withTrailing && text.trailingAttributes() ? &*text.trailingAttributes() : nullptr;
    return applyPresentation(document, text, from, std::min(to, text.length()), trailing, editCursor, first, last,
                             inserted, kept);
}

std::pair<int, int> StyledTextDocument::restyledBlocks(const QTextDocument *document, int firstBlock, int lastBlock)
{
    QTextBlock first = document->findBlockByNumber(firstBlock);
    QTextBlock last = document->findBlockByNumber(lastBlock);
    if (!first.isValid() || !last.isValid())
        return {0, -1};
    // Source lines are shown by what the lines around them make of them (a heading's underline,
    // a fence): the run of source lines around the change is styled again, up to a bound.
    constexpr int sourceContext = 200;
    auto isSource = [&](const QTextBlock &block) {
        return block.isValid() && attributesAt(document, block.position()).blockStyle() == MarkdownSourceMap::sourceStyle;
    };
    int before = 0;
    int after = 0;
    for (; before < sourceContext && isSource(first) && isSource(first.previous()); ++before)
        first = first.previous();
    for (; after < sourceContext && isSource(last) && isSource(last.next()); ++after)
        last = last.next();
    return {firstBlock - before, lastBlock + after};
}

namespace {

// From this length on, a source line that stands alone keeps its scan and is restyled around
// each edit only.
constexpr int longSourceLine = 2048;

// The spans of [from, oldTo) give way to the window's (which cover [from, newTo)); those after
// move along, and neighbours with the same look join.
void spliceSpans(std::vector<LongLinePresentation::Span> &spans, std::vector<LongLinePresentation::Span> window,
                 const SourceLineLook &look)
{
    using Span = LongLinePresentation::Span;
    const int delta = look.newTo - look.oldTo;
    const auto endsAfter = [](int position) {
        return [position](const Span &span) { return span.start + span.length > position; };
    };
    const size_t i0 = size_t(std::find_if(spans.begin(), spans.end(), endsAfter(look.from)) - spans.begin());
    size_t i1 = size_t(std::find_if(spans.begin() + qsizetype(i0), spans.end(), endsAfter(look.oldTo)) - spans.begin());
    std::vector<Span> middle;
    if (i0 < spans.size() && spans[i0].start < look.from)
        middle.push_back({spans[i0].start, look.from - spans[i0].start, spans[i0].look});
    for (const Span &span : window) {
        if (!middle.empty() && middle.back().look == span.look)
            middle.back().length += span.length;
        else
            middle.push_back(span);
    }
    if (i1 < spans.size() && spans[i1].start < look.oldTo) {
        const Span &cut = spans[i1];
        const Span rest{look.newTo, cut.start + cut.length - look.oldTo, cut.look};
        if (!middle.empty() && middle.back().look == rest.look)
            middle.back().length += rest.length;
        else
            middle.push_back(rest);
        ++i1;
    }
    for (size_t i = i1; i < spans.size(); ++i)
        spans[i].start += delta;
    spans.erase(spans.begin() + qsizetype(i0), spans.begin() + qsizetype(i1));
    spans.insert(spans.begin() + qsizetype(i0), middle.begin(), middle.end());
    // The seams with the spans around.
    const size_t middleEnd = i0 + middle.size();
    if (middleEnd < spans.size() && middleEnd > 0 && spans[middleEnd - 1].look == spans[middleEnd].look) {
        spans[middleEnd - 1].length += spans[middleEnd].length;
        spans.erase(spans.begin() + qsizetype(middleEnd));
    }
    if (i0 > 0 && i0 < spans.size() && spans[i0 - 1].look == spans[i0].look) {
        spans[i0 - 1].length += spans[i0].length;
        spans.erase(spans.begin() + qsizetype(i0));
    }
}

// Restyles block, a long source line that stands alone, from text (its styled text and the
// separator after it); false when it is no such line (restyleRead then styles it as any).
bool restyleLongSourceLine(QTextDocument *document, const MarkdownRichTextCodec &codec, const StyledText &text,
                           QTextBlock block)
{
    const int n = block.length() - 1;
    if (n < longSourceLine || text.length() < n || text.trailingAttributes())
        return false;
    int runEnd = 0;
    const TextAttributes &codecAttributes = text.attributesAt(0, nullptr, &runEnd);
    if (runEnd < n || codecAttributes.blockStyle() != MarkdownSourceMap::sourceStyle)
        return false;
    auto *old = dynamic_cast<LongLinePresentation *>(block.userData());
    std::shared_ptr<SourceLineScan> scan = old ? old->scan : nullptr;
    SourceLineLook look;
    if (!codec.styleSourceLine(QStringView(text.text()).left(n), scan, look))
        return false;

    const bool inTextLayouts =
        !document->findChild<IncrementalDocumentLayout *>(QString(), Qt::FindDirectChildrenOnly);
    const bool last = !block.next().isValid();
    PresentationRef separator;
    if (!last && n < text.length()) {
        TextAttributes feed;
        feed.setPresentation(look.lineFeed);
        feed.setLink(text.attributesAt(n).linkDestination());
        separator = interned(feed);
    }
    const bool unchanged = !look.whole && look.from == look.oldTo && look.from == look.newTo && old
        && samePresentation(old->separator(), separator);
    if (!unchanged) {
        auto *fresh = new LongLinePresentation(separator);
        fresh->scan = scan;
        if (!look.whole && old) {
            fresh->looks = std::move(old->looks);
            fresh->spans = std::move(old->spans);
        }
        std::vector<PresentationRef> &looks = fresh->looks;
        const auto lookOf = [&](const std::shared_ptr<const TextPresentation> &presentation) {
            TextAttributes a;
            a.setPresentation(presentation);
            a.setLink(codecAttributes.linkDestination());
            const PresentationRef ref = interned(a);
            for (size_t i = 0; i < looks.size(); ++i)
                if (looks[i] == ref)
                    return int(i);
            looks.push_back(ref);
            return int(looks.size() - 1);
        };
        using Span = LongLinePresentation::Span;
        std::vector<Span> window;
        QHash<const TextPresentation *, int> lookIndex;
        int start = look.from;
        for (const auto &[end, presentation] : look.runs) {
            auto it = lookIndex.constFind(presentation.get());
            if (it == lookIndex.constEnd())
                it = lookIndex.insert(presentation.get(), lookOf(presentation));
            if (!window.empty() && window.back().look == *it)
                window.back().length += end - start;
            else
                window.push_back({start, end - start, *it});
            start = end;
        }
        if (look.whole)
            fresh->spans = std::move(window);
        else
            spliceSpans(fresh->spans, std::move(window), look);
        block.setUserData(fresh);
        if (inTextLayouts)
            block.layout()->setFormats(StyledTextDocument::blockFormats(block));
        else
            document->markContentsDirty(block.position(), std::min(block.length(), document->characterCount() - block.position()));
    }
    // Paragraph layout, as applyPresentation sets it.
    const auto *data = static_cast<const LongLinePresentation *>(block.userData());
    if (!data->spans.empty()) {
        QTextBlockFormat wanted = block.blockFormat();
        StyledTextDocument::setParagraphStyle(wanted,
                                              data->looks[size_t(data->spans.front().look)]->attributes.presentation()->paragraph);
        if (wanted != block.blockFormat())
            applyBlockFormats(document, nullptr, {{block.position(), wanted}});
    }
    return true;
}

} // namespace

void StyledTextDocument::restyleRead(QTextDocument *document, const MarkdownRichTextCodec &codec, StyledText text,
                                     int firstBlock, int lastBlock)
{
    const QTextBlock first = document->findBlockByNumber(firstBlock);
    const QTextBlock last = document->findBlockByNumber(lastBlock);
    if (!first.isValid() || !last.isValid())
        return;
    if (firstBlock == lastBlock && restyleLongSourceLine(document, codec, text, first))
        return;
    codec.applyStyles(text);
    applyPresentation(document, text, 0, text.length(), text.trailingAttributes() ? &*text.trailingAttributes() : nullptr,
                      nullptr, first, last);
}

void StyledTextDocument::restyleBlocks(QTextDocument *document, const MarkdownRichTextCodec &codec, int firstBlock,
                                       int lastBlock)
{
    const auto [first, last] = restyledBlocks(document, firstBlock, lastBlock);
    if (first > last)
        return;
    restyleRead(document, codec, readBlocks(document, first, last), first, last);
}

void StyledTextDocument::restyle(QTextDocument *document, const MarkdownRichTextCodec &codec)
{
    StyledText text = readText(document, false);
    codec.applyStyles(text);
    applyPresentation(document, text, nullptr);
}

void StyledTextDocument::updateParagraphLayout(QTextCursor &cursor, const MarkdownRichTextCodec &codec)
{
    QTextDocument *document = cursor.document();
    StyledText text = readText(document, false);
    codec.applyStyles(text);
    applyPresentation(document, text, &cursor);
}

bool StyledTextDocument::followTyping(const QTextBlock &block, int offset, int removed, int added)
{
    auto *data = dynamic_cast<BlockPresentation *>(block.userData());
    if (!data)
        return !block.userData();
    if (data->keepsScan())
        return false;
    if (!data->followTyping(offset, removed, added))
        return false;
    // Another layout than ours draws the presentation from the block's text layout.
    if (!block.document()->findChild<IncrementalDocumentLayout *>(QString(), Qt::FindDirectChildrenOnly))
        block.layout()->setFormats(data->layoutFormats());
    return true;
}

TextAttributes StyledTextDocument::attributesAt(const QTextDocument *document, int position)
{
    const QTextBlock block = document->findBlock(position);
    if (!block.isValid())
        return {};
    if (position == block.position() + block.length() - 1)
        return block.next().isValid() ? attributes(block.next().charFormat()) : TextAttributes();
    // Fragments follow each other: their offsets are counted on, as asking each for its
    // position walks the document's tree (milliseconds at every key in a long paragraph).
    int end = block.position();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        end += fragment.length();
        if (position < end)
            return position >= fragment.position() ? attributes(fragment.charFormat()) : TextAttributes();
    }
    return {};
}

QTextCharFormat StyledTextDocument::typingFormat(const MarkdownRichTextCodec &codec, const QTextCharFormat &format)
{
    return charFormat(codec.typingAttributes(attributes(format)));
}

bool StyledTextDocument::toggleTask(const MarkdownRichTextCodec &codec, QTextDocument *document, int position)
{
    const StyledText before = readText(document, false);
    StyledText after = before;
    if (!codec.toggleTask(position, after))
        return false;
    // The box is the one character that changed; its paragraph takes the new block style.
    int box = 0;
    while (box < before.length() && before.text()[box] == after.text()[box])
        ++box;
    const QString newStyle = *after.attributesAt(box).blockStyle();
    const auto paragraph = MarkdownSyntax::paragraphAt(before.text(), box);

    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(paragraph.start);
    cursor.setPosition(std::min(paragraph.end, document->characterCount() - 1), QTextCursor::KeepAnchor);
    QTextCharFormat style;
    style.setProperty(BlockStyle, newStyle);
    cursor.mergeCharFormat(style);
    cursor.setPosition(box);
    cursor.setPosition(box + 1, QTextCursor::KeepAnchor);
    cursor.insertText(QString(after.text()[box]), documentFormat(after.attributesAt(box).codecOnly()));
    updateParagraphLayout(cursor, codec);
    cursor.endEditBlock();
    return true;
}

QString StyledTextDocument::serializeMarkdown(const MarkdownRichTextCodec &codec, const QTextDocument *document)
{
    return codec.serializeMarkdown(readText(document, false));
}

QString StyledTextDocument::inlineMarkdown(const MarkdownRichTextCodec &codec, const QTextDocument *document,
                                           int start, int length)
{
    return codec.inlineMarkdown(readText(document, false), start, length);
}

void StyledTextDocument::insert(QTextCursor &cursor, const StyledText &text, int from, int to, bool withLayout)
{
    const QString &s = text.text();
    // A long insert meets few distinct attribute sets and paragraph styles: each format is built
    // once and the same object passed on, so that the document's format collection finds it by
    // its cached hash.
    QHash<const TextPresentation *, QTextBlockFormat> blockFormats;
    auto blockFormatAt = [&](int p) {
        const TextAttributes *a = p < text.length() ? &text.attributesAt(p)
            : text.trailingAttributes()                 ? &*text.trailingAttributes()
                                                        : nullptr;
        const TextPresentation *presentation = withLayout && a ? a->presentation() : nullptr;
        auto it = blockFormats.constFind(presentation);
        if (it == blockFormats.constEnd()) {
            QTextBlockFormat format;
            if (presentation)
                setParagraphStyle(format, presentation->paragraph);
            it = blockFormats.insert(presentation, format);
        }
        return *it;
    };
    struct Formats {
        QTextCharFormat text;
        QTextCharFormat literalSeparator;
    };
    QHash<const TextAttributes *, Formats> charFormats;
    // Line feeds inside inserted text become block breaks with the cursor's block format and
    // the text's format, as insertBlock would make them: a stretch of blocks that keep the
    // format goes in with one call.
    QTextBlockFormat current = cursor.blockFormat();
    const auto insertRun = [&](int start, int end, const TextAttributes &a) {
        // A text with a link every few words has a format per link: the literal separator's,
        // rarely used, is made when one comes.
        auto known = charFormats.find(&a);
        if (known == charFormats.end())
            known = charFormats.insert(&a, Formats{documentFormat(a), {}});
        const QTextCharFormat &format = known->text;
        int segment = start;
        for (int i = start; i < end; ++i) {
            if (s[i] != u'\n' && s[i] != QChar(0x2029))
                continue;
            const QTextBlockFormat next = blockFormatAt(i + 1);
            // Qt would join a CR before it into one break.
            if (s[i] == u'\n' && !(i > segment && s[i - 1] == u'\r') && next == current)
                continue;
            // The document copies the characters: no string of their own is needed.
            if (i > segment)
                cursor.insertText(QString::fromRawData(s.constData() + segment, i - segment), format);
            if (s[i] == QChar(0x2029) && !known->literalSeparator.hasProperty(LiteralParagraphSeparator)) {
                known->literalSeparator = format;
                known->literalSeparator.setProperty(LiteralParagraphSeparator, true);
            }
            cursor.insertBlock(next, s[i] == QChar(0x2029) ? known->literalSeparator : format);
            current = next;
            segment = i + 1;
        }
        if (end > segment)
            cursor.insertText(QString::fromRawData(s.constData() + segment, end - segment), format);
    };
    // Runs that differ in presentation alone have the same document format: they go in as one,
    // as the document would join them anyway. Each insert costs the same whatever its length.
    const TextAttributes *run = nullptr;
    int runStart = from;
    int runEnd = from;
    text.forEachRun(from, to, [&](int start, int end, const TextAttributes &a) {
        if (run && (run == &a || run->sameCodecAttributes(a))) {
            runEnd = end;
            return;
        }
        if (run)
            insertRun(runStart, runEnd, *run);
        run = &a;
        runStart = start;
        runEnd = end;
    });
    if (run)
        insertRun(runStart, runEnd, *run);
}
