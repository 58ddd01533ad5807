#include "FormattedDocumentBridge.h"

#include "IncrementalDocumentLayout.h"
#include "StyledTextDocument.h"

#include "Foundation/LineEndingCounts.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QPointer>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <climits>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace MarkdownSourceMap;

namespace {

constexpr int firstSliceBlocks = 120; // blocks filled in the first event-loop turn while loading
constexpr qint64 sliceBudgetNs = 12'000'000; // the aim for one turn; later slices adapt to it
constexpr int firstScreenChars = 16 * 1024; // a long document shows this much first
// An outside change whose re-parse reaches the end over more than this is parsed off the main
// thread: about a millisecond per kilobyte, parsing and filling.
constexpr qsizetype asyncTailChars = 8 * 1024;

// A region's segments, the last one stretched over what follows it, so that they span length.
std::vector<MarkdownRun> spanning(std::vector<MarkdownRun> segments, int length)
{
    if (segments.empty())
        return segments;
    int sum = 0;
    for (const MarkdownRun &segment : segments)
        sum += segment.length;
    segments.back().length += length - sum;
    return segments;
}

// Trims the common prefix and suffix of before and after.
FormattedDocumentBridge::MarkdownEdit difference(QStringView before, QStringView after, int base)
{
    const qsizetype common = std::min(before.size(), after.size());
    qsizetype prefix = 0;
    while (prefix < common && before[prefix] == after[prefix])
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < common - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    return {base + int(prefix), int(before.size() - prefix - suffix),
            after.mid(prefix, after.size() - prefix - suffix).toString()};
}

// What follows a chunk's Markdown (text): the separator before the next chunk, or after the
// last the final line ending, unless it ends in one already (an open fence's blank lines).
QString joint(const FormattedDocumentBridge::FileForm &form, const Chunk &chunk, const Chunk *next, QStringView text)
{
    if (next)
        return form.apply(separator(chunk, *next));
    const bool ended = !text.isEmpty() && (text.back() == u'\n' || text.back() == u'\r');
    return form.finalEnding && !ended ? form.ending : QString();
}

// Offsets where the lines of text[0, length) start, plus length + 1 (one past the last line).
std::vector<int> lineStarts(const QString &text, int length)
{
    std::vector<int> starts{0};
    for (int i = 0; i < length; ++i)
        if (text[i] == u'\n' || text[i] == QChar(0x2029))
            starts.push_back(i + 1);
    starts.push_back(length + 1);
    return starts;
}

QTextCharFormat separatorFormat(const StyledText &text, int at)
{
    QTextCharFormat format = StyledTextDocument::documentFormat(text.attributesAt(at));
    if (text.text()[at] == QChar(0x2029))
        format.setProperty(StyledTextDocument::LiteralParagraphSeparator, true);
    return format;
}

// Line a of x and line b of y hold the same text and codec attributes, the separator after
// each included (the last line of either has none).
bool sameLine(const StyledText &x, const std::vector<int> &xLines, int a, const StyledText &y,
              const std::vector<int> &yLines, int b)
{
    const int xFrom = xLines[size_t(a)], yFrom = yLines[size_t(b)];
    const int xEnd = std::min(xLines[size_t(a) + 1], x.length());
    const int yEnd = std::min(yLines[size_t(b) + 1], y.length());
    const bool xLast = size_t(a) + 2 == xLines.size(), yLast = size_t(b) + 2 == yLines.size();
    const int xTo = xLast ? xLines[size_t(a) + 1] - 1 : xEnd;
    const int yTo = yLast ? yLines[size_t(b) + 1] - 1 : yEnd;
    if (xTo - xFrom != yTo - yFrom || QStringView(x.text()).mid(xFrom, xTo - xFrom) != QStringView(y.text()).mid(yFrom, yTo - yFrom))
        return false;
    for (int i = 0; i < xTo - xFrom;) {
        int xRunEnd = 0, yRunEnd = 0;
        const TextAttributes &xa = x.attributesAt(xFrom + i, nullptr, &xRunEnd);
        const TextAttributes &ya = y.attributesAt(yFrom + i, nullptr, &yRunEnd);
        if (StyledTextDocument::documentFormat(xa) != StyledTextDocument::documentFormat(ya))
            return false;
        i = std::min(xRunEnd - xFrom, yRunEnd - yFrom);
    }
    return true;
}

// Inserts text[from, to) at cursor: runs as character formats, separators as block breaks.
// withLayout: text is styled, and each new block takes its paragraph layout at once.
void insertStyled(QTextCursor &cursor, const StyledText &text, int from, int to, bool withLayout = false)
{
    const QString &s = text.text();
    auto blockFormatAt = [&](int p) {
        QTextBlockFormat format;
        const TextAttributes *a = p < text.length() ? &text.attributesAt(p)
            : text.trailingAttributes()                 ? &*text.trailingAttributes()
                                                        : nullptr;
        if (withLayout && a && a->presentation())
            StyledTextDocument::setParagraphStyle(format, a->presentation()->paragraph);
        return format;
    };
    text.forEachRun(from, to, [&](int start, int end, const TextAttributes &a) {
        const QTextCharFormat format = StyledTextDocument::documentFormat(a);
        int segment = start;
        for (int i = start; i < end; ++i) {
            if (s[i] != u'\n' && s[i] != QChar(0x2029))
                continue;
            if (i > segment)
                cursor.insertText(s.mid(segment, i - segment), format);
            QTextCharFormat separator = format;
            if (s[i] == QChar(0x2029))
                separator.setProperty(StyledTextDocument::LiteralParagraphSeparator, true);
            cursor.insertBlock(blockFormatAt(i + 1), separator);
            segment = i + 1;
        }
        if (end > segment)
            cursor.insertText(s.mid(segment, end - segment), format);
    });
}

// Where the labels of the definitions that an outside edit adds, removes or changes may be
// used, as a range of the old text: the parts there show and write differently now. Empty when
// the edit touches no definition. A use starts with "[" and the label's first word, in any case.
std::optional<std::pair<int, int>> definitionUsers(const TextRope &old, const TextRope &nowText, int position,
                                                   int removed, int added)
{
    const int lineStart = position == 0 ? 0 : int(old.lastIndexOf(u'\n', position - 1)) + 1;
    const qsizetype end = old.indexOf(u'\n', position + removed);
    const int lineEnd = end < 0 ? int(old.size()) : int(end);
    const QString before = old.mid(lineStart, lineEnd - lineStart);
    const QString after = nowText.mid(lineStart, lineEnd - lineStart + added - removed);
    if (!mayHoldDefinition(before) && !mayHoldDefinition(after))
        return std::nullopt;
    // Every line shaped as a definition: whether it is one depends on lines outside the edit.
    const DefinitionMap gone = definitionMap(before.split(u'\n'));
    const DefinitionMap come = definitionMap(after.split(u'\n'));
    if (gone == come)
        return std::nullopt;
    const QString &now = nowText.toString(); // rare: an edit of a definition
    const auto toOld = [&](qsizetype p) {
        return p < position ? int(p) : p >= position + added ? int(p) - added + removed : position;
    };
    std::optional<std::pair<int, int>> range;
    for (const DefinitionMap &labels : {gone, come}) {
        for (auto it = labels.cbegin(); it != labels.cend(); ++it) {
            const QString word = u'[' + it.key().section(u' ', 0, 0);
            const qsizetype first = now.indexOf(word, 0, Qt::CaseInsensitive);
            if (first < 0)
                continue;
            const qsizetype last = now.lastIndexOf(word, -1, Qt::CaseInsensitive);
            range = std::pair{std::min(range ? range->first : INT_MAX, toOld(first)),
                              std::max(range ? range->second : 0, toOld(last))};
        }
    }
    return range;
}

// A guard that sets a flag for its lifetime.
struct Busy {
    bool &flag;
    bool was;
    explicit Busy(bool &f)
        : flag(f)
        , was(f)
    {
        flag = true;
    }
    ~Busy() { flag = was; }
};

} // namespace

