#pragma once

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QHash>
#include <QRectF>
#include <QSizeF>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <climits>
#include <memory>
#include <unordered_map>
#include <vector>

class QTextBlockFormat;

// A document layout whose work per edit is proportional to the blocks the edit touched, for
// long documents in the formatted editor. Each block's height (the gap above it plus its lines)
// is kept in whole pixels in the document's own block tree (QTextBlock::setLineCount), so that a
// block's y is a prefix sum found in O(log n) and an edit never moves the blocks after it.
// Text layouts keep positions relative to their block; draw and the rectangles add the block's y.
//
// Only blocks that are painted, hit-tested or asked for their rectangle get a QTextLayout of
// their own; the rest are measured with a scratch layout and keep nothing but their height. So
// that nothing is lost with that, a block's additional formats live in its user data
// (BlockFormats) and are applied whenever it is laid out. Each block's userState() holds the
// layout generation its height belongs to: documents laid out this way must not use it otherwise.
//
// Small edits are laid out at once. Large ones (a load, a restyle of everything, a new width)
// lay out what was last painted, give the rest an estimated height and finish in idle slices,
// top to bottom; painting, hit tests and blockBoundingRect lay out what they touch on demand.
class IncrementalDocumentLayout : public QAbstractTextDocumentLayout {
    Q_OBJECT
    // Set by the text control from the style.
    Q_PROPERTY(int cursorWidth READ cursorWidth WRITE setCursorWidth)
public:
    // Block user data that holds the block's additional formats (the ranges a QTextLayout would
    // take in setFormats) outside any text layout. A new set of formats is a new object.
    class BlockFormats : public QTextBlockUserData {
    public:
        BlockFormats();
        virtual QList<QTextLayout::FormatRange> layoutFormats() const = 0;
        // Those that reach into [from, to), at their own positions; a piece of a long block needs
        // a few of its thousands.
        virtual QList<QTextLayout::FormatRange> layoutFormats(int from, int to) const;
        // Tells one set of formats from the next without comparing them.
        quint32 serial() const { return m_serial; }

    protected:
        // For a replacement that holds the same formats.
        void keepSerial(const BlockFormats &other) { m_serial = other.m_serial; }

    private:
        quint32 m_serial;
    };

    // Block format property (int) of a table row whose cells are separated by tabs: 1 for the
    // first row of a table, 2 for the rows below it. A table's columns are sized to what its
    // cells hold within the text column, and each cell's text wraps inside its column.
    static constexpr int TableRowProperty = QTextFormat::UserProperty + 64;
    // Room between a cell's border and its text.
    static constexpr qreal tableCellPadding = 8;
    // The narrowest a column gets, its padding included, and the narrowest a column that wraps
    // its text gets when the columns share the text column. A table whose columns would get
    // narrower than that gives each column what its cells need, up to the widest, and reaches
    // past the text column: the document is as wide as its widest table (see documentSize).
    static constexpr qreal tableMinimumColumn = 2 * tableCellPadding + 24;
    static constexpr qreal tableReadableColumn = 2 * tableCellPadding + 64;
    static constexpr qreal tableWidestColumn = 2 * tableCellPadding + 240;

    explicit IncrementalDocumentLayout(QTextDocument *document);
    ~IncrementalDocumentLayout() override;

    void draw(QPainter *painter, const PaintContext &context) override;
    int hitTest(const QPointF &point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame *frame) const override;
    // The rectangle of the block's lines (not its margins), its top left the text layout's origin.
    QRectF blockBoundingRect(const QTextBlock &block) const override;

    // The x of the column borders of the table that block is a row of, in document coordinates,
    // from the left border to the right one; empty when block is no table row.
    QList<qreal> tableColumnEdges(const QTextBlock &block) const;
    // The cell of a table row that holds position (relative to the block), counted from 0.
    static int tableCellAt(const QString &rowText, int position);

