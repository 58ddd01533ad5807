#include "IncrementalDocumentLayout.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <cmath>
#include <thread>
#include <utility>

namespace {
// Up to this many blocks an edit is laid out at once; more go through the idle layout.
constexpr int syncBlocks = 64;
// One idle slice, in nanoseconds.
constexpr qint64 idleSliceNs = 8'000'000;
// The reference resolution of margins and line heights given in points.
constexpr qreal defaultDpi = 96;
// Width of a line when the document does not wrap.
constexpr qreal unwrappedWidth = 1 << 22;
// How far beyond the painted area a large change lays out at once.
constexpr qreal visibleSlack = 200;
// A block's userState() holds the layout generation of its height and, in its low bits, the gap
// above it that the height includes (so that a new gap needs no new layout).
constexpr int gapBits = 12;
constexpr int maxGap = (1 << gapBits) - 1;

int nextGeneration()
{
    // Unique across layouts, so that one installed later never takes another's heights for its own.
    static std::atomic<int> generation{0};
    return (generation.fetch_add(1) % (1 << 18)) + 1;
}

Qt::Alignment visualAlignment(Qt::LayoutDirection direction, Qt::Alignment alignment)
{
    if (direction == Qt::RightToLeft && !(alignment & Qt::AlignAbsolute)) {
        if (alignment & Qt::AlignLeft)
            return (alignment & ~Qt::AlignLeft) | Qt::AlignRight;
        if (alignment & Qt::AlignRight)
            return (alignment & ~Qt::AlignRight) | Qt::AlignLeft;
    }
    return alignment;
}

struct LineMetrics {
    // The distance from this line's top to the next line's.
    qreal height = 0;
    // How far the line's glyphs sit above its nominal top (fixed and minimum heights).
    qreal adjustment = 0;
};

// The same arithmetic as Qt's own document layout, so that a block looks as it did there.
LineMetrics lineMetrics(const QTextBlockFormat &format, qreal ascent, qreal descent, qreal leading, qreal height,
                        qreal scaling)
{
    LineMetrics m;
    const qreal raw = std::ceil(ascent + descent + leading);
    m.height = format.lineHeight(raw, scaling);
    if (format.lineHeightType() == QTextBlockFormat::FixedHeight)
        m.adjustment = ascent + std::max(leading, qreal(0)) - m.height * 4 / 5;
    else if (format.lineHeightType() == QTextBlockFormat::MinimumHeight)
        m.adjustment = height - m.height;
    return m;
}

LineMetrics lineMetrics(const QTextBlockFormat &format, const QTextLine &line, qreal scaling)
{
    return lineMetrics(format, line.ascent(), line.descent(), line.leading(), line.height(), scaling);
}
} // namespace

IncrementalDocumentLayout::BlockFormats::BlockFormats()
{
    static std::atomic<quint32> serial{0};
    do
        m_serial = serial.fetch_add(1) + 1;
    while (m_serial == 0);
}

QList<QTextLayout::FormatRange> IncrementalDocumentLayout::BlockFormats::layoutFormats(int from, int to) const
{
    QList<QTextLayout::FormatRange> formats = layoutFormats();
    formats.removeIf([&](const QTextLayout::FormatRange &range) {
        return range.start >= to || range.start + range.length <= from;
    });
    return formats;
}

namespace {
const IncrementalDocumentLayout::BlockFormats *blockFormats(const QTextBlock &block)
{
    return dynamic_cast<const IncrementalDocumentLayout::BlockFormats *>(block.userData());
}

// Applies the block's formats from its user data to layout; returns their serial (0: the block
// has none there, and the layout keeps what its owner set).
// Whether text holds a stretch longer than limit with no place to break a line. Qt lays out such
// a stretch again from its start for every line it fills (10 ms for 10 000 characters, 600 ms
// for 100 000); broken anywhere it is laid out once.
bool hasLongUnbreakableStretch(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return false;
    // Cheap first: a stretch without white space (most text has plenty).
    qsizetype run = 0;
    bool long_ = false;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > limit) {
            long_ = true;
            break;
        }
    }
    if (!long_)
        return false;
    // Scripts written without spaces still break between characters.
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    qsizetype last = 0;
    for (qsizetype at = lines.toNextBoundary(); at != -1; at = lines.toNextBoundary()) {
        if (at - last > limit)
            return true;
        last = at;
    }
    return false;
}

quint32 applyFormats(const QTextBlock &block, QTextLayout *layout)
{
    const auto *data = blockFormats(block);
    if (!data)
        return 0;
    QList<QTextLayout::FormatRange> formats = data->layoutFormats();
    const QString preedit = layout->preeditAreaText();
    if (!preedit.isEmpty()) {
        // The layout's text holds the input method's preedit: its formats cover that text and
        // ours move past it.
        const int at = layout->preeditAreaPosition();
        const int n = int(preedit.size());
        QList<QTextLayout::FormatRange> input;
        for (const QTextLayout::FormatRange &range : layout->formats())
            if (range.start >= at && range.start + range.length <= at + n && range.length > 0)
                input.append(range);
        for (QTextLayout::FormatRange &range : formats) {
            if (range.start >= at)
                range.start += n;
            else if (range.start + range.length > at)
                range.length += n;
        }
        formats += input;
    }
    layout->setFormats(formats);
    return data->serial();
}

// The line of a laid out layout that holds position. QTextLayout::lineForTextPosition walks the
// lines from the first, which a row of thousands of cells asked at every line made quadratic.
QTextLine lineHolding(const QTextLayout &layout, int position)
{
    int low = 0;
    int high = layout.lineCount() - 1;
    if (high < 0)
        return {};
    while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (layout.lineAt(middle).textStart() <= position)
            low = middle;
        else
            high = middle - 1;
    }
    const QTextLine line = layout.lineAt(low);
    return position <= line.textStart() + line.textLength() ? line : QTextLine();
}
} // namespace

IncrementalDocumentLayout::IncrementalDocumentLayout(QTextDocument *document)
    : QAbstractTextDocumentLayout(document)
    , m_generation(nextGeneration())
{
    m_idle.setInterval(0);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        if (m_idleHeld)
            m_idle.stop(); // goes on once released
        else
            idleStep();
    });
    m_settle.setInterval(0);
    m_settle.setSingleShot(true);
    connect(&m_settle, &QTimer::timeout, this, &IncrementalDocumentLayout::settleFormatChanges);
    m_idleFrom = INT_MAX;
}

IncrementalDocumentLayout::~IncrementalDocumentLayout() = default;

IncrementalDocumentLayout::Frame IncrementalDocumentLayout::frame() const
{
    const QTextFrameFormat f = document()->rootFrame()->frameFormat();
    const qreal edge = f.border() + f.padding();
    return {f.leftMargin() + edge, f.topMargin() + edge, f.rightMargin() + edge, f.bottomMargin() + edge};
}

qreal IncrementalDocumentLayout::contentWidth() const
{
    const qreal page = document()->pageSize().width();
    if (page < 0)
        return unwrappedWidth;
    const Frame f = frame();
    return std::max<qreal>(0, page - f.left - f.right);
}

qreal IncrementalDocumentLayout::paintWidth() const
{
    // Unwrapped lines reach past the page: repaint the whole width.
    const qreal page = document()->pageSize().width();
    return page > 0 ? std::max(page, tablesRight()) : unwrappedWidth;
}

qreal IncrementalDocumentLayout::tablesRight() const
{
    if (m_rowRightStale) {
        m_rowRightStale = false;
        m_tablesRight = 0;
        for (const qreal right : m_rowRight)
            m_tablesRight = std::max(m_tablesRight, right);
    }
    return m_tablesRight;
}

void IncrementalDocumentLayout::forgetRemovedRowRights()
{
    // Only documents with a table wider than the text column pay for the walk.
    if (m_rowRight.isEmpty())
        return;
    QHash<int, qreal> kept;
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
        if (tableRowKind(block) == 0)
            continue;
        const auto it = m_rowRight.constFind(block.fragmentIndex());
        if (it != m_rowRight.constEnd())
            kept.insert(it.key(), *it);
    }
    if (kept.size() != m_rowRight.size()) {
        m_rowRight = std::move(kept);
        m_rowRightStale = true;
    }
}

void IncrementalDocumentLayout::noteRowRight(const QTextBlock &block, qreal right)
{
    const int fragment = block.fragmentIndex();
    if (right <= 0) {
        if (!m_rowRight.isEmpty() && m_rowRight.remove(fragment))
            m_rowRightStale = true;
        return;
    }
    auto it = m_rowRight.find(fragment);
    if (it != m_rowRight.end() && *it == right)
        return;
    if (it != m_rowRight.end() && *it >= m_tablesRight)
        m_rowRightStale = true; // the widest may have become narrower
    m_rowRight.insert(fragment, right);
    if (!m_rowRightStale)
        m_tablesRight = std::max(m_tablesRight, right);
}

qreal IncrementalDocumentLayout::scaling() const
{
    const QPaintDevice *device = paintDevice();
    return device ? device->logicalDpiY() / defaultDpi : 1;
}

int IncrementalDocumentLayout::gapAbove(const QTextBlock &block) const
{
    if (!block.isVisible())
        return 0;
    // As in Qt's layout, the first block's top margin adds nothing to the frame's.
    const QTextBlock previous = block.previous();
    if (!previous.isValid())
        return 0;
    // A table's grid reaches halfway into the gap below its last row: room for that.
    const qreal belowTable = tableRowKind(previous) > 0 && tableRowKind(block) != 2 ? 6 : 0;
    return qRound((std::max(block.blockFormat().topMargin(), previous.blockFormat().bottomMargin()) + belowTable)
                  * scaling());
}

qreal IncrementalDocumentLayout::blockTop(const QTextBlock &block) const
{
    return frame().top + block.firstLineNumber();
}

qreal IncrementalDocumentLayout::textTop(const QTextBlock &block) const
{
    return blockTop(block) + gapAbove(block);
}

QTextBlock IncrementalDocumentLayout::blockAtY(qreal y) const
{
    const QTextDocument *doc = document();
    const qreal offset = y - frame().top;
    if (offset < 0)
        return doc->firstBlock();
    if (offset >= doc->lineCount())
        return doc->lastBlock();
    const QTextBlock block = doc->findBlockByLineNumber(int(offset));
    return block.isValid() ? block : doc->lastBlock();
}

bool IncrementalDocumentLayout::isCurrent(const QTextBlock &block) const
{
    const int state = block.userState();
    return state >= 0 && (state >> gapBits) == m_generation;
}

bool IncrementalDocumentLayout::ownLayoutCurrent(const QTextBlock &block, const QTextLayout *layout) const
{
    if (layout->lineCount() == 0)
        return false;
    // Laid out with other formats: they changed while the block was not on screen.
    const auto owned = m_owned.constFind(block.fragmentIndex());
    const auto *data = blockFormats(block);
    if (owned == m_owned.constEnd() || *owned != (data ? data->serial() : 0))
        return false;
    auto *self = const_cast<IncrementalDocumentLayout *>(this);
    // A row laid out with other columns (a new width forgets every table); a row's first line
    // may be narrower than its cell, so its width tells nothing.
    if (tableRowKind(block) > 0)
        return m_rowLaidWith.value(block.fragmentIndex()) == self->tableOf(block)->serial;
    // Laid out at another width: a resize leaves the blocks it has not reached yet this way.
    const QTextBlockFormat format = block.blockFormat();
    return std::abs(layout->lineAt(0).width() - self->expectedFirstLineWidth(block, format)) < 0.01;
}

qreal IncrementalDocumentLayout::expectedFirstLineWidth(const QTextBlock &, const QTextBlockFormat &format)
{
    const qreal expected = contentWidth() - format.rightMargin() - format.leftMargin()
        - format.indent() * document()->indentWidth() - format.textIndent();
    return std::max<qreal>(0, expected);
}

int IncrementalDocumentLayout::tableRowKind(const QTextBlock &block)
{
    return block.isValid() ? block.blockFormat().intProperty(TableRowProperty) : 0;
}

int IncrementalDocumentLayout::tableCellAt(const QString &rowText, int position)
{
    int cell = 0;
    for (int i = 0; i < std::min<int>(position, int(rowText.size())); ++i)
        if (rowText[i] == u'\t')
            ++cell;
    return cell;
}

void IncrementalDocumentLayout::RowEdges::set(int position, qreal x)
{
    // Set from left to right: mostly an append, or the last one set again.
    auto it = m_edges.end();
    if (!m_edges.isEmpty() && m_edges.constLast().position >= position)
        it = std::lower_bound(m_edges.begin(), m_edges.end(), position,
                              [](const Edge &e, int p) { return e.position < p; });
    if (it != m_edges.end() && it->position == position)
        it->x = x;
    else
        m_edges.insert(it, Edge{position, x});
}