// What a load works out before the document is filled: safe to build on any thread.
struct FormattedDocumentBridge::Loaded {
    QString markdown;
    MarkdownFileForm form;
    StyledText styled; // styled (presentation included)
    std::vector<Run> chunks;
    QString normal; // shares markdown's buffer when equal to it
    std::vector<NormalPatch> normalPatches; // normal as changes of markdown, when it is empty
    bool normalised = false;
    std::vector<Run> segments;
    // Of a whole document only, made on the worker so that adopting them costs nothing.
    RunIndex chunkIndex;
    RunIndex segmentIndex;
    QHash<QString, int> definitions;
    DefinitionMap definitionMap;
};

// A parse on a thread of its own. The main thread is told when it ends (see whenReady) and never
// waits for it; the thread is joined where the last copy goes (see retire).
struct FormattedDocumentBridge::Parse {
    QFuture<std::shared_ptr<Loaded>> future;
    std::shared_future<void> thread;
    bool valid() const { return thread.valid(); }
    bool ready() const { return valid() && future.isFinished(); }
    std::shared_ptr<Loaded> get() const { return future.result(); }
    static Parse start(std::function<std::shared_ptr<Loaded>()> work)
    {
        QPromise<std::shared_ptr<Loaded>> promise;
        Parse parse;
        parse.future = promise.future();
        parse.thread = std::async(std::launch::async, [promise = std::move(promise), work = std::move(work)]() mutable {
                           promise.start();
                           promise.addResult(work());
                           promise.finish();
                       }).share();
        return parse;
    }
};

struct FormattedDocumentBridge::AsyncLoad {
    QObject context; // queued work dies with it
    Parse result;
    Parse firstScreen; // the start of a long document
    std::shared_ptr<Loaded> loaded; // what the document is being filled from
    bool showingStart = false;      // loaded is the first screen's
    bool firstShown = false;
    std::function<void()> firstScreenReady;
    std::function<void()> done;
    quint64 codecGeneration = 0; // of the codec the parse styles with
    int nextParagraphStart = 0; // into loaded->styled
    int sliceBlocks = firstSliceBlocks;
    bool started = false;
    // A parse that waits for the one it replaced, so that fast typing keeps one parse going, not
    // one per key: it starts once previous is ready.
    std::function<std::shared_ptr<Loaded>()> parse;
    Parse previous;
    // Only the newest watch of the parses calls back (poll may watch two at once).
    quint64 watches = 0;
    // An outside change parsed again from a block to the end (see reloadRange): the blocks from
    // firstBlock on are replaced, those before it kept with what the bridge held for them.
    struct Tail {
        TextRope markdown;    // the whole new text
        int regionStart = 0;  // where its parsed end starts
        int firstBlock = 0;   // the block it starts at
        size_t firstRun = 0;  // the run of map that starts there
        RunIndex map;         // the text map held before (the chunks while normalised)
        RunIndex chunks;      // and the rest of it
        TextRope normal;
        QString text;
        bool normalised = true;
        // The definition lines held before, and the end they were held for: the worker works
        // out the new ones, so that a key typed meanwhile does not scan the end twice.
        QHash<QString, int> definitionLines;
        QString oldRegion;
    };
    std::optional<Tail> tail;
};

FormattedDocumentBridge::FormattedDocumentBridge(QTextDocument *document, const MarkdownRichTextCodec *codec)
    : m_document(document)
    , m_codec(codec)
{
    m_blockCount = document->blockCount();
}

FormattedDocumentBridge::~FormattedDocumentBridge()
{
    if (m_async)
        holdLayout(false);
    retire(std::move(m_async));
}

// The layout of what is filled waits until the fill is done: the editor takes keys only then, and
// the fill would share each turn of the event loop with layout of blocks that are not shown.
void FormattedDocumentBridge::holdLayout(bool held)
{
    // Not documentLayout(), which would give a bare document a layout of Qt's.
    if (auto *layout = m_document->findChild<IncrementalDocumentLayout *>(QString(), Qt::FindDirectChildrenOnly))
        layout->holdIdleLayout(held);
}

void FormattedDocumentBridge::setCodec(const MarkdownRichTextCodec *codec)
{
    m_codec = codec;
    ++m_codecGeneration;
    if (m_async) {
        // What is still to be filled was styled with the old codec: it is parsed again.
        if (m_async->tail) {
            auto async = std::make_shared<AsyncLoad>();
            async->tail = m_async->tail;
            async->done = m_async->done;
            loadTail(std::move(async));
        } else {
            const QString text = markdown();
            loadAsync(text, m_async->firstScreenReady, m_async->done);
        }
    }
    restyle();
}

// Holds a whole document's normal form as the places where it differs from the loaded text,
// when they are few. Both are cut where a part of the text and a chunk end on the same block;
// each piece of the normal form is then the piece of the text between the same cuts, changed
// at most once in its middle.
void FormattedDocumentBridge::deferNormal(Loaded &loaded)
{
    std::vector<NormalPatch> patches;
    qsizetype held = 0;
    int textAt = 0, normalAt = 0;         // the last cut
    int textEnd = 0, normalEnd = 0;       // of the runs walked so far
    int textBlocks = 0, normalBlocks = 0; // the same in blocks
    size_t s = 0, c = 0;
    const auto cut = [&](int textTo, int normalTo) {
        const QStringView before = QStringView(loaded.markdown).mid(textAt, textTo - textAt);
        const QStringView after = QStringView(loaded.normal).mid(normalAt, normalTo - normalAt);
        if (before != after) {
            MarkdownEdit edit = difference(before, after, textAt);
            held += edit.inserted.size();
            patches.push_back({edit.position, edit.removed, std::move(edit.inserted)});
        }
        textAt = textTo;
        normalAt = normalTo;
    };
    while (s < loaded.segments.size() || c < loaded.chunks.size()) {
        if (c == loaded.chunks.size() || (s < loaded.segments.size() && textBlocks <= normalBlocks)) {
            textEnd += loaded.segments[s].length;
            textBlocks += loaded.segments[s++].blocks;
        } else {
            normalEnd += loaded.chunks[c].length;
            normalBlocks += loaded.chunks[c++].blocks;
        }
        if (textBlocks == normalBlocks && textEnd <= loaded.markdown.size() && normalEnd <= loaded.normal.size())
            cut(textEnd, normalEnd);
        if (held > loaded.normal.size() / 4)
            return; // not worth it: keep the normal form whole
    }
    cut(int(loaded.markdown.size()), int(loaded.normal.size()));
    if (held > loaded.normal.size() / 4)
        return;
    patches.shrink_to_fit();
    loaded.normalPatches = std::move(patches);
    loaded.normal = QString();
}