    // A block longer than this many characters is laid out in pieces of about pieceLength, each
    // cut after a space (its display breaks a line there, its text stays one block). Only the
    // pieces painted, hit or asked about get lines; the others keep an estimated height. Qt lays
    // out a block as one text, which for a line of megabytes takes seconds on every change.
    static constexpr int longBlockLength = 20000;
    static constexpr int pieceLength = 2000;
    // A table row of more than this many cells is laid out a cell at a time: each cell gets a
    // layout of its own, made only when it is painted, hit or asked about; the row keeps its
    // cells' unwrapped widths and heights. A row laid out as one text took a frame per key and
    // most of a second to open at thousands of columns. The row stays one block.
    static constexpr int wideRowCells = 64;
    // Whether block is laid out in pieces or cells (then its own QTextLayout holds no lines).
    bool isLaidOutInPieces(const QTextBlock &block) const;
    // The caret's rectangle at position, in document coordinates.
    QRectF caretRect(int position) const;
    // Inside a block laid out in pieces: the ends of the shown line that holds position, and the
    // position on the line above (below) nearest to x; -1 when there is no such line in the
    // block. Qt's cursor moves would lay the whole block out.
    int visualLineStart(int position) const;
    int visualLineEnd(int position) const;
    int positionOnNextLine(int position, qreal x, bool down) const;
    // Where the pieces of a block laid out in pieces start (relative to the block), and how many
    // of them hold lines; for tests.
    struct PieceState {
        QList<int> starts;
        int laidOut = 0;
        // Of each piece that holds lines: where it starts, its text and formats as laid out.
        struct Lines {
            int start = 0;
            QString text;
            QList<QTextLayout::FormatRange> formats;
        };
        QList<Lines> lines;
    };
    PieceState pieceState(const QTextBlock &block) const;

    // The caret drawn in blocks laid out in pieces, for an editor that blinks it there itself:
    // a position, -1 for none, or -2 for the paint context's.
    void setLongCaret(int position) { m_longCaret = position; }

    int cursorWidth() const { return m_cursorWidth; }
    void setCursorWidth(int width) { m_cursorWidth = width; }

    // While set, a large change that adds or removes no block keeps the heights the blocks it
    // touched had: what is on screen is laid out at once, the rest when it is shown (a command
    // over a long selection would otherwise have every block shaped again).
    void setKeepHeights(bool keep) { m_keepHeights = keep; }

    // Whether blocks still wait for their idle layout.
    bool isLayoutPending() const { return m_idle.isActive() || (m_idleHeld && m_idleFrom != INT_MAX); }
    // Lays out every block still pending, now.
    void finishLayout();
    // While held (a document being filled in slices), pending blocks wait for their idle layout,
    // so that the fill is not shared with layout of text still to come; painting and hit tests
    // still lay out what they touch.
    void holdIdleLayout(bool held);
    // Blocks laid out since construction, for tests and benches.
    quint64 blocksLaidOut() const { return m_blocksLaidOut; }
    // Blocks that this layout gave a text layout of their own (an upper bound: removed blocks
    // are not forgotten), for tests and benches.
    int blocksWithOwnLayout() const { return int(m_owned.size()); }

protected:
    void documentChanged(int from, int removed, int added) override;

private:
    struct Frame {
        qreal left = 0;
        qreal top = 0;
        qreal right = 0;
        qreal bottom = 0;
    };
    Frame frame() const;
    qreal contentWidth() const;
    qreal paintWidth() const;
    // The right edge of the widest table row laid out, in document coordinates (0: none).
    qreal tablesRight() const;
    // Notes the right edge of a table row just laid out; 0 for a block that is no row.
    void noteRowRight(const QTextBlock &block, qreal right);
    // Forgets the right edges of rows whose blocks were removed.
    void forgetRemovedRowRights();
    qreal scaling() const;
    // The collapsed margin above a block, in whole pixels.
    int gapAbove(const QTextBlock &block) const;
    // The y of the block's band (gap included) and of its text, in document coordinates.
    qreal blockTop(const QTextBlock &block) const;
    qreal textTop(const QTextBlock &block) const;
    QTextBlock blockAtY(qreal y) const;
    // Whether the block's stored height belongs to the current layout generation.
    bool isCurrent(const QTextBlock &block) const;
    // Whether the block's own text layout holds lines for its current text, formats and width.
    bool ownLayoutCurrent(const QTextBlock &block, const QTextLayout *layout) const;
    // Lays out the block's lines in layout at the current width; returns the height of its lines.
    qreal layoutLines(const QTextBlock &block, const QTextBlockFormat &format, QTextLayout *layout);
    QTextOption textOption(const QTextBlockFormat &format, Qt::LayoutDirection direction) const;
    // Breaks a shaped text into lines between the block's margins.
    void breakLines(QTextLayout *layout, const QTextBlockFormat &format, Qt::LayoutDirection direction,
                    bool paragraphStart) const;
    qreal linesHeight(const QTextLayout *layout, const QTextBlockFormat &format) const;
    // Stores the block's height from the height of its lines; true when it changed.
    bool storeHeight(const QTextBlock &block, qreal lines);
    // Measures the block (with its own layout where it has one in use, else a scratch one) and
    // stores its height; true when the height changed.
    bool measure(const QTextBlock &block);
    // Notes that the block's formats were set on a layout of its block (see settleFormatChanges).
    void noteFormatsSet(const QTextBlock &block);
    // Has the document forget the changes that setting formats reported, outside any edit.
    void settleFormatChanges();
    // The same where it is safe, judged with a block that has lines; else from the event loop.
    void settleOutsideEdits(const QTextBlock &laidOut);
    // Measures a block whose height is stale; true when the height changed.
    bool ensureCurrent(const QTextBlock &block);
    // Gives the block its own laid out text layout, for drawing and hit tests; true when its
    // height changed.
    bool ensureOwnLayout(const QTextBlock &block);
    int estimatedHeight(const QTextBlock &block, qreal charWidth, qreal lineHeight) const;
    void layoutVisible();
    void idleStep();
    void noteHeightChanged(const QTextBlock &block);
    void announce();