qreal IncrementalDocumentLayout::RowEdges::at(int position) const
{
    const auto it = std::lower_bound(m_edges.cbegin(), m_edges.cend(), position,
                                     [](const Edge &e, int p) { return e.position < p; });
    return it != m_edges.cend() && it->position == position ? it->x : qQNaN();
}

std::unique_ptr<QTextLayout> IncrementalDocumentLayout::measureRow(const QTextBlock &block, const QString &text,
                                                                  RowEdges &x)
{
    const auto *data = blockFormats(block);
    // A layout of its own, not the block's: setting formats on that would report an edit.
    auto measure = std::make_unique<QTextLayout>(text, document()->defaultFont(), paintDevice());
    QTextLayout &line = *measure;
    QTextOption option;
    // Qt ignores a line's column count without wrapping; no width is set, so nothing else wraps.
    option.setWrapMode(QTextOption::WrapAnywhere);
    option.setTabStopDistance(1);
    line.setTextOption(option);
    line.setFormats(data ? data->layoutFormats() : block.layout()->formats());
    // Its start and end, and each tab and the character after it.
    x.reset(2 * text.count(u'\t') + 2);
    // A line per cell, placed end to end, measured at the cells' edges only: QTextLine::cursorToX
    // walks its line from the start and looks up a font for every tab on the way, so asking it
    // for every position of one line per row took seconds for a row of a thousand cells.
    line.beginLayout();
    qreal offset = 0;
    int from = 0;
    const int length = int(text.size());
    x.set(0, 0);
    while (from < length) {
        QTextLine cell = line.createLine();
        if (!cell.isValid())
            break;
        const qsizetype tab = text.indexOf(u'\t', from);
        const int stop = int(tab < 0 ? length : tab + 1);
        // Columns count glyphs and a tab counts for none: the cell's characters then its tab.
        // naturalTextWidth counts the tab too, at most a pixel here.
        cell.setNumColumns(std::max(1, int(tab < 0 ? length : tab) - from));
        const int start = cell.textStart();
        const int end = start + cell.textLength();
        if (end <= start)
            break;
        if (end == stop) {
            if (tab >= 0)
                x.set(int(tab), offset + cell.naturalTextWidth());
            x.set(end, offset + cell.horizontalAdvance());
        } else {
            // Glyphs and characters differ (a ligature, a surrogate pair): the edges in this line.
            const qreal origin = cell.cursorToX(start);
            for (qsizetype t = text.indexOf(u'\t', start); t >= 0 && t < end; t = text.indexOf(u'\t', t + 1)) {
                x.set(int(t), offset + cell.cursorToX(int(t)) - origin);
                x.set(int(t) + 1, offset + cell.cursorToX(int(t) + 1) - origin);
            }
            x.set(end, offset + cell.cursorToX(end) - origin);
        }
        offset = x.at(end);
        from = end;
    }
    line.endLayout();
    x.squeeze();
    return measure;
}

QList<qreal> IncrementalDocumentLayout::naturalCellWidths(const QTextBlock &block)
{
    if (isCellRow(block))
        return cellRow(block, false).widths;
    const auto *data = blockFormats(block);
    const quint32 serial = data ? data->serial() : 0;
    const QString text = block.text();
    RowWidths &cached = m_rowWidths[block.fragmentIndex()];
    // Without formats of ours the block's own layout holds them, which may change unseen.
    if (!data || cached.serial != serial || cached.text != text || cached.x.isEmpty()) {
        // The measure itself is not kept: every table row of a long document would hold a layout
        // and its formats (2x the file at 10 MB). A wrapped cell's row measures again when laid out.
        measureRow(block, text, cached.x);
        cached.text = text;
        cached.serial = serial;
    }
    QList<qreal> widths;
    int start = 0;
    for (int i = 0; i <= int(text.size()); ++i) {
        if (i < int(text.size()) && text[i] != u'\t')
            continue;
        widths.append(std::max<qreal>(0, cached.x.at(i) - cached.x.at(start)));
        start = i + 1;
    }
    return widths;
}

std::shared_ptr<const IncrementalDocumentLayout::Table> IncrementalDocumentLayout::tableOf(const QTextBlock &block)
{
    if (auto it = m_tables.constFind(block.fragmentIndex()); it != m_tables.constEnd())
        return *it;
    QTextBlock first = block;
    while (tableRowKind(first) != 1 && tableRowKind(first.previous()) > 0)
        first = first.previous();
    auto table = std::make_shared<Table>();
    static quint64 serial = 0;
    table->serial = ++serial;
    QList<qreal> natural;
    for (QTextBlock row = first; tableRowKind(row) > 0 && (row == first || tableRowKind(row) != 1); row = row.next()) {
        table->rows.push_back(row.fragmentIndex());
        const QList<qreal> cells = naturalCellWidths(row);
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (i >= natural.size())
                natural.append(0);
            natural[i] = std::max(natural[i], cells[i]);
        }
    }
    // Each column as wide as its widest cell; when they do not fit the text column, the narrow
    // ones keep their width and the rest share what is left equally, their text wrapping. No
    // column gets narrower than a few characters: a table too wide for that reaches past the
    // text column, and the view scrolls sideways.
    const qsizetype n = std::max<qsizetype>(1, natural.size());
    natural.resize(n);
    const qreal available = std::max<qreal>(1, contentWidth());
    const qreal minimum = tableMinimumColumn;
    QList<qreal> widths(n);
    qreal total = 0;
    for (qsizetype i = 0; i < n; ++i) {
        widths[i] = std::max(minimum, natural[i] + 2 * tableCellPadding + 1);
        total += widths[i];
    }
    if (total > available) {
        std::vector<bool> fixed(size_t(n), false);
        qreal remaining = available;
        qsizetype open = n;
        for (bool changed = true; changed && open > 0;) {
            changed = false;
            const qreal fair = remaining / qreal(open);
            for (qsizetype i = 0; i < n; ++i) {
                if (!fixed[size_t(i)] && widths[i] <= fair) {
                    fixed[size_t(i)] = true;
                    remaining -= widths[i];
                    --open;
                    changed = true;
                }
            }
        }
        // Shared out too thin, the columns do not fit anyway: each is as wide as its cells need,
        // up to a limit, and the table reaches past the text column.
        const qreal fair = open > 0 ? std::floor(remaining / qreal(open)) : 0;
        for (qsizetype i = 0; i < n; ++i)
            if (!fixed[size_t(i)])
                widths[i] = fair < tableReadableColumn ? std::min(widths[i], tableWidestColumn) : fair;
    }
    table->edges.append(0);
    for (qreal w : std::as_const(widths))
        table->edges.append(table->edges.back() + w);
    for (int row : table->rows)
        m_tables.insert(row, table);
    keepRowsOfSameColumns(*table);
    return table;
}

void IncrementalDocumentLayout::keepRowsOfSameColumns(const Table &table)
{
    // The edit under way forgot this table; with the same columns, the rows laid out with it
    // stay as they are (a row of thousands of cells takes long to lay out again).
    for (const DroppedTable &dropped : m_dropped) {
        if (dropped.serial == 0 || dropped.edges != table.edges || !dropped.block.isValid()
            || std::find(table.rows.begin(), table.rows.end(), dropped.block.fragmentIndex()) == table.rows.end())
            continue;
        for (int row : table.rows) {
            const auto laid = m_rowLaidWith.find(row);
            if (laid != m_rowLaidWith.end() && *laid == dropped.serial)
                *laid = table.serial;
        }
    }
}

void IncrementalDocumentLayout::forgetTables()
{
    // A long document knows tens of thousands of table rows: freeing them held up the first
    // slice of a command over all of it for longer than a frame, so another thread does that.
    constexpr qsizetype freedHere = 4096;
    if (m_tables.size() <= freedHere) {
        m_tables.clear();
        return;
    }
    std::thread([old = std::exchange(m_tables, {})]() mutable { old.clear(); }).detach();
}

IncrementalDocumentLayout::DroppedTable IncrementalDocumentLayout::dropTable(const QTextBlock &block)
{
    const auto it = m_tables.constFind(block.fragmentIndex());
    if (it == m_tables.constEnd())
        return {block, {}, 0};
    const std::shared_ptr<Table> table = *it;
    for (int row : table->rows)
        m_tables.remove(row);
    return {block, table->edges, table->serial};
}

QList<qreal> IncrementalDocumentLayout::tableColumnEdges(const QTextBlock &block) const
{
    if (tableRowKind(block) == 0 || block.document() != document())
        return {};
    auto *self = const_cast<IncrementalDocumentLayout *>(this);
    QList<qreal> edges = self->tableOf(block)->edges;
    const qreal left = frame().left + block.blockFormat().leftMargin();
    for (qreal &x : edges)
        x += left;
    return edges;
}

qreal IncrementalDocumentLayout::layoutTableRow(const QTextBlock &block, const QTextBlockFormat &format,
                                               QTextLayout *layout)
{
    const auto table = tableOf(block);
    m_rowLaidWith.insert(block.fragmentIndex(), table->serial);
    const qreal right = frame().left + format.leftMargin() + table->edges.back();
    noteRowRight(block, right > frame().left + contentWidth() ? right : 0);
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(block.textDirection());
    option.setAlignment(Qt::AlignLeft);
    option.setTabs({});
    // A tab only ends a cell: next to nothing wide.
    option.setTabStopDistance(1);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setPosition(QPointF(frame().left, 0));

    const QString text = block.text();
    const int length = int(text.size());
    naturalCellWidths(block);
    const RowWidths natural = m_rowWidths.value(block.fragmentIndex());
    // Only the cells' edges are measured beforehand; a position inside a cell (where a wrapped
    // line starts) is measured on its cell's line when asked for.
    // Built only when a cell wraps.
    std::unique_ptr<QTextLayout> measure;
    const auto naturalX = [&](int i) {
        if (const qreal known = natural.x.at(i); !std::isnan(known))
            return known;
        if (!measure) {
            RowEdges again;
            measure = measureRow(block, text, again);
        }
        const QTextLine line = lineHolding(*measure, i);
        if (!line.isValid() || std::isnan(natural.x.at(line.textStart())))
            return qQNaN();
        return natural.x.at(line.textStart()) + line.cursorToX(i) - line.cursorToX(line.textStart());
    };
    const qreal s = scaling();
    const qreal left = format.leftMargin();
    const qsizetype columns = table->edges.size() - 1;
    layout->beginLayout();
    int cellStart = 0;
    for (int cell = 0; cellStart <= length; ++cell) {
        int cellEnd = int(text.indexOf(u'\t', cellStart));
        const bool lastCell = cellEnd < 0;
        if (lastCell)
            cellEnd = length;
        // The row's cells beyond the table's columns (none: columns count the widest row).
        const qsizetype column = std::min<qsizetype>(cell, columns - 1);
        const qreal x = left + table->edges[column] + tableCellPadding;
        const qreal width = std::max<qreal>(1, table->edges[column + 1] - table->edges[column] - 2 * tableCellPadding);
        // Lines of a cell end at its tab, which belongs to the cell's last line.
        const int stop = lastCell ? length : cellEnd + 1;
        int end = cellStart;
        qreal y = 0;
        for (;;) {
            QTextLine line = layout->createLine();
            if (!line.isValid())
                break;
            line.setLeadingIncluded(true);
            // What is left of the cell fits: a line just as wide ends at the tab, as the next
            // cell's first character no longer fits (a tab is at most a pixel wide here, and the
            // one at the end must fit too); else the line wraps inside the cell.
            const int from = line.textStart();
            qreal rest = naturalX(cellEnd) - naturalX(std::min(from, cellEnd));
            if (std::isnan(rest))
                rest = width;
            line.setLineWidth(!lastCell && rest + 2 < width ? std::max<qreal>(0, rest) + 2 : width);
            end = line.textStart() + line.textLength();
            bool onlyTabs = true;
            for (int k = stop; k < end && onlyTabs; ++k)
                onlyTabs = text[k] == u'\t';
            if (end > stop && !onlyTabs) {
                // Something unusually narrow followed the tab. Columns count glyphs, in which
                // a tab may count for none: aim until the line ends at the tab.
                int count = stop - line.textStart();
                for (int attempt = 0; attempt < 4 && end != stop; ++attempt) {
                    line.setNumColumns(count, width);
                    end = line.textStart() + line.textLength();
                    count = std::max(1, count + stop - end);
                }
            }
            const LineMetrics m = lineMetrics(format, line, s);
            line.setPosition(QPointF(x, y - m.adjustment));
            y += m.height;
            if (end >= stop)
                break;
        }
        if (lastCell || end >= length)
            break;
        // Tabs that the line took beyond its own (white space does not break) end empty cells,
        // which get no line.
        cell += std::max(0, end - stop);
        cellStart = std::max(cellEnd + 1, end);
    }
    layout->endLayout();
    ++m_blocksLaidOut;
    return linesHeight(layout, format);
}