MarkdownFileForm MarkdownFileForm::of(QStringView markdown)
{
    MarkdownFileForm form;
    // U+2029 is text to the codec: such a file writes LF.
    const LineEndingCounts::Ending usual = LineEndingCounts::of(markdown).usual();
    if (usual == LineEndingCounts::Ending::crlf || usual == LineEndingCounts::Ending::cr)
        form.ending = LineEndingCounts::text(usual);
    form.finalEnding = !markdown.isEmpty() && (markdown.back() == u'\n' || markdown.back() == u'\r');
    return form;
}

QString MarkdownFileForm::apply(const QString &markdown) const
{
    if (ending == QLatin1String("\n") || !markdown.contains(u'\n'))
        return markdown;
    QString out = markdown;
    out.replace(u'\n', ending);
    return out;
}

std::shared_ptr<FormattedDocumentBridge::Loaded> FormattedDocumentBridge::prepare(const QString &markdown,
                                                                                  const MarkdownRichTextCodec &codec,
                                                                                  const std::optional<FileForm> &form,
                                                                                  const QString &definitionsFrom,
                                                                                  const DefinitionMap *definitions)
{
    auto loaded = std::make_shared<Loaded>();
    loaded->markdown = markdown;
    loaded->form = form ? *form : FileForm::of(markdown);
    std::vector<int> blocks;
    const QList<Part> parts = split(markdown, codec, &loaded->styled, &blocks, definitionsFrom, definitions);
    // The map of the loaded text: each part with the blank lines after it (and the first with
    // those before it) and its blocks.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const int from = i == 0 ? 0 : parts[i].start;
        const int to = i + 1 < parts.size() ? parts[i + 1].start : int(markdown.size());
        loaded->segments.push_back({to - from, blocks[size_t(i)], {}});
    }
    {
        const std::vector<Paragraph> paras = paragraphs(loaded->styled);
        std::vector<Chunk> chunks;
        chunk(loaded->styled, paras, 0, paras.size(), chunks);
        size_t first = 0;
        for (size_t c = 0; c < chunks.size(); ++c) {
            Chunk &ch = chunks[c];
            if (c > 0)
                loaded->normal += loaded->form.apply(separator(chunks[c - 1], ch));
            const QString text = loaded->form.apply(chunkMarkdown(codec, loaded->styled, paras, first, ch));
            ch.length = int(text.size());
            loaded->normal += text;
            first += size_t(ch.paragraphs);
        }
        QString final;
        if (!chunks.empty())
            final = joint(loaded->form, chunks.back(), nullptr, loaded->normal);
        loaded->normal += final;
        loaded->chunks.reserve(chunks.size());
        for (size_t c = 0; c < chunks.size(); ++c)
            loaded->chunks.push_back(
                {chunks[c].length
                     + int(c + 1 < chunks.size() ? joint(loaded->form, chunks[c], &chunks[c + 1], {}).size() : final.size()),
                 chunks[c].blocks, chunks[c]});
    }
    loaded->normalised = loaded->normal == markdown;
    if (loaded->normalised)
        loaded->normal = markdown; // one buffer
    else if (definitionsFrom.isNull() && !definitions)
        deferNormal(*loaded);
    if (definitionsFrom.isNull() && !definitions) {
        loaded->chunkIndex.assign(loaded->chunks);
        if (!loaded->normalised)
            loaded->segmentIndex.assign(loaded->segments);
        for (const QString &line : definitionLines(markdown))
            ++loaded->definitions[line];
        QStringList lines = loaded->definitions.keys();
        lines.sort(); // as definitions() orders them
        loaded->definitionMap = definitionMap(lines);
    }
    codec.applyStyles(loaded->styled);
    return loaded;
}

void FormattedDocumentBridge::adopt(const std::shared_ptr<Loaded> &loaded)
{
    m_form = loaded->form;
    m_normalised = loaded->normalised;
    m_normal = loaded->normal;
    m_normalPatches = std::move(loaded->normalPatches); // nothing reads them there after this
    m_text = m_normalised ? QString() : loaded->markdown;
    m_chunks = loaded->chunkIndex; // the buckets are shared, and copied only where written
    m_segments = loaded->segmentIndex;
    m_definitionLines = loaded->definitions;
    m_definitions = loaded->definitionMap;
    m_definitionsMapped = true;
}

qsizetype FormattedDocumentBridge::normalSize() const
{
    if (m_normalPatches.empty())
        return m_normal.size();
    qsizetype size = m_text.size();
    for (const NormalPatch &p : m_normalPatches)
        size += p.text.size() - p.length;
    return size;
}

TextRope &FormattedDocumentBridge::normal()
{
    if (!m_normalPatches.empty()) {
        QString normal;
        normal.reserve(normalSize());
        int at = 0;
        for (const NormalPatch &p : m_normalPatches) {
            normal.append(QStringView(m_text).mid(at, p.position - at));
            normal.append(p.text);
            at = p.position + p.length;
        }
        normal.append(QStringView(m_text).mid(at));
        m_normal = normal;
        m_normalPatches = {};
    }
    return m_normal;
}

void FormattedDocumentBridge::setDefinitions(const QStringList &lines)
{
    m_definitionLines.clear();
    for (const QString &line : lines)
        ++m_definitionLines[line];
    m_definitionsMapped = false;
}

void FormattedDocumentBridge::followDefinitions(QStringView removed, QStringView added)
{
    if (!mayHoldDefinition(removed) && !mayHoldDefinition(added))
        return;
    const QStringList gone = definitionLines(removed);
    const QStringList come = definitionLines(added);
    if (gone == come)
        return; // an edit next to definitions, not in them
    // The map is made again only when a line comes or goes, not when its count changes.
    for (const QString &line : gone) {
        auto it = m_definitionLines.find(line);
        if (it != m_definitionLines.end() && --*it <= 0) {
            m_definitionLines.erase(it);
            m_definitionsMapped = false;
        }
    }
    for (const QString &line : come) {
        if (++m_definitionLines[line] == 1)
            m_definitionsMapped = false;
    }
}

const DefinitionMap &FormattedDocumentBridge::definitions()
{
    if (!m_definitionsMapped) {
        // Sorted, so that the same lines always give the same map.
        QStringList lines = m_definitionLines.keys();
        lines.sort();
        m_definitions = definitionMap(lines);
        m_definitionsMapped = true;
    }
    return m_definitions;
}

void FormattedDocumentBridge::load(const QString &markdown)
{
    if (m_async)
        holdLayout(false); // a load in slices ends here
    retire(std::move(m_async));
    const std::shared_ptr<Loaded> loaded = prepare(markdown, *m_codec, std::nullopt);
    {
        Busy busy(m_busy);
        StyledTextDocument::load(m_document, loaded->styled);
        m_document->clearUndoRedoStacks();
    }
    adopt(loaded);
    m_blockCount = m_document->blockCount();
}

