#pragma once

#include <QAbstractTextDocumentLayout>
#include <QRectF>
#include <QSizeF>
#include <QTextBlock>
#include <QTimer>

class QTextBlockFormat;

// A document layout whose work per edit is proportional to the blocks the edit touched, for
// long documents in the formatted editor. Each block's height (the gap above it plus its lines)
// is kept in whole pixels in the document's own block tree (QTextBlock::setLineCount), so that a
// block's y is a prefix sum found in O(log n) and an edit never moves the blocks after it.
// Text layouts keep positions relative to their block; draw and the rectangles add the block's y.
//
// Small edits are laid out at once. Large ones (a load, a restyle of everything, a new width)
// lay out what was last painted, give the rest an estimated height and finish in idle slices,
// top to bottom; painting, hit tests and blockBoundingRect lay out what they touch on demand.
class IncrementalDocumentLayout : public QAbstractTextDocumentLayout {
    Q_OBJECT
    // Set by the text control from the style.
    Q_PROPERTY(int cursorWidth READ cursorWidth WRITE setCursorWidth)
public:
    explicit IncrementalDocumentLayout(QTextDocument *document);
    ~IncrementalDocumentLayout() override;

    void draw(QPainter *painter, const PaintContext &context) override;
    int hitTest(const QPointF &point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame *frame) const override;
    // The rectangle of the block's lines (not its margins), its top left the text layout's origin.
    QRectF blockBoundingRect(const QTextBlock &block) const override;

    int cursorWidth() const { return m_cursorWidth; }
    void setCursorWidth(int width) { m_cursorWidth = width; }

    // Whether blocks still wait for their idle layout.
    bool isLayoutPending() const { return m_idle.isActive(); }
    // Lays out every block still pending, now.
    void finishLayout();
    // Blocks laid out since construction, for tests and benches.
    quint64 blocksLaidOut() const { return m_blocksLaidOut; }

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
    qreal scaling() const;
    // The collapsed margin above a block, in whole pixels.
    int gapAbove(const QTextBlock &block) const;
    // The y of the block's band (gap included) and of its text, in document coordinates.
    qreal blockTop(const QTextBlock &block) const;
    qreal textTop(const QTextBlock &block) const;
    QTextBlock blockAtY(qreal y) const;
    bool isCurrent(const QTextBlock &block) const;
    // Lays out the block's lines at the current width; returns the height of its lines.
    qreal layoutLines(const QTextBlock &block, const QTextBlockFormat &format);
    qreal linesHeight(const QTextBlock &block, const QTextBlockFormat &format) const;
    // Stores the block's height from its lines; true when it changed.
    bool storeHeight(const QTextBlock &block);
    // Lays out a stale block and stores its height; true when the height changed.
    bool ensureCurrent(const QTextBlock &block);
    int estimatedHeight(const QTextBlock &block, qreal charWidth, qreal lineHeight) const;
    void layoutVisible();
    void idleStep();
    void noteHeightChanged(const QTextBlock &block);
    void announce();

    QTimer m_idle;
    // The area of the last paint, in document coordinates: laid out first after a large change.
    QRectF m_lastPaint;
    qreal m_width = -2;
    int m_cursorWidth = 1;
    // Idle layout goes on from this block number; blocks before it are current.
    int m_idleFrom = 0;
    int m_blockCount = 0;
    quint64 m_blocksLaidOut = 0;
    // Heights changed since the last announce: repaint from this y down and report the size.
    qreal m_changedFrom = -1;
    QSizeF m_reportedSize;
};