QTextOption IncrementalDocumentLayout::textOption(const QTextBlockFormat &format, Qt::LayoutDirection direction) const
{
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(direction);
    option.setTabs(format.tabPositions());
    const Qt::Alignment alignment = format.hasProperty(QTextFormat::BlockAlignment) ? format.alignment()
                                                                                    : option.alignment();
    option.setAlignment(visualAlignment(direction, alignment));
    return option;
}

void IncrementalDocumentLayout::breakLines(QTextLayout *layout, const QTextBlockFormat &format,
                                           Qt::LayoutDirection direction, bool paragraphStart) const
{
    const qreal s = scaling();
    const qreal left = format.leftMargin() + format.indent() * document()->indentWidth();
    const qreal right = contentWidth() - format.rightMargin();
    qreal y = 0;
    layout->beginLayout();
    // Only the paragraph's first line takes the first-line indent.
    for (bool first = paragraphStart;; first = false) {
        QTextLine line = layout->createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        qreal l = left;
        qreal r = right;
        if (first) {
            if (direction == Qt::RightToLeft)
                r -= format.textIndent();
            else
                l += format.textIndent();
        }
        line.setLineWidth(std::max<qreal>(0, r - l));
        const LineMetrics m = lineMetrics(format, line, s);
        line.setPosition(QPointF(l, y - m.adjustment));
        y += m.height;
    }
    layout->endLayout();
}

qreal IncrementalDocumentLayout::layoutLines(const QTextBlock &block, const QTextBlockFormat &format,
                                             QTextLayout *layout)
{
    if (tableRowKind(block) > 0)
        return layoutTableRow(block, format, layout);
    noteRowRight(block, 0);
    const QTextDocument *doc = document();
    const Qt::LayoutDirection direction = block.textDirection();
    QTextOption option = textOption(format, direction);
    if (format.nonBreakableLines() || doc->pageSize().width() < 0)
        option.setWrapMode(QTextOption::ManualWrap);
    else if (option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere && hasLongUnbreakableStretch(block.text(), 4096))
        option.setWrapMode(QTextOption::WrapAnywhere);
    layout->setTextOption(option);
    // Relative to the block: the block's y is added when drawing, so no edit moves later layouts.
    layout->setPosition(QPointF(frame().left, 0));

    breakLines(layout, format, direction, true);
    ++m_blocksLaidOut;
    return linesHeight(layout, format);
}

qreal IncrementalDocumentLayout::linesHeight(const QTextLayout *layout, const QTextBlockFormat &format) const
{
    if (layout->lineCount() == 0)
        return 0;
    if (format.intProperty(TableRowProperty) > 0) {
        // Cells stand side by side: the row is as high as its highest cell.
        qreal bottom = 0;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            bottom = std::max(bottom, line.y() + lineMetrics(format, line, scaling()).adjustment
                                          + lineMetrics(format, line, scaling()).height);
        }
        return bottom;
    }
    const QTextLine last = layout->lineAt(layout->lineCount() - 1);
    const LineMetrics m = lineMetrics(format, last, scaling());
    return last.y() + m.adjustment + m.height;
}

bool IncrementalDocumentLayout::storeHeight(const QTextBlock &block, qreal lines)
{
    const int gap = block.isVisible() ? gapAbove(block) : 0;
    const int height = block.isVisible() ? gap + qRound(lines) : 0;
    QTextBlock(block).setUserState((m_generation << gapBits) | std::min(gap, maxGap));
    if (block.lineCount() == height)
        return false;
    QTextBlock(block).setLineCount(height);
    return true;
}

bool IncrementalDocumentLayout::measure(const QTextBlock &block)
{
    if (!block.isVisible())
        return storeHeight(block, 0);
    if (isLong(block)) {
        if (m_edit.from < 0 || !editLong(block, m_edit.from, m_edit.removed, m_edit.added))
            forgetLongLines(block);
        m_edit.from = -1;
        return measureLong(block);
    }
    m_cellRowKind.remove(block.fragmentIndex());
    if (isCellRow(block))
        return measureCells(block, true);
    m_cellRows.erase(block.fragmentIndex());
    const QTextBlockFormat format = block.blockFormat();
    const auto *data = blockFormats(block);
    if (!data || m_owned.contains(block.fragmentIndex())) {
        // Its own layout is in use (or holds the formats): lay that out.
        QTextLayout *own = block.layout();
        if (!ownLayoutCurrent(block, own)) {
            m_owned.insert(block.fragmentIndex(), applyFormats(block, own));
            noteFormatsSet(block);
            layoutLines(block, format, own);
        }
        return storeHeight(block, linesHeight(own, format));
    }
    // Laid out as its own layout would be, in a layout that goes away again.
    QTextLayout scratch(block);
    scratch.setFormats(data->layoutFormats());
    noteFormatsSet(block);
    return storeHeight(block, layoutLines(block, format, &scratch));
}

void IncrementalDocumentLayout::noteFormatsSet(const QTextBlock &block)
{
    // Setting a block's formats reports its block as changed to the document, which keeps that
    // until the next edit (and then reports the edit as that much larger) or until the document
    // has its layout handle it: the latter happens after documentChanged by itself, and is
    // brought about by settleFormatChanges elsewhere.
    if (m_inChange || !blockFormats(block))
        return;
    const int from = block.position();
    const int to = from + block.length();
    m_touchedFrom = m_touchedFrom < 0 ? from : std::min(m_touchedFrom, from);
    m_touchedTo = std::max(m_touchedTo, to);
}

void IncrementalDocumentLayout::settleFormatChanges()
{
    if (m_touchedFrom < 0)
        return;
    QTextDocument *doc = document();
    const int end = doc->characterCount();
    const int from = std::min(m_touchedFrom, end);
    const int length = std::clamp(m_touchedTo, from, end) - from;
    m_touchedFrom = m_touchedTo = -1;
    m_settling = {from, length};
    doc->markContentsDirty(from, length);
    m_settling = {-1, -1};
}

void IncrementalDocumentLayout::settleOutsideEdits(const QTextBlock &laidOut)
{
    // Inside an edit (or its report) settling would cut the edit's report short. A cursor tells:
    // there it leaves its x unset, elsewhere it takes it from the block's lines.
    if (laidOut.isValid() && laidOut.isVisible() && laidOut.layout()->lineCount() > 0) {
        QTextCursor probe(laidOut);
        probe.setPosition(laidOut.position());
        if (probe.verticalMovementX() != -1) {
            settleFormatChanges();
            return;
        }
    }
    m_settle.start();
}

bool IncrementalDocumentLayout::ensureCurrent(const QTextBlock &block)
{
    if (isCurrent(block))
        return false;
    return measure(block);
}

bool IncrementalDocumentLayout::ensureOwnLayout(const QTextBlock &block)
{
    if (!block.isVisible())
        return ensureCurrent(block);
    if (isLong(block))
        return measureLong(block);
    if (isCellRow(block))
        return measureCells(block, false);
    QTextLayout *own = block.layout();
    const QTextBlockFormat format = block.blockFormat();
    if (!ownLayoutCurrent(block, own)) {
        m_owned.insert(block.fragmentIndex(), applyFormats(block, own));
        noteFormatsSet(block);
        layoutLines(block, format, own);
    } else if (isCurrent(block)) {
        return false;
    }
    return storeHeight(block, linesHeight(own, format));
}

int IncrementalDocumentLayout::estimatedHeight(const QTextBlock &block, qreal charWidth, qreal lineHeight) const
{
    if (!block.isVisible())
        return 0;
    const QTextBlockFormat format = block.blockFormat();
    const qreal width = std::max<qreal>(1, contentWidth() - format.leftMargin() - format.rightMargin());
    const qreal lines = std::max<qreal>(1, std::ceil(block.length() * charWidth / width));
    return gapAbove(block) + qRound(lines * format.lineHeight(lineHeight, scaling()));
}

void IncrementalDocumentLayout::noteHeightChanged(const QTextBlock &block)
{
    const qreal top = blockTop(block);
    m_changedFrom = m_changedFrom < 0 ? top : std::min(m_changedFrom, top);
}

void IncrementalDocumentLayout::announce()
{
    // The size first: a view that keeps its place when content above it moves needs the new
    // scroll range by the time it hears of the move.
    const QSizeF size = documentSize();
    const qreal oldBottom = m_reportedSize.height();
    if (size != m_reportedSize) {
        m_reportedSize = size;
        emit documentSizeChanged(size);
    }
    if (m_changedFrom >= 0) {
        const qreal from = m_changedFrom;
        m_changedFrom = -1;
        // Down to the old end as well: what was painted below a shorter document must go.
        const qreal bottom = std::max(size.height(), oldBottom);
        emit update(QRectF(0, from, paintWidth(), std::max<qreal>(bottom - from, 1)));
    }
}

void IncrementalDocumentLayout::documentChanged(int from, int removed, int added)
{
    // Only the formats this layout set, reported back: nothing changed.
    if (from == m_settling.first && removed == m_settling.second && added == m_settling.second)
        return;
    QTextDocument *doc = document();
    const int blocks = doc->blockCount();
    const qreal width = contentWidth();
    const bool widthChanged = width != m_width;
    m_width = width;
    const int end = std::max(0, doc->characterCount() - 1);
    // Qt reports a block's format change as its text and separator: a change that ends where a
    // block starts and adds no block leaves that block as it was (Qt's own layouts read it so).
    const int lastChanged = blocks == m_blockCount && added > 0 ? from + added - 1 : from + added;
    QTextBlock first = doc->findBlock(std::clamp(from, 0, end));
    QTextBlock last = doc->findBlock(std::clamp(lastChanged, 0, end));
    if (!first.isValid())
        first = doc->firstBlock();
    if (!last.isValid())
        last = doc->lastBlock();
    // Blocks added or removed before the idle layout's place move it.
    if (m_idleFrom != INT_MAX && first.blockNumber() < m_idleFrom)
        m_idleFrom = std::max(first.blockNumber(), m_idleFrom + blocks - m_blockCount);
    // Blocks added or removed move every block below them, whatever the heights of those touched.
    const bool blocksMoved = blocks != m_blockCount;
    // Removed blocks may leave their fragment numbers to new ones: known tables are worked out again.
    if (blocks < m_blockCount || widthChanged)
        forgetTables();
    if (blocks < m_blockCount)
        forgetRemovedRowRights();
    if (m_rowWidths.size() > 4 * blocks + 1024) {
        m_rowWidths.clear();
        m_rowLaidWith.clear();
    }
    m_blockCountBefore = m_blockCount;
    m_blockCount = blocks;
    // The tables the change touches (with the rows beside it), and their columns before it: a
    // new cell width moves the text of every row.
    m_dropped = dropTouchedTables(first, last);
    const std::vector<DroppedTable> &tables = m_dropped;
    const auto forget = qScopeGuard([this] { m_dropped.clear(); });

    if (widthChanged) {
        // Blocks laid out at the old width are stale by that alone: nothing to visit now.
        m_generation = nextGeneration();
        m_idleFrom = 0;
        m_changedFrom = 0;
        m_idle.start();
    }
    // A new page size (or a new layout) reports the whole document as changed without any
    // change to its blocks.
    const bool pageOnly = from == 0 && removed == 0 && added == doc->characterCount();
    // Called by the document for a change, which it forgets once this returns.
    const QScopedValueRollback<bool> inChange(m_inChange, !pageOnly);
    // An edit inside one block, for a block laid out in pieces: only the piece it touched changes.
    m_edit = {!blocksMoved && first == last && !pageOnly && !widthChanged ? from : -1, removed, added};
    const auto noEdit = qScopeGuard([this] { m_edit.from = -1; });
    if (blocks < m_blockCountBefore) {
        m_long.clear(); // their fragment numbers may be another block's now
        m_cellRows.clear();
        m_cellRowKind.clear();
    }
    if (!pageOnly) {
        // A block's bottom margin is part of the next block's gap.
        const QTextBlock after = last.next();
        const int count = last.blockNumber() - first.blockNumber() + 1;
        if (count <= syncBlocks)
            layOutChangedBlocks(first, last, after, blocksMoved);
        else if (m_keepHeights && !blocksMoved && !widthChanged)
            dropLayoutsKeepingHeights(first, last, after);
        else
            estimateChangedBlocks(first, last, after);
    }
    if (!pageOnly && !widthChanged)
        relayoutTables(tables);
    if (m_idle.isActive())
        layoutVisible();
    announce();
    if (pageOnly)
        settleFormatChanges();
}