void FormattedDocumentBridge::loadAsync(const QString &markdown, std::function<void()> firstScreenReady,
                                        std::function<void()> loaded)
{
    // The same text again while it loads with the same codec (an editor built for a document
    // just read, then told that its text came from disk): the load under way goes on.
    if (m_async && !m_async->tail && m_async->codecGeneration == m_codecGeneration
        && m_normal.size() == markdown.size()
        && m_normal == markdown) {
        m_async->done = std::move(loaded);
        if (m_async->firstShown && firstScreenReady)
            QTimer::singleShot(0, &m_async->context, std::move(firstScreenReady));
        else
            m_async->firstScreenReady = std::move(firstScreenReady);
        return;
    }
    auto async = std::make_shared<AsyncLoad>();
    async->codecGeneration = m_codecGeneration;
    async->firstScreenReady = std::move(firstScreenReady);
    async->done = std::move(loaded);
    const MarkdownRichTextCodec codec = *m_codec;
    async->result = Parse::start([markdown, codec] { return prepare(markdown, codec, std::nullopt); });
    // A long document first shows its start, parsed alone up to a blank line outside code.
    if (markdown.size() > 4 * firstScreenChars) {
        int cut = int(markdown.lastIndexOf(QLatin1String("\n\n"), firstScreenChars));
        const QStringView head = QStringView(markdown).left(std::max(cut, 0));
        if (cut > 0 && head.count(QLatin1String("```")) % 2 == 0 && head.count(QLatin1String("~~~")) % 2 == 0) {
            const QString start = head.toString();
            async->firstScreen = Parse::start([start, markdown, codec] { return prepare(start, codec, std::nullopt, markdown); });
        }
    }
    retire(std::exchange(m_async, async));
    m_text.clear();
    m_normal = markdown;
    m_normalPatches = {};
    m_normalised = true;
    m_chunks.clear();
    m_segments.clear();
    setDefinitions({});
    QTimer::singleShot(0, &async->context, [this, weak = std::weak_ptr<AsyncLoad>(async)] { poll(weak); });
}

void FormattedDocumentBridge::whenReady(AsyncLoad &async, const Parse &parse, std::function<void()> then)
{
    auto *watcher = new QFutureWatcher<std::shared_ptr<Loaded>>(&async.context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, &async.context,
                     [watcher, round = async.watches, &async, then = std::move(then)] {
                         watcher->deleteLater();
                         if (round == async.watches)
                             then();
                     });
    watcher->setFuture(parse.future);
}

// Goes on from the event loop once a parse it needs has ended; the worker never touches the bridge.
void FormattedDocumentBridge::poll(const std::weak_ptr<AsyncLoad> &weak)
{
    const std::shared_ptr<AsyncLoad> a = weak.lock();
    if (!a || a != m_async)
        return;
    ++a->watches;
    const auto again = [&](const Parse &parse) { whenReady(*a, parse, [this, weak] { poll(weak); }); };
    if (!a->result.valid()) {
        if (a->previous.valid() && !a->previous.ready()) {
            again(a->previous);
            return;
        }
        a->previous = {};
        a->result = Parse::start(std::move(a->parse));
    }
    const bool firstReady = a->firstScreen.valid() && !a->started && a->firstScreen.ready();
    if (!firstReady && !a->result.ready()) {
        if (a->firstScreen.valid() && !a->started)
            again(a->firstScreen);
        again(a->result);
        return;
    }
    fillSlice();
}

void FormattedDocumentBridge::loadTail(std::shared_ptr<AsyncLoad> async)
{
    const AsyncLoad::Tail &tail = *async->tail;
    const QString region = tail.markdown.mid(tail.regionStart);
    // The region may use the document's definitions, and hold some of them.
    async->parse = [region, codec = *m_codec, form = m_form, lines = tail.definitionLines,
                    oldRegion = tail.oldRegion]() mutable {
        for (const QString &line : definitionLines(oldRegion)) {
            if (auto it = lines.find(line); it != lines.end() && --*it <= 0)
                lines.erase(it);
        }
        for (const QString &line : definitionLines(region))
            ++lines[line];
        QStringList sorted = lines.keys();
        sorted.sort(); // as definitions() orders them
        DefinitionMap map = definitionMap(sorted);
        std::shared_ptr<Loaded> loaded = prepare(region, codec, form, QString(), &map);
        loaded->definitions = std::move(lines);
        loaded->definitionMap = std::move(map);
        return loaded;
    };
    if (m_async)
        async->previous = m_async->result.valid() ? m_async->result : m_async->previous;
    retire(std::exchange(m_async, async));
    m_text.clear();
    m_normal = tail.markdown;
    m_normalPatches = {};
    m_normalised = true;
    m_chunks.clear();
    m_segments.clear();
    QTimer::singleShot(0, &async->context, [this, weak = std::weak_ptr<AsyncLoad>(async)] { poll(weak); });
}

bool FormattedDocumentBridge::isLoading() const
{
    return m_async != nullptr;
}