    // Tables: the column borders (relative to the text column) shared by a table's rows.
    struct Table {
        QList<qreal> edges;
        std::vector<int> rows; // fragment indices
        quint64 serial = 0;
    };
    static int tableRowKind(const QTextBlock &block);
    std::shared_ptr<const Table> tableOf(const QTextBlock &block);
    // The widths of the row's cells unwrapped, from its edges cached by its text and formats.
    QList<qreal> naturalCellWidths(const QTextBlock &block);
    // The row unwrapped, a line per cell; x gets the cells' edges (NaN elsewhere).
    // The x of a row's cells' edges, unwrapped, by position in the row (NaN elsewhere). Only the
    // edges are held, not a number per character: every table row of a long document keeps these
    // once laid out.
    class RowEdges {
    public:
        // Room for count edges and no more (the edges of a row are known before they are measured).
        void reset(qsizetype count)
        {
            m_edges.clear();
            m_edges.reserve(count);
        }
        void squeeze() { m_edges.squeeze(); }
        bool isEmpty() const { return m_edges.isEmpty(); }
        void set(int position, qreal x);
        qreal at(int position) const;

    private:
        struct Edge {
            int position;
            qreal x;
        };
        QList<Edge> m_edges; // by position
    };
    std::unique_ptr<QTextLayout> measureRow(const QTextBlock &block, const QString &text, RowEdges &x);
    // A table forgotten by an edit: a row of it, its borders and its serial then.
    struct DroppedTable {
        QTextBlock block;
        QList<qreal> edges;
        quint64 serial = 0;
    };
    // Forgets the table of block (if any); returns its borders and serial then.
    DroppedTable dropTable(const QTextBlock &block);
    // Forgets every known table.
    void forgetTables();
    qreal layoutTableRow(const QTextBlock &block, const QTextBlockFormat &format, QTextLayout *layout);
    // The width of the first line of a laid out block, as laid out at the current width.
    qreal expectedFirstLineWidth(const QTextBlock &block, const QTextBlockFormat &format);
    int tableHitTest(const QTextBlock &block, const QTextLayout *layout, const QPointF &point, bool exact) const;
    // Draws the lines of a wide table row that reach into clip, with the selections' backgrounds.
    void drawTableRowLines(QPainter *painter, const QTextLayout *layout, const QPointF &offset,
                           const QList<QTextLayout::FormatRange> &selections, const QRectF &clip) const;
    // Above this many lines, a table row draws only its lines within the clip.
    static constexpr int wideRowLines = 64;
    bool drawCaretInEmptyCell(QPainter *painter, const QTextBlock &block, const QPointF &offset, int position,
                              const QPalette &palette);
    std::vector<DroppedTable> dropTouchedTables(const QTextBlock &first, const QTextBlock &last);
    // Rows laid out with a table the current change forgot count as laid out with table when
    // its columns are the same.
    void keepRowsOfSameColumns(const Table &table);
    void layOutChangedBlocks(const QTextBlock &first, const QTextBlock &last, const QTextBlock &after,
                             bool blocksMoved);
    void dropLayoutsKeepingHeights(const QTextBlock &first, const QTextBlock &last, const QTextBlock &after);
    void estimateChangedBlocks(const QTextBlock &first, const QTextBlock &last, const QTextBlock &after);
    // Lays out again every row of those tables whose columns changed; before: their old borders.
    void relayoutTables(const std::vector<DroppedTable> &tables);
    // Moves the lines of a row laid out with the columns before to those of table, where no
    // cell of it wraps differently; false when it must be laid out again.
    bool moveRowToColumns(const QTextBlock &row, const DroppedTable &before, const Table &table);