std::vector<IncrementalDocumentLayout::DroppedTable> IncrementalDocumentLayout::dropTouchedTables(const QTextBlock &first,
                                                                                                const QTextBlock &last)
{
    std::vector<DroppedTable> tables;
    const QTextBlock from = first.previous().isValid() ? first.previous() : first;
    const QTextBlock to = last.next().isValid() ? last.next() : last;
    const int count = to.blockNumber() - from.blockNumber() + 1;
    for (QTextBlock block = from; block.isValid(); block = block.next()) {
        // A long change: only its ends can be rows of a table that reaches outside it.
        if (count <= syncBlocks || block == from || block == to || block == first || block == last) {
            DroppedTable dropped = dropTable(block);
            if (!dropped.edges.isEmpty() || tableRowKind(block) > 0)
                tables.push_back(std::move(dropped));
        }
        if (block == to)
            break;
    }
    if (count > syncBlocks)
        forgetTables();
    return tables;
}

void IncrementalDocumentLayout::layOutChangedBlocks(const QTextBlock &first, const QTextBlock &last,
                                                    const QTextBlock &after, bool blocksMoved)
{
    bool heightChanged = false;
    if (blocksMoved) {
        heightChanged = true;
        noteHeightChanged(first);
    }
    for (QTextBlock block = first;; block = block.next()) {
        // Its text or formats changed: a layout of its own is laid out again.
        if (m_owned.contains(block.fragmentIndex()))
            block.layout()->clearLayout();
        if (measure(block) && !heightChanged) {
            heightChanged = true;
            noteHeightChanged(block);
        }
        if (block == last)
            break;
    }
    if (after.isValid()) {
        // Only its gap can have changed: its lines stay as they are.
        const int gap = after.userState() & maxGap;
        const bool changed = isCurrent(after) && after.isVisible() && gap < maxGap
            ? storeHeight(after, after.lineCount() - gap)
            : measure(after);
        if (changed && !heightChanged) {
            heightChanged = true;
            noteHeightChanged(after);
        }
    }
    if (heightChanged) {
        // What moved is repainted from the first changed block: its own text (or the
        // caret that was in it) changed too, even when its height did not.
        noteHeightChanged(first);
    } else {
        const qreal top = blockTop(first);
        emit update(QRectF(0, top, paintWidth(), blockTop(last) + last.lineCount() - top));
    }
}

// Blocks keep the heights they had; their own layouts go, and what is on screen is
// laid out again now (the rest when it is painted or hit).
void IncrementalDocumentLayout::dropLayoutsKeepingHeights(const QTextBlock &first, const QTextBlock &last,
                                                          const QTextBlock &after)
{
    const QTextBlock stop = after.isValid() ? after : last;
    for (QTextBlock block = first;; block = block.next()) {
        if (m_owned.contains(block.fragmentIndex()))
            block.layout()->clearLayout();
        forgetLongLines(block);
        if (block == stop)
            break;
    }
    const qreal top = blockTop(first);
    emit update(QRectF(0, top, paintWidth(), blockTop(stop) + stop.lineCount() - top));
    layoutVisible();
}

// Too many to lay out now: new blocks get an estimate, known ones keep their height
// until the idle layout reaches them.
void IncrementalDocumentLayout::estimateChangedBlocks(const QTextBlock &first, const QTextBlock &last,
                                                      const QTextBlock &after)
{
    const QFontMetricsF metrics(document()->defaultFont());
    const qreal charWidth = metrics.averageCharWidth();
    const qreal lineHeight = metrics.lineSpacing();
    const QTextBlock stop = after.isValid() ? after : last;
    for (QTextBlock block = first;; block = block.next()) {
        block.setUserState(-1);
        if (m_owned.contains(block.fragmentIndex()))
            block.layout()->clearLayout();
        forgetLongLines(block);
        // A block that never had a height holds the tree's default of 1.
        if (block.lineCount() == 1)
            block.setLineCount(estimatedHeight(block, charWidth, lineHeight));
        if (block == stop)
            break;
    }
    m_idleFrom = std::min(m_idleFrom, first.blockNumber());
    noteHeightChanged(first);
    m_idle.start();
}

void IncrementalDocumentLayout::relayoutTables(const std::vector<DroppedTable> &tables)
{
    std::vector<const Table *> done;
    for (const DroppedTable &dropped : tables) {
        const QTextBlock &block = dropped.block;
        if (!block.isValid() || tableRowKind(block) == 0)
            continue;
        const auto table = tableOf(block);
        if (std::find(done.begin(), done.end(), table.get()) != done.end())
            continue;
        done.push_back(table.get());
        if (table->edges == dropped.edges)
            continue;
        QTextBlock row = block;
        while (tableRowKind(row) != 1 && tableRowKind(row.previous()) > 0)
            row = row.previous();
        // The whole table is repainted: its grid moved.
        noteHeightChanged(row);
        const QTextBlock first = row;
        for (; tableRowKind(row) > 0 && (row == first || tableRowKind(row) != 1); row = row.next()) {
            if (moveRowToColumns(row, dropped, *table))
                continue;
            if (m_owned.contains(row.fragmentIndex()))
                row.layout()->clearLayout();
            measure(row);
        }
        if (row.isValid())
            measure(row); // its gap above
    }
}

bool IncrementalDocumentLayout::moveRowToColumns(const QTextBlock &row, const DroppedTable &before, const Table &table)
{
    // A key in a cell of a table too wide for the text column changes that column's width, and
    // so the place of every cell right of it in every row. A row whose cells wrap neither
    // before nor after keeps its lines and its height: they only move sideways.
    if (isCellRow(row)) {
        // Its cells are placed from the columns when drawn: only those that wrap differently
        // are laid out again.
        if (measureCells(row, false))
            noteHeightChanged(row);
        return true;
    }
    const QList<qreal> &from = before.edges;
    const QList<qreal> &to = table.edges;
    // Laid out with these columns already: the rows the change touched.
    if (isCurrent(row) && m_rowLaidWith.value(row.fragmentIndex()) == table.serial)
        return true;
    if (from.size() != to.size() || to.size() < 2 || !isCurrent(row)
        || m_rowLaidWith.value(row.fragmentIndex()) != before.serial)
        return false;
    const QList<qreal> natural = naturalCellWidths(row);
    for (qsizetype c = 0; c + 1 < to.size(); ++c) {
        const qreal was = from[c + 1] - from[c];
        const qreal is = to[c + 1] - to[c];
        // As wide as the widest cell of its column leaves it a pixel to spare (see tableOf).
        if (was != is && natural.value(c) + 1 > std::min(was, is) - 2 * tableCellPadding)
            return false;
    }
    if (m_owned.contains(row.fragmentIndex())) {
        QTextLayout *layout = row.layout();
        const QString text = row.text();
        const qsizetype columns = to.size() - 1;
        qsizetype cell = 0;
        int at = 0;
        for (int i = 0; i < layout->lineCount(); ++i) {
            QTextLine line = layout->lineAt(i);
            for (; at < line.textStart(); ++at)
                cell += text[at] == u'\t';
            const qsizetype column = std::min(cell, columns - 1);
            line.setPosition(line.position() + QPointF(to[column] - from[column], 0));
        }
    }
    m_rowLaidWith.insert(row.fragmentIndex(), table.serial);
    const qreal right = frame().left + row.blockFormat().leftMargin() + to.back();
    noteRowRight(row, right > frame().left + contentWidth() ? right : 0);
    return true;
}

void IncrementalDocumentLayout::layoutVisible()
{
    const QRectF area = m_lastPaint.isValid() ? m_lastPaint : QRectF(0, 0, 1, 2000);
    const qreal bottom = area.bottom() + visibleSlack;
    for (QTextBlock block = blockAtY(area.top()); block.isValid() && blockTop(block) <= bottom; block = block.next())
        if (ensureOwnLayout(block))
            noteHeightChanged(block);
}

void IncrementalDocumentLayout::idleStep()
{
    QElapsedTimer timer;
    timer.start();
    QTextBlock block = m_idleFrom == INT_MAX ? QTextBlock() : document()->findBlockByNumber(m_idleFrom);
    while (block.isValid()) {
        if (ensureCurrent(block))
            noteHeightChanged(block);
        block = block.next();
        if (timer.nsecsElapsed() >= idleSliceNs)
            break;
    }
    if (block.isValid()) {
        m_idleFrom = block.blockNumber();
    } else {
        m_idleFrom = INT_MAX;
        m_idle.stop();
    }
    announce();
    settleFormatChanges();
}

void IncrementalDocumentLayout::holdIdleLayout(bool held)
{
    m_idleHeld = held;
    if (!held && m_idleFrom != INT_MAX)
        m_idle.start();
}

void IncrementalDocumentLayout::finishLayout()
{
    while (isLayoutPending())
        idleStep();
}

void IncrementalDocumentLayout::draw(QPainter *painter, const PaintContext &context)
{
    const QSizeF size = documentSize();
    const QRectF clip = context.clip.isValid() ? context.clip : QRectF(QPointF(0, 0), size);
    // Remember roughly what is on screen: a large change lays that out first. A repaint of a
    // line or a scrolled strip adds to it; a larger paint replaces it.
    if (!m_lastPaint.isValid() || clip.height() >= visibleSlack
        || !m_lastPaint.intersects(clip.adjusted(0, -visibleSlack, 0, visibleSlack)))
        m_lastPaint = clip;
    else
        m_lastPaint |= clip;

    bool laidOut = false;
    for (QTextBlock block = blockAtY(clip.top()); block.isValid(); block = block.next()) {
        if (ensureOwnLayout(block)) {
            noteHeightChanged(block);
            laidOut = true;
        }
        const qreal top = blockTop(block);
        if (top > clip.bottom())
            break;
        if (!block.isVisible())
            continue;
        const int position = block.position();
        const int length = block.length();
        QTextLayout *layout = block.layout();
        const QPointF offset(0, top + gapAbove(block));
        if (isLong(block)) {
            const QBrush background = block.blockFormat().background();
            if (background.style() != Qt::NoBrush)
                painter->fillRect(QRectF(frame().left, offset.y(), contentWidth(), block.lineCount() - gapAbove(block)),
                                  background);
            drawLong(painter, context, block, offset, clip, &laidOut);
            continue;
        }
        if (isCellRow(block)) {
            const QBrush background = block.blockFormat().background();
            if (background.style() != Qt::NoBrush)
                painter->fillRect(QRectF(blockBoundingRect(block).topLeft(),
                                         QSizeF(tableOf(block)->edges.back(), block.lineCount() - gapAbove(block))),
                                  background);
            drawCells(painter, context, block, offset, clip, &laidOut);
            continue;
        }

        const QBrush background = block.blockFormat().background();
        if (background.style() != Qt::NoBrush)
            painter->fillRect(layout->boundingRect().translated(layout->position() + offset), background);

        QList<QTextLayout::FormatRange> selections;
        for (const Selection &range : context.selections) {
            const int start = range.cursor.selectionStart() - position;
            const int end = range.cursor.selectionEnd() - position;
            if (start < length && end > 0 && end > start) {
                selections.append({start, end - start, range.format});
            } else if (!range.cursor.hasSelection() && range.format.hasProperty(QTextFormat::FullWidthSelection)
                       && block.contains(range.cursor.position())) {
                // A full-width selection without a selection marks the line of its position.
                const QTextLine line = layout->lineForTextPosition(range.cursor.position() - position);
                if (!line.isValid())
                    continue;
                QTextLayout::FormatRange o{line.textStart(), line.textLength(), range.format};
                if (o.start + o.length == length - 1)
                    ++o.length; // the line break
                selections.append(o);
            }
        }
        painter->setPen(context.palette.color(QPalette::Text));
        if (tableRowKind(block) > 0 && layout->lineCount() > wideRowLines)
            drawTableRowLines(painter, layout, offset, selections, clip);
        else
            layout->draw(painter, offset, selections, clip);

        const int cursor = context.cursorPosition;
        const bool preedit = cursor < -1 && !layout->preeditAreaText().isEmpty();
        if ((cursor >= position && cursor < position + length) || preedit) {
            if (!preedit && drawCaretInEmptyCell(painter, block, offset, cursor - position, context.palette))
                continue;
            layout->drawCursor(painter, offset, preedit ? layout->preeditAreaPosition() - (cursor + 2) : cursor - position,
                               m_cursorWidth);
        }
    }
    // Heights found while painting reach the scroll bars from the event loop, not from here.
    if (laidOut)
        m_idle.start();
    settleFormatChanges();
}