void FormattedDocumentBridge::fillSlice()
{
    const std::shared_ptr<AsyncLoad> async = m_async;
    if (!async)
        return;
    if (!async->loaded) {
        const bool whole = async->result.ready();
        async->showingStart = !whole && async->firstScreen.valid();
        async->loaded = async->showingStart ? async->firstScreen.get() : async->result.get();
    }
    if (async->started && async->showingStart && async->nextParagraphStart >= async->loaded->styled.length()) {
        // The start is shown: go on with the whole document if it begins the same way.
        if (!async->result.ready()) {
            ++async->watches;
            whenReady(*async, async->result, [this, weak = std::weak_ptr<AsyncLoad>(async)] {
                if (auto a = weak.lock(); a && a.get() == m_async.get())
                    fillSlice();
            });
            return;
        }
        const std::shared_ptr<Loaded> whole = async->result.get();
        const int shown = async->loaded->styled.length();
        const bool same = whole->styled.length() > shown && whole->styled.text().at(shown) == u'\n'
            && whole->styled.mid(0, shown) == async->loaded->styled;
        async->loaded = whole;
        async->showingStart = false;
        if (!same) {
            async->started = false;
            async->nextParagraphStart = 0;
        }
    }
    const Loaded &loaded = *async->loaded;
    const StyledText &text = loaded.styled;
    const QString &s = text.text();
    const int n = text.length();

    Busy busy(m_busy);
    QElapsedTimer sliceClock;
    sliceClock.start();
    holdLayout(true);
    // The fill is not undoable (the load clears undo anyway); recording it costs time and memory.
    const bool undo = m_document->isUndoRedoEnabled();
    m_document->setUndoRedoEnabled(false);
    QTextCursor cursor(m_document);
    const int keptBlocks = async->tail ? async->tail->firstBlock : 0;
    const int firstNewBlock = async->started ? m_document->blockCount() - 1 : keptBlocks;
    // The text already in that block: after the first screen it is the screen's last paragraph,
    // and the presentation of the slice has to start where the block starts, not after it.
    const int carried = async->started ? m_document->lastBlock().length() - 1 : 0;
    // One edit block per slice, presentation included: the layout then runs once per slice, not
    // once per insert. The first one also removes what the load replaces, so that the view keeps
    // its height until the new text is in.
    cursor.beginEditBlock();
    if (!async->started) {
        cursor.setPosition(m_document->findBlockByNumber(keptBlocks).position());
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.setBlockFormat(QTextBlockFormat());
        // The separator before a kept block's successor keeps its format, as a change in place does.
        if (keptBlocks == 0)
            cursor.setBlockCharFormat(QTextCharFormat());
        async->started = true;
    } else {
        cursor.movePosition(QTextCursor::End);
    }
    // Up to sliceBlocks block breaks, from the next unfilled character.
    int from = async->nextParagraphStart;
    int to = from;
    int breaks = 0;
    while (to < n && breaks < async->sliceBlocks) {
        if (s[to] == u'\n' || s[to] == QChar(0x2029))
            ++breaks;
        ++to;
    }
    // The loaded text is styled already, for the whole of it at once.
    const bool finished = to >= n && !async->showingStart;
    insertStyled(cursor, text, from, to, true);
    StyledText slice = text.mid(from - carried, to - from + carried);
    if (finished && text.trailingAttributes()) {
        QTextBlockFormat last = cursor.blockFormat();
        StyledTextDocument::setTrailingAttributes(last, text.trailingAttributes());
        cursor.setBlockFormat(last);
        slice.setTrailingAttributes(text.trailingAttributes());
    }
    StyledTextDocument::present(m_document, slice, &cursor, firstNewBlock, m_document->blockCount() - 1);
    cursor.endEditBlock();
    async->nextParagraphStart = to;
    m_document->setUndoRedoEnabled(undo);
    // Blocks cost very different amounts (a table row against a long paragraph): size the next
    // slice by what this one took, so that no turn of the event loop stalls.
    const qint64 took = std::max<qint64>(sliceClock.nsecsElapsed(), 1);
    async->sliceBlocks = int(std::clamp<qint64>(qint64(async->sliceBlocks) * sliceBudgetNs / took, 16,
                                                std::min(4000, 2 * async->sliceBlocks)));
    if (!async->firstShown) {
        async->firstShown = true;
        if (async->firstScreenReady)
            async->firstScreenReady();
    }
    if (finished) {
        finishLoading();
        return;
    }
    QTimer::singleShot(0, &async->context, [this, weak = std::weak_ptr<AsyncLoad>(async)] {
        if (auto a = weak.lock(); a && a.get() == m_async.get())
            fillSlice();
    });
}

void FormattedDocumentBridge::finishLoading()
{
    std::shared_ptr<AsyncLoad> async = std::move(m_async);
    holdLayout(false);
    m_document->clearUndoRedoStacks();
    if (async->tail) {
        finishTail(*async);
    } else {
        adopt(async->loaded);
        m_blockCount = m_document->blockCount();
    }
    const auto done = std::move(async->done);
    retire(std::move(async));
    if (done)
        done();
}

// What reloadRange does after its change, for the end that was parsed and filled in slices.
void FormattedDocumentBridge::finishTail(AsyncLoad &async)
{
    AsyncLoad::Tail &tail = *async.tail;
    const Loaded &loaded = *async.loaded;
    m_chunks = std::move(tail.chunks);
    m_normal = std::move(tail.normal);
    m_text = std::move(tail.text);
    m_normalised = tail.normalised;
    m_blockCount = m_document->blockCount();
    m_definitionLines = loaded.definitions;
    m_definitions = loaded.definitionMap;
    m_definitionsMapped = true;
    if (loaded.chunks.empty()) {
        load(tail.markdown.toString()); // nothing but blank lines: no junction to mend
        return;
    }
    // The chunks: those before the new end, a stand-in for the part before it of the chunk it
    // starts in, then its own; the junction is chunked again from the document, as an edit there.
    const int firstBlock = tail.firstBlock;
    const size_t cut = m_chunks.findBlock(firstBlock);
    std::vector<Run> runs;
    int junction = firstBlock;
    if (cut < m_chunks.size() && m_chunks.blocksBefore(cut) < firstBlock) {
        junction = m_chunks.blocksBefore(cut);
        runs.push_back({0, firstBlock - junction, m_chunks[cut].chunk});
    }
    runs.insert(runs.end(), loaded.chunks.begin(), loaded.chunks.end());
    m_normal.truncate(m_chunks.lengthBefore(std::min(cut, m_chunks.size())));
    m_normal.append(loaded.normal);
    m_chunks.replace(std::min(cut, m_chunks.size()), m_chunks.size(), runs);
    blocksChanged(junction, firstBlock, 0, false);
    // The text map, as for a change in place.
    m_normalised = m_normal == tail.markdown;
    if (m_normalised) {
        m_normal = tail.markdown; // one buffer
        m_text = QString();
        m_segments.clear();
        return;
    }
    m_text = tail.markdown.toString();
    tail.map.replace(tail.firstRun, tail.map.size(),
                     spanning(loaded.segments, int(tail.markdown.size()) - tail.regionStart));
    m_segments = std::move(tail.map);
}

void FormattedDocumentBridge::retire(std::shared_ptr<AsyncLoad> async)
{
    if (!async)
        return;
    // Off this thread: a parse still running is waited for when its last reference goes (a load
    // replaced or dropped before it ended), and freeing its results walks memory many times the
    // file's size. Then the scratch, most of it in the worker's arena, goes back to the system:
    // the allocator would keep it for the life of the process.
    // Not after the end of a document parsed again: trimming holds the allocator's locks while it
    // walks the heap, and that would stall typing every time.
    std::thread([loaded = std::move(async->loaded), result = std::move(async->result),
                 start = std::move(async->firstScreen), previous = std::move(async->previous),
                 trim = !async->tail]() mutable {
        loaded.reset();
        result = {};
        start = {};
        previous = {};
#if defined(__GLIBC__)
        if (trim)
            malloc_trim(0);
#endif
    }).detach();
}

void FormattedDocumentBridge::restyle()
{
    Busy busy(m_busy);
    StyledTextDocument::restyle(m_document, *m_codec);
}