    // A long block's pieces: where each starts (relative to the block), its height and, when on
    // screen, its lines.
    struct Piece {
        int start = 0;
        int height = 0;
        std::unique_ptr<QTextLayout> layout;
    };
    struct LongBlock {
        std::vector<Piece> pieces;
        int length = 0;          // the block length cut into pieces
        quint32 serial = 0;      // the formats applied
        qreal width = -1;        // the width laid out at
        QString text;            // the block's text, while current
        bool textCurrent = false;
        // The document's character formats of the block, from where each starts.
        std::vector<std::pair<int, QTextCharFormat>> runs;
        bool runsCurrent = false;
        // Measured on the first piece laid out: the rest are estimated from it, so that laying
        // them out moves what is below them little.
        qreal charsPerLine = 0;
        qreal lineHeight = 0;
    };
    bool isLong(const QTextBlock &block) const;
    // The pieces of block, cut anew when it is not what they were cut from.
    LongBlock &longBlock(const QTextBlock &block);
    const QString &longText(const QTextBlock &block, LongBlock &data);
    void cutPieces(const QString &text, int from, int to, std::vector<Piece> &out) const;
    int estimatedPieceHeight(const QTextBlock &block, int characters, const LongBlock *data = nullptr) const;
    // The piece's lines, laid out now where they are not; true in changed when its height changed.
    QTextLayout *pieceLayout(const QTextBlock &block, LongBlock &data, size_t piece, bool *changed = nullptr);
    int piecesHeight(const LongBlock &data) const;
    size_t pieceAt(const LongBlock &data, int position) const;
    // The piece at y (relative to the block's text) and its top.
    size_t pieceAtY(const LongBlock &data, qreal y, qreal *top) const;
    qreal pieceTop(const LongBlock &data, size_t piece) const;
    // Measures a long block from its pieces; true when its height changed.
    bool measureLong(const QTextBlock &block);
    // An edit inside one long block: moves its pieces and lays the touched one out again.
    bool editLong(const QTextBlock &block, int from, int removed, int added);
    // Applies the edit to the block's text kept with its pieces (or lets it be read again).
    void patchLongText(LongBlock &data, int from, int rel, int removed, int added);
    void drawLong(QPainter *painter, const PaintContext &context, const QTextBlock &block, const QPointF &offset,
                  const QRectF &clip, bool *laidOut);
    int hitTestLong(const QTextBlock &block, const QPointF &point, bool exact);
    // The line holding position in a long block: its piece's layout, the line and the piece's start.
    struct PieceLine {
        QTextLayout *layout = nullptr;
        QTextLine line;
        int start = 0;
        qreal top = 0; // of the piece, relative to the block's text
    };
    PieceLine longLineAt(const QTextBlock &block, int position);
    // The line of a long block at position; none (and block invalid or short) otherwise.
    PieceLine longLineOf(int position, QTextBlock *block) const;