int IncrementalDocumentLayout::hitTest(const QPointF &point, Qt::HitTestAccuracy accuracy) const
{
    auto *self = const_cast<IncrementalDocumentLayout *>(this);
    QTextBlock laidOut;
    const auto settle = qScopeGuard([self, &laidOut] {
        if (self->m_touchedFrom >= 0)
            self->settleOutsideEdits(laidOut);
    });
    const QTextDocument *doc = document();
    const bool exact = accuracy == Qt::ExactHit;
    const qreal top = frame().top;
    if (point.y() < top && exact)
        return -1;
    if (point.y() >= top + doc->lineCount() && exact)
        return -1;
    QTextBlock block = blockAtY(point.y());
    while (block.isValid() && !block.isVisible())
        block = block.next();
    if (!block.isValid())
        return exact ? -1 : doc->characterCount() - 1;
    if (self->ensureOwnLayout(block)) {
        self->noteHeightChanged(block);
        self->m_idle.start();
    }
    qreal y = point.y() - textTop(block);
    if (y < 0) {
        if (exact)
            return -1;
        // In the gap above a block: the nearer of its first line and the last line of the one before.
        QTextBlock previous = block.previous();
        while (previous.isValid() && !previous.isVisible())
            previous = previous.previous();
        if (previous.isValid() && point.y() < blockTop(block) + gapAbove(block) / 2.0) {
            block = previous;
            if (self->ensureOwnLayout(block)) {
                self->noteHeightChanged(block);
                self->m_idle.start();
            }
            y = point.y() - textTop(block);
        }
    }
    laidOut = block;
    if (isLong(block))
        return self->hitTestLong(block, QPointF(point.x(), y), exact);
    if (isCellRow(block))
        return self->hitTestCells(block, QPointF(point.x(), y), exact);
    const QTextLayout *layout = block.layout();
    if (layout->lineCount() == 0)
        return exact ? -1 : block.position();
    if (tableRowKind(block) > 0)
        return tableHitTest(block, layout, QPointF(point.x(), y), exact);
    int index = 0;
    for (int i = 1; i < layout->lineCount() && layout->lineAt(i).y() <= y; ++i)
        index = i;
    const QTextLine line = layout->lineAt(index);
    const qreal x = point.x() - layout->position().x();
    if (exact) {
        if (y < line.y() || y > line.y() + line.height() || x < line.x() || x > line.x() + line.naturalTextWidth())
            return -1;
        return block.position() + line.xToCursor(x, QTextLine::CursorOnCharacter);
    }
    return block.position() + line.xToCursor(x);
}

QSizeF IncrementalDocumentLayout::documentSize() const
{
    const QTextDocument *doc = document();
    const Frame f = frame();
    // As in Qt's layout, the last block's bottom margin adds nothing to the frame's.
    // A table wider than the text column widens the document: the view scrolls sideways.
    const qreal right = tablesRight();
    const qreal width = std::max<qreal>(0, doc->pageSize().width());
    return QSizeF(right > 0 ? std::max(width, right + f.right) : width, f.top + doc->lineCount() + f.bottom);
}

QRectF IncrementalDocumentLayout::frameBoundingRect(QTextFrame *frame) const
{
    if (frame != document()->rootFrame())
        return QRectF();
    return QRectF(QPointF(0, 0), documentSize());
}

QRectF IncrementalDocumentLayout::blockBoundingRect(const QTextBlock &block) const
{
    if (!block.isValid() || !block.isVisible() || block.document() != document())
        return QRectF();
    auto *self = const_cast<IncrementalDocumentLayout *>(this);
    if (self->ensureOwnLayout(block)) {
        self->noteHeightChanged(block);
        self->m_idle.start();
    }
    if (isLong(block))
        return QRectF(frame().left, textTop(block), contentWidth(), block.lineCount() - gapAbove(block));
    if (isCellRow(block))
        return QRectF(frame().left + block.blockFormat().leftMargin(), textTop(block), self->tableOf(block)->edges.back(),
                      block.lineCount() - gapAbove(block));
    if (m_touchedFrom >= 0)
        self->settleOutsideEdits(block);
    const QTextLayout *layout = block.layout();
    QRectF rect = layout->boundingRect();
    rect.moveTopLeft(QPointF(layout->position().x(), textTop(block)));
    return rect;
}

int IncrementalDocumentLayout::tableHitTest(const QTextBlock &block, const QTextLayout *layout,
                                           const QPointF &point, bool exact) const
{
    // Cells stand side by side: the column under x first, then the line of that cell under y.
    const QList<qreal> edges = tableColumnEdges(block);
    int cell = 0;
    while (cell + 2 < edges.size() && point.x() >= edges[cell + 1])
        ++cell;
    const QString text = block.text();
    int cellStart = 0;
    for (int c = 0; c < cell; ++c) {
        const int tab = int(text.indexOf(u'\t', cellStart));
        if (tab < 0)
            break;
        cellStart = tab + 1;
    }
    int cellEnd = int(text.indexOf(u'\t', cellStart));
    if (cellEnd < 0)
        cellEnd = int(text.size());
    QTextLine best;
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        const int start = line.textStart();
        if (start < cellStart || (start >= cellEnd && start != cellStart))
            continue;
        if (!best.isValid() || line.y() <= point.y())
            best = line;
    }
    if (!best.isValid())
        return exact ? -1 : block.position() + cellStart;
    const qreal x = point.x() - layout->position().x();
    if (exact) {
        if (point.y() < best.y() || point.y() > best.y() + best.height() || x < best.x()
            || x > best.x() + best.naturalTextWidth())
            return -1;
        return block.position() + best.xToCursor(x, QTextLine::CursorOnCharacter);
    }
    const int position = best.xToCursor(x);
    return block.position() + std::clamp(position, cellStart, cellEnd);
}

void IncrementalDocumentLayout::drawTableRowLines(QPainter *painter, const QTextLayout *layout, const QPointF &offset,
                                                  const QList<QTextLayout::FormatRange> &selections,
                                                  const QRectF &clip) const
{
    // A row's lines are its cells' lines, left to right: only those within the clip are drawn.
    // QTextLayout::draw would draw every one of them, as it skips lines by their y alone.
    // Unlike it, a single line draws without the layout's position.
    const QPointF origin = offset + layout->position();
    const qreal left = clip.left() - origin.x();
    const qreal right = clip.right() - origin.x();
    int low = 0;
    int high = layout->lineCount();
    while (low < high) {
        const int middle = (low + high) / 2;
        const QTextLine line = layout->lineAt(middle);
        if (line.x() + line.width() < left)
            low = middle + 1;
        else
            high = middle;
    }
    // A narrow line of a wide cell may stand before a wider one that still shows: back up to
    // the first line of that x.
    while (low > 0 && layout->lineAt(low - 1).x() == layout->lineAt(low).x())
        --low;
    for (int i = low; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        if (line.x() > right)
            break;
        const int start = line.textStart();
        const int end = start + line.textLength();
        QList<std::pair<QRectF, const QTextLayout::FormatRange *>> selected;
        for (const QTextLayout::FormatRange &range : selections) {
            const int from = std::max(start, range.start);
            const int to = std::min(end, range.start + range.length);
            if (from >= to)
                continue;
            const qreal x1 = line.cursorToX(from);
            const qreal x2 = line.cursorToX(to);
            const QRectF rect(origin.x() + std::min(x1, x2), origin.y() + line.y(), std::abs(x2 - x1), line.height());
            if (range.format.background().style() != Qt::NoBrush)
                painter->fillRect(rect, range.format.background());
            selected.append({rect, &range});
        }
        line.draw(painter, origin);
        // The selected text again in the selection's colour, as QTextLayout::draw has it.
        for (const auto &[rect, range] : std::as_const(selected)) {
            if (range->format.foreground().style() == Qt::NoBrush)
                continue;
            painter->save();
            painter->setClipRect(rect, Qt::IntersectClip);
            painter->setPen(range->format.foreground().color());
            line.draw(painter, origin);
            painter->restore();
        }
    }
}

bool IncrementalDocumentLayout::drawCaretInEmptyCell(QPainter *painter, const QTextBlock &block, const QPointF &offset,
                                                     int position, const QPalette &palette)
{
    // An empty cell has no line of its own (its tab ends the line before): the caret goes to the
    // cell's start instead of the end of that line.
    if (tableRowKind(block) == 0)
        return false;
    const QString text = block.text();
    const int cell = tableCellAt(text, position);
    int cellStart = 0;
    for (int c = 0; c < cell; ++c)
        cellStart = int(text.indexOf(u'\t', cellStart)) + 1;
    const QTextLayout *layout = block.layout();
    for (int i = 0; i < layout->lineCount(); ++i)
        if (layout->lineAt(i).textStart() == cellStart)
            return false;
    const QList<qreal> edges = tableColumnEdges(block);
    if (cell + 1 >= edges.size() || layout->lineCount() == 0)
        return false;
    const QTextLine first = layout->lineAt(0);
    painter->fillRect(QRectF(edges[cell] + tableCellPadding, offset.y() + first.y(), m_cursorWidth, first.height()),
                      palette.text());
    return true;
}

// ---- Blocks laid out in pieces ----

bool IncrementalDocumentLayout::isLong(const QTextBlock &block) const
{
    // Table rows lay their cells out themselves; a text that does not wrap has one line anyway.
    return block.length() > longBlockLength && block.isVisible() && tableRowKind(block) == 0
        && document()->pageSize().width() >= 0 && !block.blockFormat().nonBreakableLines();
}

bool IncrementalDocumentLayout::isLaidOutInPieces(const QTextBlock &block) const
{
    return block.isValid() && block.document() == document() && (isLong(block) || isCellRow(block));
}

IncrementalDocumentLayout::PieceState IncrementalDocumentLayout::pieceState(const QTextBlock &block) const
{
    const auto it = m_long.find(block.fragmentIndex());
    if (!isLaidOutInPieces(block) || it == m_long.end())
        return {};
    PieceState state;
    for (const Piece &piece : it->second->pieces) {
        state.starts.append(piece.start);
        if (piece.layout && piece.layout->lineCount() > 0) {
            ++state.laidOut;
            state.lines.append({piece.start, piece.layout->text(), piece.layout->formats()});
        }
    }
    return state;
}

void IncrementalDocumentLayout::cutPieces(const QString &text, int from, int to, std::vector<Piece> &out) const
{
    // Each cut after a space near every pieceLength characters, so that a piece ends a line where
    // the whole text would often break it anyway; text without spaces there is cut where it is.
    constexpr int look = 256;
    int start = from;
    while (start < to) {
        out.push_back({start, 0, nullptr});
        if (to - start <= pieceLength + pieceLength / 2)
            break;
        int cut = start + pieceLength;
        const int limit = std::min(to - 1, cut + look);
        int at = cut;
        while (at < limit && !text[at].isSpace())
            ++at;
        if (at < limit) {
            cut = at + 1;
        } else if (text[cut].isLowSurrogate()) {
            ++cut;
        }
        start = cut;
    }
}

int IncrementalDocumentLayout::estimatedPieceHeight(const QTextBlock &block, int characters, const LongBlock *data) const
{
    if (data && data->charsPerLine > 0)
        return qRound(std::max<qreal>(1, std::ceil(characters / data->charsPerLine)) * data->lineHeight);
    const QFontMetricsF metrics(document()->defaultFont());
    const QTextBlockFormat format = block.blockFormat();
    const qreal width = std::max<qreal>(1, contentWidth() - format.leftMargin() - format.rightMargin());
    const qreal lines = std::max<qreal>(1, std::ceil(characters * metrics.averageCharWidth() / width));
    return qRound(lines * format.lineHeight(metrics.lineSpacing(), scaling()));
}

const QString &IncrementalDocumentLayout::longText(const QTextBlock &block, LongBlock &data)
{
    if (!data.textCurrent) {
        data.text = block.text();
        data.textCurrent = true;
    }
    return data.text;
}

IncrementalDocumentLayout::LongBlock &IncrementalDocumentLayout::longBlock(const QTextBlock &block)
{
    std::unique_ptr<LongBlock> &slot = m_long[block.fragmentIndex()];
    if (!slot) {
        slot = std::make_unique<LongBlock>();
        // Lines the block had while short would be drawn over its pieces.
        if (m_owned.remove(block.fragmentIndex()))
            block.layout()->clearLayout();
    }
    LongBlock &data = *slot;
    const auto *formats = blockFormats(block);
    const quint32 serial = formats ? formats->serial() : 0;
    if (data.length != block.length()) {
        data.textCurrent = false;
        const QString &text = longText(block, data);
        data.pieces.clear();
        cutPieces(text, 0, int(text.size()), data.pieces);
        if (data.width != contentWidth() || data.serial != serial)
            data.charsPerLine = 0;
        for (size_t i = 0; i < data.pieces.size(); ++i) {
            const int end = i + 1 < data.pieces.size() ? data.pieces[i + 1].start : int(text.size());
            data.pieces[i].height = estimatedPieceHeight(block, end - data.pieces[i].start, &data);
        }
        data.length = block.length();
        data.serial = serial;
        data.width = contentWidth();
    } else if (data.serial != serial || data.width != contentWidth()) {
        // Other formats or another width: lines go, heights stay until the pieces are shown
        // (and are estimated again from the first of them laid out).
        for (Piece &piece : data.pieces)
            piece.layout.reset();
        data.serial = serial;
        data.width = contentWidth();
        data.charsPerLine = 0;
    }
    return data;
}