FormattedDocumentBridge::MarkdownEdit FormattedDocumentBridge::blocksChanged(int firstBlock, int lastNewBlock,
                                                                            int delta, bool followDefinitions,
                                                                            StyledText *read, int *readFirst)
{
    const int blockCount = m_document->blockCount();
    const int lastOldBlock = std::max(firstBlock, lastNewBlock - delta);
    // Chunks [c0, c1] cover the changed blocks and one chunk before them, which the change may
    // extend. covered: blocks the chunks describe (a final empty unstyled block is no paragraph).
    // c1 == size: the change reaches the end of the document.
    size_t c0 = m_chunks.findBlock(firstBlock);
    size_t c1 = m_chunks.findBlock(lastOldBlock);
    if (c0 > 0)
        --c0;
    std::vector<Chunk> fresh;
    QStringList texts;
    for (;;) {
        const bool toEnd = c1 >= m_chunks.size();
        const int startBlock = m_chunks.blocksBefore(c0);
        const int endOldBlock = toEnd ? (m_blockCount - 1) : m_chunks.blocksBefore(c1) + m_chunks[c1].blocks - 1;
        const int endNewBlock = toEnd ? blockCount - 1 : endOldBlock + delta;
        fresh.clear();
        texts.clear();
        if (startBlock > endNewBlock && !toEnd)
            break; // everything in the range was removed
        StyledText text = startBlock <= endNewBlock
            ? StyledTextDocument::readBlocks(m_document, startBlock, endNewBlock)
            : StyledText();
        const std::vector<Paragraph> paras = paragraphs(text);
        chunk(text, paras, 0, paras.size(), fresh);
        if (!toEnd && !fresh.empty()) {
            // The next chunk may now continue the last one (a code block grew into it).
            const StyledText next = StyledTextDocument::readBlocks(m_document, endNewBlock + 1, endNewBlock + 1);
            const std::vector<Paragraph> nextParas = paragraphs(next);
            if (!nextParas.empty() && continues(paras.back(), fresh.back().kind, nextParas.front())) {
                ++c1;
                continue;
            }
        }
        size_t first = 0;
        for (Chunk &c : fresh) {
            texts.append(m_form.apply(chunkMarkdown(*m_codec, text, paras, first, c)));
            c.length = int(texts.back().size());
            first += size_t(c.paragraphs);
        }
        if (read && readFirst) {
            *read = std::move(text);
            *readFirst = startBlock;
        }
        break;
    }

    // The Markdown between the chunk before the range and the chunk after it, then and now.
    const size_t oldEnd = std::min(c1 + 1, m_chunks.size()); // one past the last replaced chunk
    const std::optional<Chunk> before = c0 > 0 ? std::optional<Chunk>(m_chunks[c0 - 1].chunk) : std::nullopt;
    const std::optional<Chunk> after = oldEnd < m_chunks.size() ? std::optional<Chunk>(m_chunks[oldEnd].chunk) : std::nullopt;
    const int oldStart = before ? m_chunks.lengthBefore(c0 - 1) + before->length : 0;
    TextRope &normal = this->normal();
    const int oldStop = after ? m_chunks.lengthBefore(oldEnd) : int(normal.size());
    QString inserted;
    std::optional<Chunk> previous = before;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (previous)
            inserted += joint(m_form, *previous, &fresh[size_t(i)], {});
        inserted += texts[i];
        previous = fresh[size_t(i)];
    }
    // The Markdown of the chunk that ends the range: the last fresh one, or the one before.
    const QString beforeText = texts.isEmpty() && before ? normal.mid(oldStart - before->length, before->length) : QString();
    const QStringView lastText = !texts.isEmpty() ? QStringView(texts.back()) : QStringView(beforeText);
    const QString lastJoint = previous ? joint(m_form, *previous, after ? &*after : nullptr, lastText) : QString();
    inserted += lastJoint;
    const QString old = normal.mid(oldStart, oldStop - oldStart);
    if (followDefinitions)
        this->followDefinitions(old, inserted); // whole chunks, so whole lines
    MarkdownEdit edit = difference(old, inserted, oldStart);
    normal.replace(edit.position, edit.removed, edit.inserted);
    // Each run counts the separator after its chunk, so the one before the range may change too.
    std::vector<Run> runs;
    runs.reserve(fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
        const Chunk *next = i + 1 < fresh.size() ? &fresh[i + 1] : (after ? &*after : nullptr);
        runs.push_back({fresh[i].length + int(joint(m_form, fresh[i], next, texts[qsizetype(i)]).size()), fresh[i].blocks, fresh[i]});
    }
    m_chunks.replace(c0, oldEnd, runs);
    if (before) {
        const Chunk *next = !fresh.empty() ? &fresh.front() : (after ? &*after : nullptr);
        m_chunks.setLength(c0 - 1, before->length + int(next ? joint(m_form, *before, next, {}).size() : lastJoint.size()));
    }
    m_blockCount = blockCount;
    return edit;
}

FormattedDocumentBridge::MarkdownEdit FormattedDocumentBridge::documentEdited(int position, int removed, int added)
{
    Q_UNUSED(removed);
    if (m_busy)
        return {};
    if (m_async) {
        // An edit before the load ended (the editor takes none meanwhile). Once the whole parse is
        // in, the fill is finished here and the edit taken; before that nothing here waits for
        // the worker: the fill starts again from the start of what it replaces, without the edit.
        if (m_async->result.ready()) {
            while (m_async)
                fillSlice();
        } else {
            m_async->started = false;
            m_async->nextParagraphStart = 0;
            m_async->loaded.reset();
            return {};
        }
    }
    const int blockCount = m_document->blockCount();
    const int delta = blockCount - m_blockCount;
    const int last = std::max(0, m_document->characterCount() - 1);
    const int firstBlock = m_document->findBlock(std::clamp(position, 0, last)).blockNumber();
    const int lastNewBlock = std::max(firstBlock, m_document->findBlock(std::clamp(position + added, 0, last)).blockNumber());
    const bool wasNormalised = m_normalised;
    StyledText read;
    int readFirst = -1;
    MarkdownEdit edit = blocksChanged(firstBlock, lastNewBlock, delta, wasNormalised, &read, &readFirst);
    {
        Busy busy(m_busy);
        // The blocks to restyle were mostly read for the Markdown already (a long command's
        // slice reads hundreds): reading them once more cost as much as writing them.
        const auto [first, last] = StyledTextDocument::restyledBlocks(m_document, firstBlock, lastNewBlock);
        const QTextBlock readBlock = readFirst >= 0 ? m_document->findBlockByNumber(readFirst) : QTextBlock();
        const QTextBlock firstRestyled = m_document->findBlockByNumber(first);
        const QTextBlock lastRestyled = m_document->findBlockByNumber(last);
        const bool known = readBlock.isValid() && firstRestyled.isValid() && lastRestyled.isValid() && first >= readFirst;
        const int from = known ? firstRestyled.position() - readBlock.position() : -1;
        // One past the separator after the last block; the document's last block has none.
        const bool lastOfDocument = known && !lastRestyled.next().isValid();
        const int to = known ? lastRestyled.position() + lastRestyled.length() - readBlock.position() - (lastOfDocument ? 1 : 0) : -1;
        if (known && to <= read.length()) {
            StyledText part = read.mid(from, to - from);
            if (lastOfDocument)
                part.setTrailingAttributes(read.trailingAttributes());
            StyledTextDocument::restyleRead(m_document, *m_codec, std::move(part), first, last);
        } else if (first <= last) {
            StyledTextDocument::restyleBlocks(m_document, *m_codec, firstBlock, lastNewBlock);
        }
    }
    if (!wasNormalised) {
        // The first edit after a load or an outside change writes the codec's form throughout.
        m_normalised = true;
        edit = difference(m_text, normal().toString(), 0);
        m_text = QString();
        m_segments.clear();
        setDefinitions(definitionLines(m_normal.toString()));
    }
    return edit;
}