    // A wide table row laid out a cell at a time (see wideRowCells). Cells are measured once
    // unwrapped; a cell is laid out at its column's width when shown, or at once if it wraps
    // (so that the row's height is known without showing it).
    struct Cell {
        int start = 0; // relative to the block
        int end = 0;   // its tab, or the end of the text
        QList<QTextLayout::FormatRange> formats; // relative to start
        qreal natural = 0; // unwrapped width
        int lineHeight = 0; // of its one unwrapped line
        int height = 0;     // at the width it was laid out at (or its one line)
        qreal laidWidth = -1;
        std::unique_ptr<QTextLayout> layout;
    };
    struct CellRow {
        QString text;
        quint32 serial = 0;
        QFont font;
        // The document's own formats over the row: where each starts and its format number.
        std::vector<std::pair<int, int>> fragments;
        bool known = false;
        std::vector<Cell> cells;
        QList<qreal> widths; // the cells' natural widths, for the table's columns
        quint64 table = 0;   // the table whose columns the heights belong to
        int height = 0;
    };
    bool isCellRow(const QTextBlock &block) const;
    // The row's cells, measured; text and formats compared again when check is set (an edit).
    CellRow &cellRow(const QTextBlock &block, bool check);
    // Measures a row laid out by cells and stores its height; true when it changed.
    bool measureCells(const QTextBlock &block, bool check);
    // The cell's lines at its column's width, laid out now where they are not.
    QTextLayout *cellLayout(const QTextBlock &block, CellRow &row, size_t cell, bool *heightChanged = nullptr);
    qreal cellInnerWidth(const Table &table, size_t cell) const;
    // The x (document coordinates) of the cell's text.
    qreal cellX(const QTextBlock &block, const Table &table, size_t cell) const;
    static size_t cellAt(const std::vector<Cell> &cells, int position);
    // The row's cells (relative to the block) with their parts of formats.
    static std::vector<Cell> cutCells(const QString &text, const QList<QTextLayout::FormatRange> &formats);
    class CellMeasure;
    void drawCells(QPainter *painter, const PaintContext &context, const QTextBlock &block, const QPointF &offset,
                   const QRectF &clip, bool *laidOut);
    int hitTestCells(const QTextBlock &block, const QPointF &point, bool exact);
    // The line of a cell row holding position: the cell's layout and line, and the x of its text.
    struct CellLine {
        QTextLayout *layout = nullptr;
        QTextLine line;
        int start = 0;
        qreal x = 0;
    };
    CellLine cellLineAt(const QTextBlock &block, int position);

    // Lines gone, heights kept: the block changed in a way editLong does not follow.
    void forgetLongLines(const QTextBlock &block);

    std::unordered_map<int, std::unique_ptr<LongBlock>> m_long;
    std::unordered_map<int, std::unique_ptr<CellRow>> m_cellRows;
    // Whether a row is laid out by cells, by fragment index: the text length it was decided at.
    mutable QHash<int, std::pair<int, bool>> m_cellRowKind;
    // Unwrapped widths of cell texts, by font (its nodes stay where they are).
    struct FontHash {
        size_t operator()(const QFont &font) const noexcept { return qHash(font); }
    };
    std::unordered_map<QFont, QHash<QString, qreal>, FontHash> m_cellWidths;
    int m_cellWidthCount = 0;
    struct Edit {
        int from = -1;
        int removed = 0;
        int added = 0;
    };
    Edit m_edit;
    int m_blockCountBefore = 0;

    QTimer m_idle;
    bool m_idleHeld = false;
    QTimer m_settle;
    // The range whose formats were set outside documentChanged, and the range being settled.
    int m_touchedFrom = -1;
    int m_touchedTo = -1;
    std::pair<int, int> m_settling{-1, -1};
    bool m_inChange = false;
    bool m_keepHeights = false;
    // The area of the last paint, in document coordinates: laid out first after a large change.
    QRectF m_lastPaint;
    qreal m_width = -2;
    int m_cursorWidth = 1;
    int m_longCaret = -2;
    // Idle layout goes on from this block number; blocks before it are current.
    int m_idleFrom = 0;
    int m_blockCount = 0;
    quint64 m_blocksLaidOut = 0;
    // The generation of heights that are current (see userState()); a new width starts one.
    int m_generation = 0;
    // Blocks (by fragment index) whose own text layout this layout has laid out, with the serial
    // of the formats it applied (0: none).
    QHash<int, quint32> m_owned;
    // Heights changed since the last announce: repaint from this y down and report the size.
    qreal m_changedFrom = -1;
    QSizeF m_reportedSize;
    QHash<int, std::shared_ptr<Table>> m_tables;
    // The tables the change being handled forgot.
    std::vector<DroppedTable> m_dropped;
    // Every table row of a long document has one once it is laid out: the widths are worked out
    // from the edges when asked for rather than held too.
    struct RowWidths {
        QString text;
        quint32 serial = 0;
        RowEdges x;
    };
    QHash<int, RowWidths> m_rowWidths;
    // The right edges of table rows that reach past the text column's right, by fragment index.
    QHash<int, qreal> m_rowRight;
    mutable qreal m_tablesRight = 0;
    mutable bool m_rowRightStale = false;
    // The table (its serial) each row was last laid out with, by fragment index.
    QHash<int, quint64> m_rowLaidWith;
};