int IncrementalDocumentLayout::piecesHeight(const LongBlock &data) const
{
    int height = 0;
    for (const Piece &piece : data.pieces)
        height += piece.height;
    return height;
}

size_t IncrementalDocumentLayout::pieceAt(const LongBlock &data, int position) const
{
    const auto after = std::upper_bound(data.pieces.begin(), data.pieces.end(), position,
                                        [](int p, const Piece &piece) { return p < piece.start; });
    return after == data.pieces.begin() ? 0 : size_t(after - data.pieces.begin() - 1);
}

size_t IncrementalDocumentLayout::pieceAtY(const LongBlock &data, qreal y, qreal *top) const
{
    qreal at = 0;
    for (size_t i = 0; i < data.pieces.size(); ++i) {
        if (y < at + data.pieces[i].height || i + 1 == data.pieces.size()) {
            *top = at;
            return i;
        }
        at += data.pieces[i].height;
    }
    *top = 0;
    return 0;
}

qreal IncrementalDocumentLayout::pieceTop(const LongBlock &data, size_t piece) const
{
    qreal top = 0;
    for (size_t i = 0; i < piece && i < data.pieces.size(); ++i)
        top += data.pieces[i].height;
    return top;
}

QTextLayout *IncrementalDocumentLayout::pieceLayout(const QTextBlock &block, LongBlock &data, size_t index,
                                                    bool *changed)
{
    Piece &piece = data.pieces[index];
    if (piece.layout && piece.layout->lineCount() > 0)
        return piece.layout.get();
    const QString &text = longText(block, data);
    const int start = piece.start;
    const int end = index + 1 < data.pieces.size() ? data.pieces[index + 1].start : int(text.size());
    const QTextDocument *doc = document();
    piece.layout = std::make_unique<QTextLayout>(text.mid(start, end - start), doc->defaultFont(),
                                                 const_cast<QPaintDevice *>(paintDevice()));
    QTextLayout *layout = piece.layout.get();

    // The document's character formats, then the block's own formats over them.
    QList<QTextLayout::FormatRange> formats;
    // A fragment's position is a walk up the document's tree: the ends add up instead.
    int from = 0;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const int to = from + fragment.length();
        if (to > start) {
            if (from >= end)
                break;
            const int a = std::max(from, start);
            formats.append({a - start, std::min(to, end) - a, fragment.charFormat()});
        }
        from = to;
    }
    if (const auto *own = blockFormats(block)) {
        for (const QTextLayout::FormatRange &range : own->layoutFormats(start, end)) {
            const int a = std::max(range.start, start);
            const int b = std::min(range.start + range.length, end);
            if (b > a)
                formats.append({a - start, b - a, range.format});
        }
    }
    layout->setFormats(formats);

    const QTextBlockFormat format = block.blockFormat();
    const Qt::LayoutDirection direction = block.textDirection();
    QTextOption option = textOption(format, direction);
    layout->setTextOption(option);
    layout->setPosition(QPointF(frame().left, 0));
    breakLines(layout, format, direction, index == 0);
    ++m_blocksLaidOut;
    const int height = qRound(linesHeight(layout, format));
    if (changed)
        *changed = height != piece.height;
    piece.height = height;
    if (data.charsPerLine == 0 && layout->lineCount() >= 4) {
        data.charsPerLine = qreal(end - start) / layout->lineCount();
        data.lineHeight = qreal(height) / layout->lineCount();
        for (size_t i = 0; i < data.pieces.size(); ++i) {
            if (i == index || (data.pieces[i].layout && data.pieces[i].layout->lineCount() > 0))
                continue;
            const int e = i + 1 < data.pieces.size() ? data.pieces[i + 1].start : int(text.size());
            data.pieces[i].height = estimatedPieceHeight(block, e - data.pieces[i].start, &data);
        }
        if (changed)
            *changed = true;
    }
    return layout;
}

bool IncrementalDocumentLayout::measureLong(const QTextBlock &block)
{
    LongBlock &data = longBlock(block);
    return storeHeight(block, piecesHeight(data));
}

void IncrementalDocumentLayout::patchLongText(LongBlock &data, int from, int rel, int removed, int added)
{
    // A cursor here would have Qt lay the whole block out; a few characters are read one by one,
    // more (a paste, a slice of a load) from the block's fragments.
    if (!data.textCurrent)
        return;
    if (added <= 256) {
        QString inserted(added, Qt::Uninitialized);
        for (int i = 0; i < added; ++i)
            inserted[i] = document()->characterAt(from + i);
        data.text.replace(rel, removed, inserted);
        return;
    }
    const QTextBlock block = document()->findBlock(from);
    QString inserted;
    inserted.reserve(added);
    int at = 0;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd() && at < rel + added; ++it) {
        const QTextFragment fragment = it.fragment();
        const int length = fragment.length();
        if (at + length > rel) {
            const QString text = fragment.text();
            const int a = std::max(rel, at);
            const int b = std::min(rel + added, at + length);
            inserted += QStringView(text).mid(a - at, b - a);
        }
        at += length;
    }
    if (inserted.size() != added) {
        data.textCurrent = false;
        return;
    }
    if (removed == 0 && rel == data.text.size())
        data.text += inserted; // a load's next slice: the string grows with room to spare
    else
        data.text.replace(rel, removed, inserted);
}

bool IncrementalDocumentLayout::editLong(const QTextBlock &block, int from, int removed, int added)
{
    const auto it = m_long.find(block.fragmentIndex());
    const int rel = from - block.position();
    if (it == m_long.end() || !it->second || rel < 0 || rel + added > block.length() - 1
        || it->second->length + added - removed != block.length() || !isLong(block))
        return false;
    LongBlock &data = *it->second;
    if (data.width != contentWidth())
        return false;
    const auto *formats = blockFormats(block);
    if (const quint32 serial = formats ? formats->serial() : 0; data.serial != serial) {
        // New formats with the edit (a slice of a load presents its paragraph anew): the lines
        // go, the pieces and their heights stay.
        for (Piece &piece : data.pieces)
            piece.layout.reset();
        data.serial = serial;
        data.charsPerLine = 0;
    }
    if (removed == added) {
        // New formats (a restyle) or as many characters replaced: the pieces stay where they are
        // and those touched are laid out again.
        if (added > 0)
            patchLongText(data, from, rel, removed, added);
        for (size_t i = pieceAt(data, rel); i < data.pieces.size() && data.pieces[i].start <= rel + added; ++i) {
            Piece &piece = data.pieces[i];
            const bool wasLaidOut = piece.layout && piece.layout->lineCount() > 0;
            piece.layout.reset();
            if (wasLaidOut)
                pieceLayout(block, data, i);
        }
        return true;
    }
    // The text: the old one with the edit applied, which costs less than reading the block again.
    patchLongText(data, from, rel, removed, added);
    const int delta = added - removed;
    size_t k = pieceAt(data, rel);
    // Pieces that started inside what was removed go; those after it move.
    size_t next = k + 1;
    while (next < data.pieces.size() && data.pieces[next].start <= rel + removed)
        data.pieces.erase(data.pieces.begin() + qsizetype(next));
    for (size_t i = k + 1; i < data.pieces.size(); ++i)
        data.pieces[i].start += delta;
    data.length = block.length();
    const int end = k + 1 < data.pieces.size() ? data.pieces[k + 1].start : block.length() - 1;
    if (end <= data.pieces[k].start && data.pieces.size() > 1) {
        // Nothing left of it.
        data.pieces.erase(data.pieces.begin() + qsizetype(k));
        if (k > 0)
            --k;
    }
    Piece &piece = data.pieces[k];
    const int pieceEnd = k + 1 < data.pieces.size() ? data.pieces[k + 1].start : block.length() - 1;
    const bool wasLaidOut = piece.layout && piece.layout->lineCount() > 0;
    if (pieceEnd - piece.start > 3 * pieceLength) {
        // Grown by a paste: cut again.
        std::vector<Piece> cut;
        cutPieces(longText(block, data), piece.start, pieceEnd, cut);
        for (size_t i = 0; i < cut.size(); ++i) {
            const int e = i + 1 < cut.size() ? cut[i + 1].start : pieceEnd;
            cut[i].height = estimatedPieceHeight(block, e - cut[i].start, &data);
        }
        data.pieces.erase(data.pieces.begin() + qsizetype(k));
        data.pieces.insert(data.pieces.begin() + qsizetype(k), std::make_move_iterator(cut.begin()),
                           std::make_move_iterator(cut.end()));
        if (wasLaidOut)
            pieceLayout(block, data, k);
    } else {
        piece.layout.reset();
        if (wasLaidOut)
            pieceLayout(block, data, k);
        else
            piece.height = estimatedPieceHeight(block, pieceEnd - piece.start, &data);
    }
    return true;
}

IncrementalDocumentLayout::PieceLine IncrementalDocumentLayout::longLineAt(const QTextBlock &block, int position)
{
    LongBlock &data = longBlock(block);
    const int rel = std::clamp(position - block.position(), 0, block.length() - 1);
    const size_t k = pieceAt(data, rel);
    bool changed = false;
    QTextLayout *layout = pieceLayout(block, data, k, &changed);
    if (changed && storeHeight(block, piecesHeight(data))) {
        noteHeightChanged(block);
        m_idle.start();
    }
    PieceLine result;
    result.layout = layout;
    result.start = data.pieces[k].start;
    result.top = pieceTop(data, k);
    result.line = lineHolding(*layout, rel - result.start);
    if (!result.line.isValid() && layout->lineCount() > 0)
        result.line = layout->lineAt(layout->lineCount() - 1);
    return result;
}

void IncrementalDocumentLayout::drawLong(QPainter *painter, const PaintContext &context, const QTextBlock &block,
                                         const QPointF &offset, const QRectF &clip, bool *laidOut)
{
    LongBlock &data = longBlock(block);
    const int position = block.position();
    const int textLength = block.length() - 1;
    qreal y = offset.y();
    bool heightChanged = false;
    for (size_t i = 0; i < data.pieces.size(); ++i) {
        if (y > clip.bottom())
            break;
        if (y + data.pieces[i].height < clip.top()) {
            y += data.pieces[i].height;
            continue;
        }
        bool changed = false;
        QTextLayout *layout = pieceLayout(block, data, i, &changed);
        heightChanged = heightChanged || changed;
        const int start = data.pieces[i].start;
        const int end = i + 1 < data.pieces.size() ? data.pieces[i + 1].start : textLength;
        QList<QTextLayout::FormatRange> selections;
        for (const Selection &range : context.selections) {
            const int a = range.cursor.selectionStart() - position - start;
            const int b = range.cursor.selectionEnd() - position - start;
            if (a < end - start + (i + 1 == data.pieces.size()) && b > 0 && b > a) {
                selections.append({a, b - a, range.format});
            } else if (!range.cursor.hasSelection() && range.format.hasProperty(QTextFormat::FullWidthSelection)) {
                const int at = range.cursor.position() - position - start;
                if (at < 0 || at > end - start)
                    continue;
                const QTextLine line = lineHolding(*layout, at);
                if (line.isValid())
                    selections.append({line.textStart(), line.textLength(), range.format});
            }
        }
        const QPointF at(offset.x(), y);
        painter->setPen(context.palette.color(QPalette::Text));
        layout->draw(painter, at, selections, clip);
        const int cursor = (m_longCaret >= -1 ? m_longCaret : context.cursorPosition) - position;
        // A caret at a cut stands at the start of the next piece's first line.
        if (cursor >= start && (cursor < end || (i + 1 == data.pieces.size() && cursor == end)))
            layout->drawCursor(painter, at, cursor - start, m_cursorWidth);
        y += data.pieces[i].height;
    }
    if (heightChanged && storeHeight(block, piecesHeight(data))) {
        noteHeightChanged(block);
        *laidOut = true;
    }
}