void FormattedDocumentBridge::applyExternalChange(const TextRope &markdown, int position, int removed, int added,
                                                  std::function<void()> loaded)
{
    if (m_async) {
        const TextRope old = m_normalised ? m_normal : TextRope(m_text);
        if (m_async->tail && position >= m_async->tail->regionStart && removed >= 0 && added >= 0
            && position + removed <= old.size() && old.size() - removed + added == markdown.size()) {
            // Another change in the end being parsed: parse that end again.
            const auto users = definitionUsers(old, markdown, position, removed, added);
            if (!users || users->first >= m_async->tail->regionStart) {
                auto async = std::make_shared<AsyncLoad>();
                async->tail = m_async->tail;
                async->tail->markdown = markdown;
                async->done = m_async->done;
                loadTail(std::move(async));
                return;
            }
        }
        loadAsync(markdown.toString(), m_async->firstScreenReady, m_async->done);
        return;
    }
    normal(); // the patches are of the text that changes now
    reloadRange(markdown, position, removed, added, std::move(loaded));
}

void FormattedDocumentBridge::reloadRange(const TextRope &markdown, int position, int removed, int added,
                                          std::function<void()> loaded)
{
    // The pieces are shared: no copy of the text.
    const TextRope old = m_normalised ? m_normal : TextRope(m_text);
    if (position < 0 || removed < 0 || added < 0 || position + removed > old.size()
        || old.size() - removed + added != markdown.size()) {
        load(markdown.toString());
        return;
    }
    // The text map: segments of the current Markdown, each with the blocks it shows as (the
    // chunks while normalised). A copy shares its buckets until written.
    RunIndex map = m_normalised ? m_chunks : m_segments;
    if (map.empty()) {
        load(markdown.toString());
        return;
    }
    // Segments [s0, s1] hold the change, with one more on each side for context.
    size_t s0 = std::min(map.findLength(position), map.size() - 1);
    size_t s1 = std::min(map.findLength(position + removed), map.size() - 1);
    s0 = s0 > 0 ? s0 - 1 : 0;
    s1 = std::min(s1 + 1, map.size() - 1);
    if (const auto users = definitionUsers(old, markdown, position, removed, added)) {
        s0 = std::min(s0, map.findLength(users->first));
        s1 = std::max(s1, std::min(map.findLength(users->second), map.size() - 1));
    }
    // A region that does not end at a blank line, or that holds constructs reaching past it (an
    // open fence, raw HTML that ends at a marker), is not safe to parse alone: widen or reload.
    const int regionStart = map.lengthBefore(s0);
    const int firstBlock = map.blocksBefore(s0);
    int regionOldLength = map.lengthBefore(s1 + 1) - regionStart;
    int blocksOld = map.blocksBefore(s1 + 1) - firstBlock;
    while (s1 + 1 < map.size()) {
        if (markdown.equals(regionStart + regionOldLength + added - removed - 2, u"\n\n"))
            break;
        ++s1;
        regionOldLength += map[s1].length;
        blocksOld += map[s1].blocks;
    }
    bool toEnd = s1 + 1 == map.size();
    int regionNewLength = regionOldLength + added - removed;
    QString region = markdown.mid(regionStart, regionNewLength);
    auto fences = [&](QLatin1String marker) {
        int count = 0;
        for (qsizetype i = region.indexOf(marker); i >= 0; i = region.indexOf(marker, i + 3))
            if (i == 0 || region[i - 1] == u'\n' || region[i - 1] == u' ')
                ++count;
        return count;
    };
    static const QRegularExpression markedHtml(
        QStringLiteral("^ {0,3}<(!--|\\?|![A-Za-z]|!\\[CDATA\\[|script|pre|style|textarea)"),
        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    if (!toEnd
        && (fences(QLatin1String("```")) % 2 != 0 || fences(QLatin1String("~~~")) % 2 != 0
            || (region.contains(u'<') && markedHtml.match(region).hasMatch()))) {
        // What the region opens may reach past it, up to the end: only what follows its start
        // can change, so that much is parsed again (as a whole document's end, it parses alone).
        while (s1 + 1 < map.size()) {
            ++s1;
            regionOldLength += map[s1].length;
            blocksOld += map[s1].blocks;
        }
        toEnd = true;
        regionNewLength = regionOldLength + added - removed;
        region = markdown.mid(regionStart, regionNewLength);
    }

    if (toEnd && region.size() > asyncTailChars) {
        auto async = std::make_shared<AsyncLoad>();
        async->done = std::move(loaded);
        async->tail = AsyncLoad::Tail{markdown, regionStart, firstBlock, s0, std::move(map), m_chunks, m_normal,
                                      m_text, m_normalised, m_definitionLines, old.mid(regionStart)};
        loadTail(std::move(async));
        return;
    }
    // The document's definitions, which the region may use, follow the change first.
    followDefinitions(old.mid(regionStart, regionOldLength), region);
    const std::shared_ptr<Loaded> parsed = prepare(region, *m_codec, m_form, QString(), &definitions());
    int blocksNew = 0;
    for (const Run &segment : parsed->segments)
        blocksNew += segment.blocks;
    {
        Busy busy(m_busy);
        const QTextBlock first = m_document->findBlockByNumber(firstBlock);
        const QTextBlock lastOld = toEnd ? m_document->lastBlock()
                                         : m_document->findBlockByNumber(firstBlock + blocksOld - 1);
        const StyledText &styled = parsed->styled;
        if (styled.isEmpty() && !toEnd) {
            // Nothing left of the region: its blocks go with their separator.
            QTextCursor cursor(m_document);
            cursor.beginEditBlock();
            cursor.setPosition(first.position());
            cursor.setPosition(lastOld.position() + lastOld.length() - 1, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
            cursor.deleteChar();
            cursor.endEditBlock();
        } else {
            // Only the blocks whose content changed are replaced: a replaced block is laid out
            // again by the editor, which dominates the cost of an outside keystroke.
            const StyledText shown = StyledTextDocument::readBlocks(m_document, first.blockNumber(), lastOld.blockNumber());
            const std::vector<int> oldLines = lineStarts(shown.text(), shown.length() - (lastOld.next().isValid() ? 1 : 0));
            const std::vector<int> newLines = lineStarts(styled.text(), styled.length());
            const int oldCount = int(oldLines.size()) - 1;
            const int newCount = int(newLines.size()) - 1;
            const int common = std::min(oldCount, newCount);
            int prefix = 0;
            while (prefix < common && sameLine(shown, oldLines, prefix, styled, newLines, prefix))
                ++prefix;
            int suffix = 0;
            while (suffix < common - prefix
                   && sameLine(shown, oldLines, oldCount - 1 - suffix, styled, newLines, newCount - 1 - suffix))
                ++suffix;
            if (prefix < oldCount || oldCount != newCount) {
                // Both sides keep at least one line to replace, so that block boundaries stay put.
                prefix = std::min(prefix, common - 1);
                suffix = std::min(suffix, common - 1 - prefix);
                const int oldFrom = first.position() + oldLines[size_t(prefix)];
                const int oldTo = first.position() + oldLines[size_t(oldCount - suffix)] - 1;
                const int newFrom = newLines[size_t(prefix)];
                const int newTo = newLines[size_t(newCount - suffix)] - 1;
                QTextCursor cursor(m_document);
                cursor.beginEditBlock();
                cursor.setPosition(oldFrom);
                cursor.setPosition(oldTo, QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
                insertStyled(cursor, styled, newFrom, newTo, true);
                int editEnd = cursor.position();
                if (suffix > 0) {
                    // The separator after the replaced lines stays: it takes the new one's format.
                    const QTextCharFormat wanted = separatorFormat(styled, newTo);
                    if (cursor.block().next().charFormat() != wanted) {
                        cursor.setPosition(cursor.block().position() + cursor.block().length() - 1);
                        cursor.setPosition(cursor.position() + 1, QTextCursor::KeepAnchor);
                        cursor.setCharFormat(wanted);
                        editEnd = cursor.position();
                    }
                }
                // The presentation goes with the edit, so that the editor lays the new lines out
                // once; lines kept whose presentation changed are laid out again after it.
                const auto [dirtyFrom, dirtyTo] = StyledTextDocument::present(m_document, styled, &cursor, firstBlock,
                                                                              firstBlock + newCount - 1);
                cursor.endEditBlock();
                if (dirtyFrom < oldFrom)
                    m_document->markContentsDirty(dirtyFrom, std::min(dirtyTo, oldFrom) - dirtyFrom);
                if (dirtyTo > editEnd + 1)
                    m_document->markContentsDirty(std::max(dirtyFrom, editEnd + 1),
                                                  std::min(dirtyTo, m_document->characterCount())
                                                      - std::max(dirtyFrom, editEnd + 1));
            }
            // The empty line after a final line break (an open fence's last blank line) keeps its
            // style in its block's format, as a load leaves it.
            const QTextBlock last = m_document->lastBlock();
            if (toEnd && last.length() == 1 && styled.trailingAttributes() != shown.trailingAttributes()) {
                QTextBlockFormat format = last.blockFormat();
                StyledTextDocument::setTrailingAttributes(format, styled.trailingAttributes(), shown.trailingAttributes());
                QTextCursor cursor(last);
                cursor.setBlockFormat(format);
            }
        }
    }
    const int delta = m_document->blockCount() - m_blockCount;
    const int lastNewBlock = std::max(firstBlock, firstBlock + std::max(blocksNew, 1) - 1);
    const bool wasNormalised = m_normalised;
    MarkdownEdit normalEdit;
    {
        Busy busy(m_busy);
        normalEdit = blocksChanged(firstBlock, std::min(lastNewBlock, m_document->blockCount() - 1), delta, false);
        StyledTextDocument::restyleBlocks(m_document, *m_codec, firstBlock,
                                          std::min(lastNewBlock, m_document->blockCount() - 1));
    }
    // Whether the chunks' Markdown is the new text. Both were the old text before, edited at
    // different places: they agree outside the two edits, so only the span of both is compared.
    if (m_normal.size() != markdown.size()) {
        m_normalised = false;
    } else if (wasNormalised) {
        int from = position, to = position + added;
        if (!normalEdit.isEmpty()) {
            from = std::min(from, normalEdit.position);
            to = std::max(to, normalEdit.position + int(normalEdit.inserted.size()));
        }
        m_normalised = m_normal.equals(from, markdown.mid(from, to - from));
    } else {
        m_normalised = m_normal == markdown;
    }
    if (m_normalised) {
        m_text = QString();
        m_segments.clear();
        return;
    }
    if (wasNormalised) {
        m_text = markdown.toString();
    } else {
        const QString inserted = markdown.mid(position, added);
        m_text.replace(position, removed, inserted.constData(), inserted.size());
    }
    // The map of the new text: segments before, the region's own, segments after.
    map.replace(s0, s1 + 1, spanning(parsed->segments, regionNewLength));
    m_segments = std::move(map);
}

bool FormattedDocumentBridge::recheckSource(int position)
{
    if (m_async || m_busy)
        return false;
    const QTextBlock at = m_document->findBlock(std::clamp(position, 0, std::max(0, m_document->characterCount() - 1)));
    auto isSource = [&](const QTextBlock &block) {
        return block.isValid()
            && StyledTextDocument::attributesAt(m_document, block.position()).effectiveBlockStyle() == sourceStyle;
    };
    if (!isSource(at))
        return false;
    QTextBlock first = at, last = at;
    while (isSource(first.previous()))
        first = first.previous();
    while (isSource(last.next()))
        last = last.next();
    QString text;
    for (QTextBlock b = first;; b = b.next()) {
        text += b.text();
        if (b == last)
            break;
        text += u'\n';
    }
    StyledText shown;
    const QList<Part> parts = split(text, *m_codec, &shown, nullptr, QString(), &definitions());
    if (std::all_of(parts.cbegin(), parts.cend(), [](const Part &p) { return p.source; }))
        return false;
    m_codec->applyStyles(shown);
    // Replaced as an edit: contentsChange brings the Markdown in step.
    QTextCursor cursor(m_document);
    cursor.joinPreviousEditBlock();
    cursor.setPosition(first.position());
    cursor.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    insertStyled(cursor, shown, 0, shown.length());
    cursor.endEditBlock();
    return true;
}

QString FormattedDocumentBridge::sourceText(int start, int length) const
{
    const int size = std::max(0, m_document->characterCount() - 1);
    start = std::clamp(start, 0, size);
    length = std::clamp(length, 0, size - start);
    if (length == 0)
        return QString();
    const QTextBlock first = m_document->findBlock(start);
    const QTextBlock last = m_document->findBlock(start + length - 1);
    const StyledText text = StyledTextDocument::readBlocks(m_document, first.blockNumber(), last.blockNumber());
    const int from = start - first.position();
    const int to = std::min(from + length, text.length());
    QString out;
    // Source lines as they stand, everything else as inline Markdown.
    int stretch = from;
    auto flush = [&](int until) {
        if (until > stretch)
            out += m_codec->inlineMarkdown(text, stretch, until - stretch);
    };
    text.forEachRun(from, to, [&](int s, int e, const TextAttributes &a) {
        if (a.effectiveBlockStyle() != sourceStyle)
            return;
        flush(s);
        out += QStringView(text.text()).mid(s, e - s);
        stretch = e;
    });
    flush(to);
    return out;
}

bool FormattedDocumentBridge::isConsistent() const
{
    if (m_async)
        return true;
    // A final empty unstyled block is no paragraph, so the maps may count one block less.
    const auto blocksAddUp = [&](const RunIndex &map) {
        const int blocks = map.blocksBefore(map.size());
        return blocks == m_blockCount || blocks + 1 == m_blockCount;
    };
    if (m_blockCount != m_document->blockCount() || m_chunks.totalLength() != normalSize() || !blocksAddUp(m_chunks))
        return false;
    return m_normalised ? m_text.isEmpty() : m_segments.totalLength() == m_text.size() && blocksAddUp(m_segments);
}

QString FormattedDocumentBridge::referenceMarkdown(const MarkdownRichTextCodec &codec, const QTextDocument *document,
                                                  const FileForm &form)
{
    const StyledText text = StyledTextDocument::readBlocks(document, 0, document->blockCount() - 1);
    QString markdown = form.apply(write(codec, text));
    const bool ended = markdown.endsWith(u'\n') || markdown.endsWith(u'\r');
    if (form.finalEnding && !ended && !paragraphs(text).empty())
        markdown += form.ending;
    return markdown;
}