int IncrementalDocumentLayout::hitTestLong(const QTextBlock &block, const QPointF &point, bool exact)
{
    LongBlock &data = longBlock(block);
    qreal top = 0;
    const size_t k = pieceAtY(data, point.y(), &top);
    bool changed = false;
    const QTextLayout *layout = pieceLayout(block, data, k, &changed);
    if (changed && storeHeight(block, piecesHeight(data))) {
        noteHeightChanged(block);
        m_idle.start();
    }
    if (layout->lineCount() == 0)
        return exact ? -1 : block.position() + data.pieces[k].start;
    const qreal y = point.y() - top;
    int index = 0;
    for (int i = 1; i < layout->lineCount() && layout->lineAt(i).y() <= y; ++i)
        index = i;
    const QTextLine line = layout->lineAt(index);
    const qreal x = point.x() - layout->position().x();
    const int base = block.position() + data.pieces[k].start;
    if (exact) {
        if (y < line.y() || y > line.y() + line.height() || x < line.x() || x > line.x() + line.naturalTextWidth())
            return -1;
        return base + line.xToCursor(x, QTextLine::CursorOnCharacter);
    }
    int at = line.xToCursor(x);
    // The end of a piece's last line is the start of the next piece: stay on this line.
    if (k + 1 < data.pieces.size() && index == layout->lineCount() - 1 && at >= line.textStart() + line.textLength()
        && at > line.textStart())
        at = line.textStart() + line.textLength() - 1;
    return base + at;
}

QRectF IncrementalDocumentLayout::caretRect(int position) const
{
    auto *self = const_cast<IncrementalDocumentLayout *>(this);
    const QTextBlock block = document()->findBlock(position);
    if (!block.isValid())
        return {};
    if (isLong(block)) {
        const PieceLine pl = self->longLineAt(block, position);
        if (!pl.line.isValid())
            return QRectF(frame().left, textTop(block), m_cursorWidth, 10);
        const qreal x = pl.line.cursorToX(position - block.position() - pl.start);
        return QRectF(pl.layout->position().x() + x, textTop(block) + pl.top + pl.line.y(), m_cursorWidth,
                      pl.line.height());
    }
    if (isCellRow(block)) {
        const CellLine cl = self->cellLineAt(block, position);
        if (!cl.line.isValid())
            return QRectF(cl.x, textTop(block), m_cursorWidth, 10);
        return QRectF(cl.x + cl.line.cursorToX(position - block.position() - cl.start), textTop(block) + cl.line.y(),
                      m_cursorWidth, cl.line.height());
    }
    const QRectF box = blockBoundingRect(block);
    const QTextLayout *layout = block.layout();
    const QTextLine line = layout->lineForTextPosition(position - block.position());
    if (!line.isValid())
        return QRectF(box.topLeft(), QSizeF(m_cursorWidth, 10));
    return QRectF(box.left() + line.cursorToX(position - block.position()), box.top() + line.y(), m_cursorWidth,
                  line.height());
}

IncrementalDocumentLayout::PieceLine IncrementalDocumentLayout::longLineOf(int position, QTextBlock *block) const
{
    *block = document()->findBlock(position);
    if (!block->isValid() || !isLong(*block))
        return {};
    return const_cast<IncrementalDocumentLayout *>(this)->longLineAt(*block, position);
}

int IncrementalDocumentLayout::visualLineStart(int position) const
{
    const QTextBlock row = document()->findBlock(position);
    if (isCellRow(row)) {
        const CellLine cl = const_cast<IncrementalDocumentLayout *>(this)->cellLineAt(row, position);
        return cl.line.isValid() ? row.position() + cl.start + cl.line.textStart() : -1;
    }
    QTextBlock block;
    const PieceLine pl = longLineOf(position, &block);
    return pl.line.isValid() ? block.position() + pl.start + pl.line.textStart() : -1;
}

int IncrementalDocumentLayout::visualLineEnd(int position) const
{
    const QTextBlock row = document()->findBlock(position);
    if (isCellRow(row)) {
        const CellLine cl = const_cast<IncrementalDocumentLayout *>(this)->cellLineAt(row, position);
        if (!cl.line.isValid())
            return -1;
        const int end = cl.line.textStart() + cl.line.textLength();
        // As Qt does: a line broken at a space ends before it; the cell's last line at its end.
        const bool last = cl.line.lineNumber() + 1 >= cl.layout->lineCount();
        return row.position() + cl.start + end - (!last && end > 0 && cl.layout->text().at(end - 1).isSpace() ? 1 : 0);
    }
    QTextBlock block;
    const PieceLine pl = longLineOf(position, &block);
    if (!pl.line.isValid())
        return -1;
    auto *self = const_cast<IncrementalDocumentLayout *>(this);
    const int end = pl.start + pl.line.textStart() + pl.line.textLength();
    if (end >= block.length() - 1)
        return block.position() + block.length() - 1;
    // As Qt does: a line broken at a space ends before it.
    const LongBlock &data = self->longBlock(block);
    return block.position() + end - (self->longText(block, const_cast<LongBlock &>(data)).at(end - 1).isSpace() ? 1 : 0);
}

int IncrementalDocumentLayout::positionOnNextLine(int position, qreal x, bool down) const
{
    const QTextBlock row = document()->findBlock(position);
    if (isCellRow(row)) {
        const CellLine cl = const_cast<IncrementalDocumentLayout *>(this)->cellLineAt(row, position);
        if (!cl.line.isValid())
            return -1;
        // Within the caret's cell, then to the row above (below).
        const int index = cl.line.lineNumber() + (down ? 1 : -1);
        if (index >= 0 && index < cl.layout->lineCount())
            return row.position() + cl.start + cl.layout->lineAt(index).xToCursor(x - cl.x);
        const QTextBlock other = down ? row.next() : row.previous();
        if (!other.isValid())
            return -1;
        return hitTest(QPointF(x, down ? textTop(other) + 1 : blockTop(row) - 1), Qt::FuzzyHit);
    }
    QTextBlock block;
    const PieceLine pl = longLineOf(position, &block);
    if (!pl.line.isValid())
        return -1;
    auto *self = const_cast<IncrementalDocumentLayout *>(this);
    // The next line's top in this piece, or just past the piece's edge (into the next piece).
    const int index = pl.line.lineNumber();
    qreal y = 0;
    if (down && index + 1 < pl.layout->lineCount()) {
        y = pl.top + pl.layout->lineAt(index + 1).y() + 1;
    } else if (down) {
        const LongBlock &data = self->longBlock(block);
        y = pl.top + data.pieces[pieceAt(data, pl.start)].height + 1;
    } else
        y = index > 0 ? pl.top + pl.layout->lineAt(index - 1).y() + 1 : pl.top - 1;
    const qreal blockHeight = block.lineCount() - gapAbove(block);
    if (y < 0 || y >= blockHeight) {
        // Off the block: the nearest line of the block above (below).
        const QTextBlock other = down ? block.next() : block.previous();
        if (!other.isValid())
            return -1;
        const qreal at = down ? textTop(other) + 1 : blockTop(block) - 1;
        return hitTest(QPointF(x, at), Qt::FuzzyHit);
    }
    return self->hitTestLong(block, QPointF(x, y), false);
}

void IncrementalDocumentLayout::forgetLongLines(const QTextBlock &block)
{
    const auto it = m_long.find(block.fragmentIndex());
    if (it == m_long.end() || !it->second)
        return;
    for (Piece &piece : it->second->pieces)
        piece.layout.reset();
    it->second->textCurrent = false;
}

// ---- Wide table rows, laid out a cell at a time ----

namespace {
// The character formats of a block (the document's, then the block's own over them), relative
// to the block.
QList<QTextLayout::FormatRange> rowFormats(const QTextBlock &block)
{
    QList<QTextLayout::FormatRange> formats;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        formats.append({fragment.position() - block.position(), fragment.length(), fragment.charFormat()});
    }
    if (const auto *own = blockFormats(block))
        formats += own->layoutFormats();
    return formats;
}

QTextOption cellOption(const QTextDocument *doc, Qt::LayoutDirection direction)
{
    QTextOption option = doc->defaultTextOption();
    option.setTextDirection(direction);
    option.setAlignment(Qt::AlignLeft);
    option.setTabs({});
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}
} // namespace

bool IncrementalDocumentLayout::isCellRow(const QTextBlock &block) const
{
    if (!block.isValid() || block.length() <= wideRowCells || tableRowKind(block) == 0 || !block.isVisible()
        || document()->pageSize().width() < 0)
        return false;
    const auto known = m_cellRowKind.constFind(block.fragmentIndex());
    if (known != m_cellRowKind.constEnd() && known->first == block.length())
        return known->second;
    const bool cells = block.text().count(u'\t') + 1 > wideRowCells;
    m_cellRowKind.insert(block.fragmentIndex(), {block.length(), cells});
    return cells;
}

size_t IncrementalDocumentLayout::cellAt(const std::vector<Cell> &cells, int position)
{
    const auto after = std::upper_bound(cells.begin(), cells.end(), position,
                                        [](int p, const Cell &cell) { return p < cell.start; });
    return after == cells.begin() ? 0 : size_t(after - cells.begin() - 1);
}

std::vector<IncrementalDocumentLayout::Cell> IncrementalDocumentLayout::cutCells(
    const QString &text, const QList<QTextLayout::FormatRange> &formats)
{
    std::vector<Cell> cells;
    cells.reserve(size_t(text.count(u'\t')) + 1);
    for (int from = 0;;) {
        const qsizetype tab = text.indexOf(u'\t', from);
        const int end = int(tab < 0 ? text.size() : tab);
        cells.push_back({});
        cells.back().start = from;
        cells.back().end = end;
        if (tab < 0)
            break;
        from = end + 1;
    }
    for (const QTextLayout::FormatRange &range : formats) {
        if (range.length <= 0)
            continue;
        const int end = range.start + range.length;
        for (size_t i = cellAt(cells, range.start); i < cells.size() && cells[i].start < end; ++i) {
            Cell &cell = cells[i];
            const int a = std::max(range.start, cell.start);
            const int b = std::min(end, cell.end);
            if (b > a)
                cell.formats.append({a - cell.start, b - a, range.format});
        }
    }
    return cells;
}

// Measures cells unwrapped. A cell in one font is measured with that font's metrics, at a
// fraction of a layout's cost, its width kept by font and text (a load gives rows their looks
// in more than one step); any other cell with a layout of its own.
class IncrementalDocumentLayout::CellMeasure {
public:
    CellMeasure(IncrementalDocumentLayout *owner, const QTextBlock &block)
        : m_owner(owner)
        , m_block(block)
        , m_format(block.blockFormat())
        , m_scaling(owner->scaling())
    {
        m_fonts.reserve(maxFonts);
        if (owner->m_cellWidthCount > 1 << 18) {
            owner->m_cellWidths.clear();
            owner->m_cellWidthCount = 0;
        }
    }

    void measure(Cell &cell, QStringView text)
    {
        if (const Font *font = fontOf(cell)) {
            const QString key = text.toString();
            const auto known = font->widths->constFind(key);
            if (known != font->widths->constEnd()) {
                cell.natural = *known;
            } else {
                cell.natural = font->metrics->horizontalAdvance(key);
                font->widths->insert(key, cell.natural);
                ++m_owner->m_cellWidthCount;
            }
            cell.lineHeight = font->lineHeight;
        } else {
            const QTextDocument *doc = m_owner->document();
            QTextLayout layout(text.toString(), doc->defaultFont(), const_cast<QPaintDevice *>(m_owner->paintDevice()));
            layout.setFormats(cell.formats);
            QTextOption option = cellOption(doc, m_block.textDirection());
            option.setWrapMode(QTextOption::NoWrap);
            layout.setTextOption(option);
            layout.beginLayout();
            QTextLine line = layout.createLine();
            line.setLeadingIncluded(true);
            layout.endLayout();
            cell.natural = line.naturalTextWidth();
            cell.lineHeight = qRound(lineMetrics(m_format, line, m_scaling).height);
        }
        cell.height = cell.lineHeight;
    }

private:
    struct Font {
        QTextCharFormat format;
        std::unique_ptr<QFontMetricsF> metrics;
        QHash<QString, qreal> *widths = nullptr;
        int lineHeight = 0;
    };
    static constexpr size_t maxFonts = 16;

    // The one font over all of the cell, if it has one.
    const Font *fontOf(const Cell &cell)
    {
        const int length = cell.end - cell.start;
        for (const QTextLayout::FormatRange &range : cell.formats)
            if (range.start != 0 || range.length < length)
                return nullptr;
        // Cells next to each other mostly share their formats.
        if (m_previous && m_previous->formats.size() == cell.formats.size()
            && std::equal(cell.formats.begin(), cell.formats.end(), m_previous->formats.begin(),
                          [](const QTextLayout::FormatRange &a, const QTextLayout::FormatRange &b) {
                              return a.format == b.format;
                          }))
            return m_previousFont;
        m_previous = &cell;
        m_previousFont = nullptr;
        // Formats over all of the cell, merged in order as a layout applies them.
        QTextCharFormat format;
        for (const QTextLayout::FormatRange &range : cell.formats)
            format.merge(range.format);
        // Objects and raised or lowered text change a line's height beyond its font's.
        if (format.isImageFormat() || format.verticalAlignment() != QTextCharFormat::AlignNormal
            || format.objectType() != 0)
            return nullptr;
        for (const Font &known : m_fonts)
            if (known.format == format)
                return m_previousFont = &known;
        if (m_fonts.size() >= maxFonts)
            return nullptr;
        const QFont resolved = format.font().resolve(m_owner->document()->defaultFont());
        auto metrics = std::make_unique<QFontMetricsF>(resolved, m_owner->paintDevice());
        const LineMetrics line = lineMetrics(m_format, metrics->ascent(), metrics->descent(), metrics->leading(),
                                             metrics->height() + metrics->leading(), m_scaling);
        m_fonts.push_back({format, std::move(metrics), &m_owner->m_cellWidths[resolved], qRound(line.height)});
        return m_previousFont = &m_fonts.back();
    }

    IncrementalDocumentLayout *m_owner;
    QTextBlock m_block;
    QTextBlockFormat m_format;
    qreal m_scaling;
    std::vector<Font> m_fonts;
    const Cell *m_previous = nullptr;
    const Font *m_previousFont = nullptr;
};

IncrementalDocumentLayout::CellRow &IncrementalDocumentLayout::cellRow(const QTextBlock &block, bool check)
{
    std::unique_ptr<CellRow> &slot = m_cellRows[block.fragmentIndex()];
    if (!slot) {
        slot = std::make_unique<CellRow>();
        // Lines the block had as one text would be drawn over its cells.
        if (m_owned.remove(block.fragmentIndex()))
            block.layout()->clearLayout();
    }
    CellRow &row = *slot;
    const auto *own = blockFormats(block);
    const quint32 serial = own ? own->serial() : 0;
    const QFont font = document()->defaultFont();
    if (row.known && !check && row.serial == serial && row.text.size() == block.length() - 1 && row.font == font)
        return row;
    const QString text = block.text();
    std::vector<std::pair<int, int>> fragments;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it)
        fragments.emplace_back(it.fragment().position() - block.position(), it.fragment().charFormatIndex());
    // Asked to check after being built from the same row (a table's rows are measured for its
    // columns before each is laid out).
    if (row.known && row.serial == serial && row.font == font && row.text == text && row.fragments == fragments)
        return row;
    row.fragments = std::move(fragments);
    std::vector<Cell> cells = cutCells(text, rowFormats(block));
    // Cells whose text and formats did not change keep their measure (a key touches one).
    const bool sameLook = row.known && row.font == font;
    qsizetype prefix = 0;
    for (const qsizetype n = std::min(text.size(), row.text.size()); prefix < n && text[prefix] == row.text[prefix];)
        ++prefix;
    const qsizetype delta = qsizetype(row.cells.size()) - qsizetype(cells.size());
    CellMeasure measure(this, block);
    bool measured = false;
    row.widths.resize(qsizetype(cells.size()));
    for (size_t i = 0; i < cells.size(); ++i) {
        Cell &cell = cells[i];
        const QStringView now = QStringView(text).mid(cell.start, cell.end - cell.start);
        Cell *old = nullptr;
        if (sameLook) {
            const qsizetype j = cell.end < prefix ? qsizetype(i) : qsizetype(i) + delta;
            if (j >= 0 && j < qsizetype(row.cells.size())) {
                Cell &candidate = row.cells[size_t(j)];
                if (candidate.formats == cell.formats
                    && QStringView(row.text).mid(candidate.start, candidate.end - candidate.start) == now)
                    old = &candidate;
            }
        }
        if (old) {
            cell.natural = old->natural;
            cell.lineHeight = old->lineHeight;
            cell.height = old->height;
            cell.laidWidth = old->laidWidth;
            cell.layout = std::move(old->layout);
        } else {
            measure.measure(cell, now);
            measured = true;
        }
        row.widths[qsizetype(i)] = cell.natural;
    }
    if (measured)
        ++m_blocksLaidOut;
    row.cells = std::move(cells);
    row.text = text;
    row.serial = serial;
    row.font = font;
    row.known = true;
    row.table = 0;
    return row;
}

qreal IncrementalDocumentLayout::cellInnerWidth(const Table &table, size_t cell) const
{
    const size_t column = std::min<size_t>(cell, size_t(table.edges.size() - 2));
    return std::max<qreal>(1, table.edges[qsizetype(column) + 1] - table.edges[qsizetype(column)] - 2 * tableCellPadding);
}

qreal IncrementalDocumentLayout::cellX(const QTextBlock &block, const Table &table, size_t cell) const
{
    const size_t column = std::min<size_t>(cell, size_t(table.edges.size() - 2));
    return frame().left + block.blockFormat().leftMargin() + table.edges[qsizetype(column)] + tableCellPadding;
}

QTextLayout *IncrementalDocumentLayout::cellLayout(const QTextBlock &block, CellRow &row, size_t index,
                                                   bool *heightChanged)
{
    const auto table = tableOf(block);
    Cell &cell = row.cells[index];
    const qreal width = cellInnerWidth(*table, index);
    // A cell that fits looks the same at any width it fits in.
    if (cell.layout && (cell.laidWidth == width || (cell.natural <= width && cell.natural <= cell.laidWidth)))
        return cell.layout.get();
    const QTextDocument *doc = document();
    cell.layout = std::make_unique<QTextLayout>(row.text.mid(cell.start, cell.end - cell.start), doc->defaultFont(),
                                                const_cast<QPaintDevice *>(paintDevice()));
    QTextLayout *layout = cell.layout.get();
    layout->setFormats(cell.formats);
    layout->setTextOption(cellOption(doc, block.textDirection()));
    const QTextBlockFormat format = block.blockFormat();
    const qreal s = scaling();
    qreal y = 0;
    layout->beginLayout();
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        line.setLineWidth(width);
        const LineMetrics m = lineMetrics(format, line, s);
        line.setPosition(QPointF(0, y - m.adjustment));
        y += m.height;
    }
    layout->endLayout();
    cell.laidWidth = width;
    const int height = qRound(linesHeight(layout, format));
    if (heightChanged)
        *heightChanged = *heightChanged || height != cell.height;
    cell.height = height;
    return layout;
}

bool IncrementalDocumentLayout::measureCells(const QTextBlock &block, bool check)
{
    CellRow &row = cellRow(block, check);
    const auto table = tableOf(block);
    m_rowLaidWith.insert(block.fragmentIndex(), table->serial);
    const QTextBlockFormat format = block.blockFormat();
    const qreal right = frame().left + format.leftMargin() + table->edges.back();
    noteRowRight(block, right > frame().left + contentWidth() ? right : 0);
    if (row.table != table->serial) {
        // Cells that wrap at their column's width are laid out now; the rest are one line.
        row.height = 0;
        for (size_t i = 0; i < row.cells.size(); ++i) {
            Cell &cell = row.cells[i];
            const qreal width = cellInnerWidth(*table, i);
            if (cell.natural > width) {
                cellLayout(block, row, i);
            } else {
                if (cell.layout && cell.natural > cell.laidWidth)
                    cell.layout.reset(); // wrapped at a narrower width
                cell.height = cell.lineHeight;
            }
            row.height = std::max(row.height, cell.height);
        }
        row.table = table->serial;
    }
    return storeHeight(block, row.height);
}

void IncrementalDocumentLayout::drawCells(QPainter *painter, const PaintContext &context, const QTextBlock &block,
                                          const QPointF &offset, const QRectF &clip, bool *laidOut)
{
    CellRow &row = cellRow(block, false);
    const auto table = tableOf(block);
    const int position = block.position();
    const qreal left = frame().left + block.blockFormat().leftMargin() + tableCellPadding;
    // The first cell whose column reaches into the clip.
    const auto first = std::upper_bound(table->edges.begin(), table->edges.end(), clip.left() - left + tableCellPadding);
    const size_t from = first == table->edges.begin() ? 0 : size_t(first - table->edges.begin() - 1);
    bool heightChanged = false;
    size_t to = from;
    for (size_t i = from; i < row.cells.size(); ++i) {
        const qreal x = cellX(block, *table, i);
        if (x > clip.right())
            break;
        to = i;
        QTextLayout *layout = cellLayout(block, row, i, &heightChanged);
        const Cell &cell = row.cells[i];
        const int length = cell.end - cell.start;
        QList<QTextLayout::FormatRange> selections;
        for (const Selection &range : context.selections) {
            const int a = std::max(0, range.cursor.selectionStart() - position - cell.start);
            const int b = std::min(length, range.cursor.selectionEnd() - position - cell.start);
            if (range.cursor.hasSelection() && b > a) {
                selections.append({a, b - a, range.format});
            } else if (!range.cursor.hasSelection() && range.format.hasProperty(QTextFormat::FullWidthSelection)) {
                const int at = range.cursor.position() - position - cell.start;
                const QTextLine line = at >= 0 && at <= length ? lineHolding(*layout, at) : QTextLine();
                if (line.isValid())
                    selections.append({line.textStart(), line.textLength(), range.format});
            }
        }
        const QPointF origin(x, offset.y());
        painter->setPen(context.palette.color(QPalette::Text));
        layout->draw(painter, origin, selections, clip);
        const int cursor = (m_longCaret >= -1 ? m_longCaret : context.cursorPosition) - position;
        if (cursor >= cell.start && cursor <= cell.end)
            layout->drawCursor(painter, origin, cursor - cell.start, m_cursorWidth);
    }
    // Cells far out of view give their lines back; the caret's cell keeps them.
    constexpr size_t kept = 256;
    if (row.cells.size() > kept) {
        const int caret = context.cursorPosition - position;
        for (size_t i = 0; i < row.cells.size(); ++i) {
            Cell &cell = row.cells[i];
            if (cell.layout && (i + kept / 2 < from || i > to + kept / 2) && !(caret >= cell.start && caret <= cell.end)
                && cell.natural <= cellInnerWidth(*table, i))
                cell.layout.reset();
        }
    }
    if (heightChanged) {
        row.table = 0;
        if (measureCells(block, false)) {
            noteHeightChanged(block);
            *laidOut = true;
        }
    }
}

int IncrementalDocumentLayout::hitTestCells(const QTextBlock &block, const QPointF &point, bool exact)
{
    CellRow &row = cellRow(block, false);
    const auto table = tableOf(block);
    const QList<qreal> edges = tableColumnEdges(block);
    size_t index = 0;
    while (index + 2 < size_t(edges.size()) && point.x() >= edges[qsizetype(index) + 1])
        ++index;
    index = std::min(index, row.cells.size() - 1);
    bool changed = false;
    const QTextLayout *layout = cellLayout(block, row, index, &changed);
    if (changed) {
        row.table = 0;
        if (measureCells(block, false)) {
            noteHeightChanged(block);
            m_idle.start();
        }
    }
    const Cell &cell = row.cells[index];
    const int base = block.position() + cell.start;
    if (layout->lineCount() == 0)
        return exact ? -1 : base;
    int line = 0;
    for (int i = 1; i < layout->lineCount() && layout->lineAt(i).y() <= point.y(); ++i)
        line = i;
    const QTextLine l = layout->lineAt(line);
    const qreal x = point.x() - cellX(block, *table, index);
    if (exact) {
        if (point.y() < l.y() || point.y() > l.y() + l.height() || x < l.x() || x > l.x() + l.naturalTextWidth())
            return -1;
        return base + l.xToCursor(x, QTextLine::CursorOnCharacter);
    }
    return base + std::clamp(l.xToCursor(x), 0, cell.end - cell.start);
}

IncrementalDocumentLayout::CellLine IncrementalDocumentLayout::cellLineAt(const QTextBlock &block, int position)
{
    CellRow &row = cellRow(block, false);
    const int rel = std::clamp(position - block.position(), 0, block.length() - 1);
    const size_t index = cellAt(row.cells, rel);
    bool changed = false;
    QTextLayout *layout = cellLayout(block, row, index, &changed);
    if (changed) {
        row.table = 0;
        if (measureCells(block, false)) {
            noteHeightChanged(block);
            m_idle.start();
        }
    }
    CellLine result;
    result.layout = layout;
    result.start = row.cells[index].start;
    result.x = cellX(block, *tableOf(block), index);
    result.line = lineHolding(*layout, rel - result.start);
    if (!result.line.isValid() && layout->lineCount() > 0)
        result.line = layout->lineAt(layout->lineCount() - 1);
    return result;
}
