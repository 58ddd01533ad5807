// The formatted editor's document layout: incremental results equal a fresh full layout, hit
// tests and block rectangles agree, and an edit lays out only what it touched.

#include "Markdown/CodecPalette.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "Markdown/MarkdownRichTextCodec.h"
#include "Markdown/StyledTextDocument.h"

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QtTest>

#include <memory>

namespace {

// Builds styled documents from Markdown and checks IncrementalDocumentLayout against two
// references: Qt's default layout on a clone, and a fresh IncrementalDocumentLayout that lays out
// everything at once. The anonymous-namespace helpers build the document, fetch its layout and
// compare it with a fresh copy, returning an empty string when they agree. Each test slot edits,
// resizes, restyles or paints a document. It then checks counters such as blocksLaidOut and
// isLayoutPending, hit tests, caret rectangles or pixels. Before a clone is compared, each block's
// StyledTextDocument::blockFormats are copied onto the clone's block layouts and its contents
// marked dirty, so both sides shape the same formats.
const QString unit = QStringLiteral(
    "# Chapter heading\n\n"
    "A paragraph with **bold**, *italic*, `inline code` and a [link](https://example.org). "
    "It goes on for a while so that lines wrap in the editor window like real prose does.\n\n"
    "## Section\n\n"
    "- first bullet\n- second bullet with *emphasis*\n\n"
    "1. one\n2. two\n\n"
    "- [ ] open task\n- [x] done task\n\n"
    "> A quote that spans a line\n> and another.\n\n"
    "```\nint main() { return 0; }\n```\n\n"
    "| Name | Value |\n| --- | --- |\n| alpha | 1 |\n\n"
    "---\n\n");

// A document as the formatted editor holds it: the codec's styles, the editor's root frame.
std::unique_ptr<QTextDocument> styledDocument(const QString &markdown, qreal width = 700)
{
    auto doc = std::make_unique<QTextDocument>();
    // The layout is installed before any content is loaded, so the loaded text is laid out by it
    // from the start; the document is the layout's parent.
    doc->setDocumentLayout(new IncrementalDocumentLayout(doc.get()));
    // With document margin 0 and root-frame side margins of 12, the default width of 700 leaves a
    // text column of 700 - 12 - 12 = 676.
    doc->setDocumentMargin(0);
    QTextFrameFormat frame = doc->rootFrame()->frameFormat();
    frame.setTopMargin(36);
    frame.setBottomMargin(36);
    frame.setLeftMargin(12);
    frame.setRightMargin(12);
    doc->rootFrame()->setFrameFormat(frame);
    // A negative page height leaves the document unpaginated, so only the width drives wrapping.
    doc->setPageSize(QSizeF(width, -1));
    // The restyle test later builds a codec with 30 here for a larger font; every other document
    // uses these arguments.
    const MarkdownRichTextCodec codec(17, CodecPalette::light());
    StyledTextDocument::load(doc.get(), codec.parseMarkdown(markdown));
    return doc;
}

IncrementalDocumentLayout *layoutOf(const QTextDocument *doc)
{
    // qobject_cast yields null when the installed layout is some other class; callers dereference
    // the result, so they pass only documents built by styledDocument or freshCopy.
    return qobject_cast<IncrementalDocumentLayout *>(doc->documentLayout());
}

// The same document laid out from scratch: a copy with the same presentation, all of it laid out.
std::unique_ptr<QTextDocument> freshCopy(const QTextDocument *doc)
{
    std::unique_ptr<QTextDocument> copy(doc->clone());
    auto *layout = new IncrementalDocumentLayout(copy.get());
    // The page size is set once the new layout is installed, so the copy wraps at the original's
    // width.
    copy->setDocumentLayout(layout);
    copy->setPageSize(doc->pageSize());
    // Walks both block lists in step, stopping at the shorter one; the formats come from the
    // original block, so changes made since loading are carried over too.
    for (QTextBlock a = doc->firstBlock(), b = copy->firstBlock(); a.isValid() && b.isValid(); a = a.next(), b = b.next())
        b.layout()->setFormats(StyledTextDocument::blockFormats(a));
    // Dirtying every character makes the new layout treat the whole copy as changed, and
    // finishLayout lays all of it out at once rather than in idle steps.
    copy->markContentsDirty(0, copy->characterCount());
    layout->finishLayout();
    return copy;
}

// Returns an empty string when doc lays out like a fresh copy, otherwise a message for the first
// mismatch. The order is block count, then per block the stored count and rectangle, then document
// size.
QString differenceFromFresh(const QTextDocument *doc)
{
    const auto fresh = freshCopy(doc);
    // Returned early because the walk below advances the copy's blocks in step with doc's and
    // would run past the copy's end.
    if (fresh->blockCount() != doc->blockCount())
        return QStringLiteral("block count");
    auto *ours = doc->documentLayout();
    auto *theirs = fresh->documentLayout();
    for (QTextBlock a = doc->firstBlock(), b = fresh->firstBlock(); a.isValid(); a = a.next(), b = b.next()) {
        const QRectF ra = ours->blockBoundingRect(a);
        const QRectF rb = theirs->blockBoundingRect(b);
        // QTextBlock::lineCount holds the block's height as this layout records it (the message
        // calls it height), so it is checked alongside the shaped line count of the QTextLayout.
        if (a.lineCount() != b.lineCount() || ra != rb || a.layout()->lineCount() != b.layout()->lineCount())
            return QStringLiteral("block %1 (%2): height %3 vs %4, rect (%5,%6 %7x%8) vs (%9,%10 %11x%12)")
                .arg(a.blockNumber())
                .arg(a.text().left(20))
                .arg(a.lineCount())
                .arg(b.lineCount())
                .arg(ra.x()).arg(ra.y()).arg(ra.width()).arg(ra.height())
                .arg(rb.x()).arg(rb.y()).arg(rb.width()).arg(rb.height());
    }
    // Checked after every block matches; the message shows heights only, the width being the page
    // width on both sides.
    if (ours->documentSize() != theirs->documentSize())
        return QStringLiteral("document size %1 vs %2").arg(ours->documentSize().height()).arg(theirs->documentSize().height());
    return QString();
}

} // namespace

// Each private slot is a QtTest test function; the _data slot supplies rows to the slot of the
// same name.
class IncrementalDocumentLayoutTest : public QObject {
    Q_OBJECT
private slots:
    void looksLikeQtsOwnLayout();
    void randomEditsEqualAFreshLayout();
    void hitTestAndBlockRectsAgree();
    void wrappedListLinesStartUnderTheText();
    void anEditLaysOutOnlyWhatItTouched();
    void aLargeChangeFinishesInTheBackground();
    void aHeldLayoutWaitsUntilReleased();
    void restyledBlocksKeepTheirHeightsUntilShown();
    void drawPaintsTheClipAndTheCaret();
    void onlyBlocksInUseKeepATextLayout();
    void aNewPresentationReachesLaidOutBlocks();
    void layingOutDoesNotWidenTheNextEdit();
    void aLongStretchWithoutBreaksWrapsAnywhere_data();
    void aLongStretchWithoutBreaksWrapsAnywhere();
    void aLongParagraphIsLaidOutInPieces();
};

// Checks a fully laid out document against Qt's own layout on a clone. Line counts, line x and
// block x and width must match; heights and block-to-block steps may differ by 1; the total height
// may differ by one pixel per block.
void IncrementalDocumentLayoutTest::looksLikeQtsOwnLayout()
{
    // Qt's layout places blocks at fractional y; ours rounds each block to whole pixels.
    const QString markdown = unit.repeated(3) + QStringLiteral("\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd\n");
    const auto ours = styledDocument(markdown);
    layoutOf(ours.get())->finishLayout();
    // The clone keeps Qt's default layout: only page size and block formats are copied, and the
    // QVERIFY below confirms no IncrementalDocumentLayout came along.
    std::unique_ptr<QTextDocument> qt(ours->clone());
    qt->setPageSize(ours->pageSize());
    for (QTextBlock a = ours->firstBlock(), b = qt->firstBlock(); a.isValid(); a = a.next(), b = b.next())
        b.layout()->setFormats(StyledTextDocument::blockFormats(a));
    qt->markContentsDirty(0, qt->characterCount());
    QVERIFY(!qobject_cast<IncrementalDocumentLayout *>(qt->documentLayout()));

    // Tops of the last block seen on each side. Comparing steps between blocks, rather than
    // absolute tops, keeps earlier rounding from adding up into a failure.
    qreal previousOurs = 0;
    qreal previousQt = 0;
    for (QTextBlock a = ours->firstBlock(), b = qt->firstBlock(); a.isValid(); a = a.next(), b = b.next()) {
        const QRectF ra = ours->documentLayout()->blockBoundingRect(a);
        const QRectF rb = qt->documentLayout()->blockBoundingRect(b);
        // Table rows are ours alone: cells side by side, and room below the grid (the formatted
        // editor's tableCellsStayInsideTheirColumns).
        if (a.blockFormat().intProperty(IncrementalDocumentLayout::TableRowProperty) > 0
            || a.previous().blockFormat().intProperty(IncrementalDocumentLayout::TableRowProperty) > 0) {
            // Table rows, and the block right after the last row, are skipped but still become the
            // previous tops, so the next step is measured from them.
            previousOurs = ra.top();
            previousQt = rb.top();
            continue;
        }
        QCOMPARE(a.layout()->lineCount(), b.layout()->lineCount());
        QCOMPARE(ra.x(), rb.x());
        QCOMPARE(ra.width(), rb.width());
        QVERIFY2(std::abs(ra.height() - rb.height()) <= 1, qPrintable(a.text()));
        // The first block has no predecessor, so its absolute top is compared instead of a step.
        if (a.blockNumber() == 0)
            QVERIFY2(std::abs(ra.top() - rb.top()) <= 1, qPrintable(QStringLiteral("%1 vs %2").arg(ra.top()).arg(rb.top())));
        else
            QVERIFY2(std::abs((ra.top() - previousOurs) - (rb.top() - previousQt)) <= 1, qPrintable(a.text()));
        // Each line's x holds its placement inside the block, so alignment and indentation must
        // match Qt's, also for the right-to-left line at the end.
        for (int i = 0; i < a.layout()->lineCount(); ++i)
            QCOMPARE(a.layout()->lineAt(i).x(), b.layout()->lineAt(i).x());
        previousOurs = ra.top();
        previousQt = rb.top();
    }
    // Each block is rounded to whole pixels and may differ by under 1, so the sum may drift by up
    // to the block count.
    QVERIFY(std::abs(ours->documentLayout()->documentSize().height() - qt->documentLayout()->documentSize().height())
            <= ours->blockCount());
}

// Applies 120 random edits of seven kinds. It checks against a fresh layout on every fifth step
// and after every width change, once idle layout has caught up.
void IncrementalDocumentLayoutTest::randomEditsEqualAFreshLayout()
{
    const auto doc = styledDocument(unit.repeated(4));
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    // QTRY_VERIFY spins the event loop, so the idle layout finishes before the first comparison.
    QTRY_VERIFY(!layout->isLayoutPending());
    QCOMPARE(differenceFromFresh(doc.get()), QString());

    // A fixed seed makes every run apply the same edits, so a failing step can be repeated.
    QRandomGenerator random(20261214);
    const QStringList pieces{QStringLiteral("x"), QStringLiteral("word "), QStringLiteral("\n"),
                             QStringLiteral("two\nlines"), QStringLiteral("a long run of text that wraps ").repeated(4)};
    for (int step = 0; step < 120; ++step) {
        QTextCursor cursor(doc.get());
        // characterCount counts the final paragraph separator, so end is the last cursor position,
        // and bounded(end + 1) picks from 0 to end inclusive.
        const int end = doc->characterCount() - 1;
        const int at = random.bounded(end + 1);
        QString what;
        // bounded(7) gives 0 to 6; cases 0 and 1 both type, so typing comes about twice as often
        // as each other kind.
        switch (random.bounded(7)) {
        case 0:
        case 1:
            what = QStringLiteral("type");
            cursor.setPosition(at);
            cursor.insertText(pieces[random.bounded(pieces.size())]);
            break;
        case 2:
            what = QStringLiteral("delete across blocks");
            cursor.setPosition(at);
            // Selects 0 to 199 characters, clamped at end, so one removal can join several blocks
            // or remove nothing.
            cursor.setPosition(std::min(end, at + random.bounded(200)), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
            break;
        case 3:
            what = QStringLiteral("undo/redo");
            // Early on there may be nothing to undo; half the time the undo is redone at once.
            doc->undo();
            if (random.bounded(2))
                doc->redo();
            break;
        case 4: {
            what = QStringLiteral("margins");
            cursor.setPosition(at);
            QTextBlockFormat format = cursor.blockFormat();
            // Top and bottom margins 0 to 29 and left 0 to 39 change geometry without changing
            // text.
            format.setTopMargin(random.bounded(30));
            format.setBottomMargin(random.bounded(30));
            format.setLeftMargin(random.bounded(40));
            cursor.setBlockFormat(format);
            break;
        }
        case 5:
            what = QStringLiteral("width");
            // Widths 200 to 999 re-wrap every block.
            doc->setPageSize(QSizeF(200 + random.bounded(800), -1));
            break;
        case 6:
            what = QStringLiteral("paste many blocks");
            cursor.setPosition(at);
            // One insertion of 100 blocks exercises the path for large changes.
            cursor.insertText(QStringLiteral("pasted line\n").repeated(100));
            break;
        }
        // Width steps are always checked, since they invalidate every block at once.
        if (step % 5 == 0 || what == QLatin1String("width")) {
            QTRY_VERIFY(!layout->isLayoutPending());
            const QString difference = differenceFromFresh(doc.get());
            QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("step %1 (%2): %3").arg(step).arg(what, difference)));
        }
    }
}

// Checks that hitTest maps points back to the positions they were computed from, and that points
// outside the text give -1 for exact hits and clamp for fuzzy ones.
void IncrementalDocumentLayoutTest::hitTestAndBlockRectsAgree()
{
    const auto doc = styledDocument(unit.repeated(2));
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    layoutOf(doc.get())->finishLayout();
    QRectF previous;
    for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
        const QRectF rect = layout->blockBoundingRect(block);
        // A default QRectF has bottom 0, so the first block needs only a non-negative top; after
        // that, blocks must not overlap.
        QVERIFY(rect.top() >= previous.bottom());
        previous = rect;
        const QTextLayout *text = block.layout();
        for (int i = 0; i < text->lineCount(); ++i) {
            const QTextLine line = text->lineAt(i);
            // Tries each line's start and the position halfway along it, at the vertical centre of
            // the line.
            for (int position : {line.textStart(), line.textStart() + line.textLength() / 2}) {
                const QPointF point(rect.left() + line.cursorToX(position), rect.top() + line.y() + line.height() / 2);
                QCOMPARE(layout->hitTest(point, Qt::FuzzyHit), block.position() + position);
            }
            // On the first character exactly; nothing beyond the text.
            if (line.textLength() > 1) {
                // The midpoint between the first two caret positions, 1 pixel below the line's
                // top, lies on the first glyph, so an exact hit must return it.
                const QPointF on(rect.left() + (line.cursorToX(line.textStart()) + line.cursorToX(line.textStart() + 1)) / 2,
                                 rect.top() + line.y() + 1);
                QCOMPARE(layout->hitTest(on, Qt::ExactHit), block.position() + line.textStart());
            }
            // 5 pixels past the line's natural width is beyond the last glyph, so an exact hit
            // finds nothing.
            QCOMPARE(layout->hitTest(QPointF(rect.left() + line.x() + line.naturalTextWidth() + 5,
                                             rect.top() + line.y() + 1), Qt::ExactHit),
                     -1);
        }
    }
    // Outside the text: fuzzy hits clamp to the ends, exact ones miss.
    QCOMPARE(layout->hitTest(QPointF(0, -20), Qt::FuzzyHit), 0);
    // y = -20 lies above the top margin.
    QCOMPARE(layout->hitTest(QPointF(50, -20), Qt::ExactHit), -1);
    const qreal below = layout->documentSize().height() + 50;
    // Far right and below the document clamps to the last cursor position, characterCount - 1.
    QCOMPARE(layout->hitTest(QPointF(5000, below), Qt::FuzzyHit), doc->characterCount() - 1);
    QCOMPARE(layout->hitTest(QPointF(50, below), Qt::ExactHit), -1);
    // The root frame spans the whole document from the origin, and the document is exactly as wide
    // as the page.
    QCOMPARE(layout->frameBoundingRect(doc->rootFrame()), QRectF(QPointF(0, 0), layout->documentSize()));
    QCOMPARE(layout->documentSize().width(), doc->pageSize().width());
}

// Checks that wrapped lines of bullet, numbered and task items start at the x of the text after
// the marker's tab, not under the marker.
void IncrementalDocumentLayoutTest::wrappedListLinesStartUnderTheText()
{
    const QString words = QStringLiteral("words that wrap onto the next line ").repeated(4);
    // At width 400 only the four items holding the repeated words wrap; items 2 to 9 fit on one
    // line and are skipped below.
    const auto doc = styledDocument(QStringLiteral("- %1\n\n1. %1\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g\n8. h\n9. i\n"
                                                   "10. %1\n\n- [ ] %1\n").arg(words),
                                    400);
    layoutOf(doc.get())->finishLayout();
    int items = 0;
    for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
        doc->documentLayout()->blockBoundingRect(block); // gives the block its own text layout
        const QTextLayout *text = block.layout();
        if (!block.text().contains(u'\t') || text->lineCount() < 2)
            continue;
        ++items;
        // The cast narrows indexOf's qsizetype; the text starts right after the tab.
        const int afterMarker = int(block.text().indexOf(u'\t')) + 1;
        const qreal textStart = text->lineAt(0).cursorToX(afterMarker);
        // The text must start to the right of the tab itself, or the tab has no width.
        QVERIFY2(textStart > text->lineAt(0).cursorToX(afterMarker - 1), qPrintable(block.text()));
        for (int i = 1; i < text->lineCount(); ++i)
            QCOMPARE(text->lineAt(i).cursorToX(text->lineAt(i).textStart()), textStart);
    }
    QCOMPARE(items, 4); // bullet, 1., 10. and the task
}

// Times single edits in a 20000-block document through blocksLaidOut, documentSizeChanged and
// update signals, then undoes and compares with a fresh layout.
void IncrementalDocumentLayoutTest::anEditLaysOutOnlyWhatItTouched()
{
    QString markdown;
    for (int i = 0; i < 20000; ++i)
        markdown += QStringLiteral("Paragraph %1 with some words in it.\n\n").arg(i);
    const auto doc = styledDocument(markdown);
    QCOMPARE(doc->blockCount(), 20000);
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    layout->finishLayout();
    QAbstractTextDocumentLayout *base = layout;
    // Counts size changes: an edit that keeps the height must emit none.
    QSignalSpy sizes(base, &QAbstractTextDocumentLayout::documentSizeChanged);
    const qreal height = base->documentSize().height();
    const QRectF lastRect = base->blockBoundingRect(doc->lastBlock());

    // Appending to a short line keeps it on one line, so its height stays the same.
    QTextCursor cursor(doc->findBlockByNumber(10));
    cursor.movePosition(QTextCursor::EndOfBlock);
    quint64 before = layout->blocksLaidOut();
    cursor.insertText(QStringLiteral("x"));
    // Exactly one block is shaped again, and nothing is left for idle layout.
    QCOMPARE(layout->blocksLaidOut() - before, quint64(1));
    QVERIFY(!layout->isLayoutPending());
    QCOMPARE(base->documentSize().height(), height);
    QCOMPARE(sizes.size(), 0);

    // Return adds a line: the new block and the rest below move down by it. The block it was
    // pressed in is repainted too, or the caret left there would stay on screen.
    const QRectF pressedIn = base->blockBoundingRect(cursor.block());
    // Collects the rectangles of every update signal the Return press sends.
    QSignalSpy repaints(base, &QAbstractTextDocumentLayout::update);
    before = layout->blocksLaidOut();
    cursor.insertBlock();
    // Only the split block and its near neighbours, up to three, may be shaped again.
    QVERIFY(layout->blocksLaidOut() - before <= 3);
    QRectF repainted;
    // The union of all repainted rectangles must cover the block Return was pressed in.
    for (const QList<QVariant> &repaint : std::as_const(repaints))
        repainted |= repaint.first().toRectF();
    QVERIFY(repainted.contains(pressedIn));
    // The layout stores a block's pixel height as its lineCount, so the new empty block's count is
    // what the document grows by; more than 10 rules out a count of lines.
    const int added = doc->findBlockByNumber(11).lineCount();
    QVERIFY(added > 10);
    QCOMPARE(base->documentSize().height(), height + added);
    QCOMPARE(sizes.size(), 1);
    QCOMPARE(base->blockBoundingRect(doc->lastBlock()).top(), lastRect.top() + added);

    before = layout->blocksLaidOut();
    // Undo must put the height and the last block back exactly, again shaping at most three
    // blocks.
    doc->undo();
    QVERIFY(layout->blocksLaidOut() - before <= 3);
    QCOMPARE(base->documentSize().height(), height);
    QCOMPARE(base->blockBoundingRect(doc->lastBlock()), lastRect);
    QCOMPARE(differenceFromFresh(doc.get()), QString());
}

// While a document is filled in slices, the idle layout waits: each turn of the event loop goes
// to the fill. Released, it finishes; finishLayout does not wait for a release.
void IncrementalDocumentLayoutTest::aHeldLayoutWaitsUntilReleased()
{
    const auto doc = styledDocument(QStringLiteral("first"));
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    layout->finishLayout();
    // Held before the large insertion, so idle layout never starts on it.
    layout->holdIdleLayout(true);
    QTextCursor cursor(doc.get());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("\nline of pasted text that is long enough to wrap once or twice in a column").repeated(20000));
    const quint64 held = layout->blocksLaidOut();
    // Twenty event-loop turns with the hold on; an unchanged blocksLaidOut shows no idle step ran.
    for (int turn = 0; turn < 20; ++turn)
        QCoreApplication::processEvents();
    QCOMPARE(layout->blocksLaidOut(), held);
    QVERIFY(layout->isLayoutPending());
    layout->holdIdleLayout(false);
    // 20000 wrapped blocks may take a while, hence the 30-second limit.
    QTRY_VERIFY_WITH_TIMEOUT(!layout->isLayoutPending(), 30000);
    QCOMPARE(differenceFromFresh(doc.get()), QString());

    layout->holdIdleLayout(true);
    // A width change while held leaves everything pending; finishLayout then lays it all out
    // regardless of the hold.
    doc->setPageSize(QSizeF(400, -1));
    QVERIFY(layout->isLayoutPending());
    layout->finishLayout();
    QVERIFY(!layout->isLayoutPending());
    QCOMPARE(differenceFromFresh(doc.get()), QString());
    layout->holdIdleLayout(false);
}

// Checks that a 20000-block paste shapes only about a screen at once, sizes the document by
// estimate and completes idle, and that a width change does the same.
void IncrementalDocumentLayoutTest::aLargeChangeFinishesInTheBackground()
{
    const auto doc = styledDocument(QStringLiteral("first"));
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    layout->finishLayout();
    const quint64 before = layout->blocksLaidOut();
    QTextCursor cursor(doc.get());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("\nline of pasted text that is long enough to wrap once or twice in a column").repeated(20000));
    // Only what is on screen is laid out now; the estimate already sizes the document.
    QVERIFY(layout->blocksLaidOut() - before < 200);
    QVERIFY(layout->isLayoutPending());
    // 20000 * 20 = 400000: the estimate already gives the pasted blocks more than 20 pixels each
    // on average.
    QVERIFY(layout->documentSize().height() > 20000 * 20);
    QTRY_VERIFY_WITH_TIMEOUT(!layout->isLayoutPending(), 30000);
    QCOMPARE(differenceFromFresh(doc.get()), QString());

    // A new width: laid out again without visiting every block at once.
    const quint64 beforeResize = layout->blocksLaidOut();
    // From 700 to 400 wide, fewer than 200 blocks are shaped at once; the rest follow idle.
    doc->setPageSize(QSizeF(400, -1));
    QVERIFY(layout->blocksLaidOut() - beforeResize < 200);
    QTRY_VERIFY_WITH_TIMEOUT(!layout->isLayoutPending(), 30000);
    QCOMPARE(differenceFromFresh(doc.get()), QString());
}

// Checks that with setKeepHeights on, a document-wide restyle keeps stored heights, shapes only
// what is shown, and reaches fresh-layout heights once every block is visited.
void IncrementalDocumentLayoutTest::restyledBlocksKeepTheirHeightsUntilShown()
{
    const auto doc = styledDocument(unit.repeated(200));
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    layout->finishLayout();
    const quint64 before = layout->blocksLaidOut();
    // A command over everything changes what the blocks look like, not how many there are: only
    // what is on screen is shaped again, and nothing waits for the idle layout.
    layout->setKeepHeights(true);
    QTextCursor cursor(doc.get());
    cursor.select(QTextCursor::Document);
    QTextCharFormat bold;
    // Black weight at 15 points changes glyph widths across every block.
    bold.setFontWeight(QFont::Black);
    bold.setFontPointSize(15);
    cursor.mergeCharFormat(bold);
    layout->setKeepHeights(false);
    QVERIFY(layout->blocksLaidOut() - before < 200);
    QVERIFY(!layout->isLayoutPending());
    // A block far down is shaped with its new look when it is shown; once every block has been
    // shown, the heights are those of a fresh layout.
    const QTextBlock far = doc->findBlockByNumber(doc->blockCount() - 2);
    const quint64 beforeShown = layout->blocksLaidOut();
    // Asking for the far block's rectangle shapes exactly that block with its new look.
    layout->blockBoundingRect(far);
    QCOMPARE(layout->blocksLaidOut() - beforeShown, quint64(1));
    // Visiting every block reshapes all of them, which is what makes the fresh comparison hold.
    for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next())
        layout->blockBoundingRect(block);
    QCOMPARE(differenceFromFresh(doc.get()), QString());
}

// Paints a band around a far block after a width change and checks that few blocks are shaped, a
// 3-pixel caret is drawn at the block's new place and text ink appears.
void IncrementalDocumentLayoutTest::drawPaintsTheClipAndTheCaret()
{
    const auto doc = styledDocument(unit.repeated(40));
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    layout->finishLayout();
    // A block far down: after a new width only the painted blocks are laid out at once.
    const QTextBlock block = doc->findBlockByNumber(doc->blockCount() / 2);
    // Taken before the width change; the painted band starts at this old top, so the block's new
    // place is found inside it.
    const QRectF rect = layout->blockBoundingRect(block);
    doc->setPageSize(QSizeF(600, -1));
    const quint64 before = layout->blocksLaidOut();

    // Paints a 600 by 200 band of the document starting at the block's old top onto a white image.
    auto paint = [&](int cursorPosition) {
        QImage image(600, 200, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        // Shifts document y = rect.top() onto image row 0.
        painter.translate(0, -rect.top());
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = QRectF(0, rect.top(), 600, 200);
        // -1 paints no caret, giving the image to diff against.
        context.cursorPosition = cursorPosition;
        context.palette.setColor(QPalette::Text, Qt::black);
        layout->draw(&painter, context);
        return image;
    };
    // Width 3 matches the three columns checked below.
    layout->setCursorWidth(3);
    const QImage withCaret = paint(block.position());
    QVERIFY(layout->blocksLaidOut() - before < 40);
    const QImage without = paint(-1);

    // The caret is drawn at the block's first position, at the block's new place; text is drawn.
    const QRectF now = layout->blockBoundingRect(block);
    const QTextLine line = block.layout()->lineAt(0);
    const int x = qRound(now.left() + line.cursorToX(0));
    const int y = qRound(now.top() + line.y() + line.height() / 2 - rect.top());
    // The block must still lie inside the painted band after the re-wrap.
    QVERIFY(y >= 0 && y < without.height());
    // All three caret columns differ from the caret-free image, while 10 pixels right they match,
    // so only the caret was added.
    for (int i = x; i < x + 3; ++i)
        QVERIFY(withCaret.pixel(i, y) != without.pixel(i, y));
    QCOMPARE(withCaret.pixel(x + 10, y), without.pixel(x + 10, y));
    int ink = 0;
    // Counts non-white pixels along the line's middle row; more than 3 shows text was drawn, not
    // just the caret.
    for (int i = 0; i < without.width(); ++i)
        ink += without.pixel(i, y) != QColor(Qt::white).rgb();
    QVERIFY(ink > 3);
}

// Checks that a 2000-plus-block document gets all its heights without most blocks keeping a text
// layout, even after painting, and that a far block gets one with its formats on demand.
void IncrementalDocumentLayoutTest::onlyBlocksInUseKeepATextLayout()
{
    const auto doc = styledDocument(unit.repeated(200));
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    layout->finishLayout();
    // Every block has its height, measured without a text layout of its own.
    QVERIFY(doc->blockCount() > 2000);
    // Fewer than 100 blocks may hold their own text layout after a full layout.
    QVERIFY(layout->blocksWithOwnLayout() < 100);
    QImage image(700, 300, QImage::Format_ARGB32);
    QPainter painter(&image);
    QAbstractTextDocumentLayout::PaintContext context;
    context.clip = QRectF(0, 0, 700, 300);
    // Painting the top 300 pixels must not push that count past 100.
    layout->draw(&painter, context);
    QVERIFY(layout->blocksWithOwnLayout() < 100);
    // A block far down gets one when asked for its rectangle, and its formats with it.
    const QTextBlock far = doc->findBlockByNumber(doc->blockCount() - 3);
    QVERIFY(layout->blockBoundingRect(far).isValid());
    QVERIFY(far.layout()->lineCount() > 0);
    QCOMPARE(far.layout()->formats(), StyledTextDocument::blockFormats(far));
    QCOMPARE(differenceFromFresh(doc.get()), QString());
}

void IncrementalDocumentLayoutTest::aNewPresentationReachesLaidOutBlocks()
{
    const auto doc = styledDocument(unit.repeated(30));
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    layout->finishLayout();
    // Some blocks have a text layout of their own (painted), the rest only a height.
    const QTextBlock first = doc->findBlockByNumber(2);
    QVERIFY(layout->blockBoundingRect(first).isValid());
    const qreal height = layout->documentSize().height();
    // Font pixel size of the block's first format range, used to see the restyle arrive.
    const int pixelSize = first.layout()->formats().value(0).format.intProperty(QTextFormat::FontPixelSize);
    QVERIFY(pixelSize > 0);

    // A larger font: drawn and measured with the new formats, in use or not.
    const MarkdownRichTextCodec larger(30, CodecPalette::light());
    // Rebuilds the styles with a codec given 30 instead of 17.
    StyledTextDocument::restyle(doc.get(), larger);
    QTRY_VERIFY(!layout->isLayoutPending());
    // Growth of more than 30% shows blocks without a text layout were measured with the new
    // formats too.
    QVERIFY(layout->documentSize().height() > height * 1.3);
    layout->blockBoundingRect(first);
    // The block already holding a text layout gets the new formats when its rectangle is next
    // asked for.
    QCOMPARE(first.layout()->formats(), StyledTextDocument::blockFormats(first));
    QVERIFY(first.layout()->formats().value(0).format.intProperty(QTextFormat::FontPixelSize) > pixelSize);
    QCOMPARE(differenceFromFresh(doc.get()), QString());
}

void IncrementalDocumentLayoutTest::layingOutDoesNotWidenTheNextEdit()
{
    // Giving a block its formats tells the document that the block changed; the document must not
    // report that as part of the next edit.
    const auto doc = styledDocument(unit.repeated(30));
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    layout->finishLayout();
    // Gives text layouts to blocks near the end and at 40, so their formats are set before the spy
    // starts.
    QVERIFY(layout->blockBoundingRect(doc->lastBlock().previous()).isValid());
    QCOMPARE(layout->hitTest(layout->blockBoundingRect(doc->findBlockByNumber(40)).center(), Qt::FuzzyHit) >= 0, true);
    // contentsChange carries position, characters removed and characters added.
    QSignalSpy changes(doc.get(), &QTextDocument::contentsChange);
    const QTextBlock block = doc->findBlockByNumber(10);
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock);
    cursor.insertText(QStringLiteral("x"));
    QCOMPARE(changes.size(), 1);
    // Exactly one change: 1 character added at the position before the cursor, none removed.
    QCOMPARE(changes[0][0].toInt(), cursor.position() - 1);
    QCOMPARE(changes[0][1].toInt(), 0);
    QCOMPARE(changes[0][2].toInt(), 1);

    // The same inside an edit of several steps: only what the edit changed is reported.
    changes.clear();
    cursor.beginEditBlock();
    cursor.insertText(QStringLiteral("y"));
    // Laying out block 60 inside the edit block must not add its range to the reported change.
    QVERIFY(layout->blockBoundingRect(doc->findBlockByNumber(60)).isValid());
    cursor.insertText(QStringLiteral("z"));
    cursor.endEditBlock();
    QCOMPARE(changes.size(), 1);
    // One change for the whole edit block: 2 characters added, starting 2 before the cursor.
    QCOMPARE(changes[0][0].toInt(), cursor.position() - 2);
    QCOMPARE(changes[0][2].toInt(), 2);
}

void IncrementalDocumentLayoutTest::aLongStretchWithoutBreaksWrapsAnywhere_data()
{
    // anywhere is true when the first block is expected to wrap with QTextOption::WrapAnywhere.
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<bool>("anywhere");
    const QString words = QStringLiteral("plain words that wrap at their ends ");
    // Qt fills each line of such a stretch by measuring it again from the line's start to its
    // end: a paragraph of 100 000 quote markers took seconds per keystroke.
    QTest::newRow("5000 characters without a break") << QString(5000, u'x') + u' ' + words << true;
    // Words with spaces between them keep the default word-boundary wrapping.
    QTest::newRow("many words") << words.repeated(200) << false;
    // A 3000-character run among words keeps the default mode, unlike the 5000-character row.
    QTest::newRow("one long word among words") << words + QString(3000, u'x') + u' ' + words.repeated(100) << false;
    // Text without spaces still keeps the default mode.
    QTest::newRow("Chinese, no spaces") << QStringLiteral("\u6F22\u5B57\u306E\u6587\u3002").repeated(1200) << false;
}

void IncrementalDocumentLayoutTest::aLongStretchWithoutBreaksWrapsAnywhere()
{
    QFETCH(QString, markdown);
    QFETCH(bool, anywhere);
    // At width 400 each row's block wraps over many lines.
    const auto doc = styledDocument(markdown, 400);
    layoutOf(doc.get())->finishLayout();
    const QTextBlock block = doc->firstBlock();
    doc->documentLayout()->blockBoundingRect(block); // gives the block its own text layout
    QCOMPARE(block.layout()->textOption().wrapMode(),
             anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
    // More than 10 lines shows the block actually wrapped in either mode.
    QVERIFY(block.layout()->lineCount() > 10);
    QCOMPARE(differenceFromFresh(doc.get()), QString());
}

// Checks that a block longer than longBlockLength is split at word ends into pieces laid out only
// when painted. Lines and carets must match Qt's layout up to the first cut, every cut starts a
// line, and hit tests must round-trip before and after a mid-block edit.
void IncrementalDocumentLayoutTest::aLongParagraphIsLaidOutInPieces()
{
    const QString words = QStringLiteral("plain words with **bold** and a [link](https://example.org) in them ");
    // 600 repetitions put one long paragraph in block 1, between two short ones.
    const auto doc = styledDocument(QStringLiteral("Before.\n\n") + words.repeated(600) + QStringLiteral("\n\nAfter.\n"));
    IncrementalDocumentLayout *layout = layoutOf(doc.get());
    layout->finishLayout();
    const QTextBlock block = doc->findBlockByNumber(1);
    QVERIFY(block.length() > IncrementalDocumentLayout::longBlockLength);
    QVERIFY(layout->isLaidOutInPieces(block));
    IncrementalDocumentLayout::PieceState state = layout->pieceState(block);
    QVERIFY(state.starts.size() > 10);
    // Nothing painted yet: no piece holds lines.
    QCOMPARE(state.laidOut, 0);
    const QString text = block.text();
    // Each cut after the first follows whitespace, so no piece starts mid-word.
    for (int start : std::as_const(state.starts).mid(1))
        QVERIFY2(text.at(start - 1).isSpace(), qPrintable(text.mid(start - 10, 20)));

    // Painting a band in the middle lays out the pieces there only.
    const QRectF box = layout->blockBoundingRect(block);
    // Painting from the block's vertical middle touches pieces away from both ends.
    const qreal middle = box.top() + box.height() / 2;
    {
        QImage image(700, 300, QImage::Format_ARGB32);
        QPainter painter(&image);
        painter.translate(0, -middle);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = QRectF(0, middle, 700, 300);
        layout->draw(&painter, context);
    }
    state = layout->pieceState(block);
    // A 300-pixel band can reach only one to three pieces.
    QVERIFY2(state.laidOut >= 1 && state.laidOut <= 3, qPrintable(QString::number(state.laidOut)));

    // Up to the first cut the lines are those of Qt's layout of the whole block; each cut starts
    // a line.
    std::unique_ptr<QTextDocument> qt(doc->clone());
    qt->setPageSize(doc->pageSize());
    const QTextBlock whole = qt->findBlockByNumber(1);
    whole.layout()->setFormats(StyledTextDocument::blockFormats(block));
    // Only this block is dirtied, so Qt lays it out whole with the same formats.
    qt->markContentsDirty(whole.position(), whole.length());
    const QRectF wholeBox = qt->documentLayout()->blockBoundingRect(whole);
    int compared = 0;
    for (int i = 0; i < whole.layout()->lineCount(); ++i) {
        const QTextLine line = whole.layout()->lineAt(i);
        // Stops at the first line reaching the first cut, since each cut starts a new line and
        // later lines may wrap differently.
        if (line.textStart() + line.textLength() >= state.starts.at(1))
            break;
        const QRectF caret = layout->caretRect(block.position() + line.textStart());
        QCOMPARE(caret.x(), wholeBox.x() + line.x());
        // Vertical positions relative to each block's top may differ by a pixel of rounding.
        QVERIFY(std::abs((caret.y() - box.y()) - line.y()) <= 1);
        ++compared;
    }
    QVERIFY(compared > 5);
    // Each cut starts its line at the block's left edge, the same x as position 0.
    const qreal left = layout->caretRect(block.position()).x();
    for (int start : std::as_const(state.starts))
        QCOMPARE(layout->caretRect(block.position() + start).x(), left);

    // Hit tests find every position where its caret is drawn, in every piece, also after an edit
    // in the middle, which lays out the piece it touched alone.
    const auto roundTrips = [&] {
        // A step of 211 samples positions across every piece.
        for (int p = 1; p < block.length() - 1; p += 211) {
            const QRectF caret = layout->caretRect(block.position() + p);
            // Half a pixel right of the caret's left edge must hit the caret's own position.
            const int hit = layout->hitTest(QPointF(caret.x() + 0.5, caret.center().y()), Qt::FuzzyHit);
            if (hit != block.position() + p)
                return QStringLiteral("%1: hit %2").arg(p).arg(hit - block.position());
        }
        return QString();
    };
    QCOMPARE(roundTrips(), QString());
    const quint64 before = layout->blocksLaidOut();
    QTextCursor cursor(doc.get());
    cursor.setPosition(block.position() + block.length() / 2);
    // 300 characters in the middle of the block touch only the piece they fall in.
    cursor.insertText(QStringLiteral("inserted words ").repeated(20));
    // At most the one block is shaped again.
    QVERIFY2(layout->blocksLaidOut() - before <= 1, qPrintable(QString::number(layout->blocksLaidOut() - before)));
    QCOMPARE(roundTrips(), QString());
    // The height of the block is what its pieces hold: the next block follows it.
    const QRectF after = layout->blockBoundingRect(block.next());
    QVERIFY(after.top() >= layout->blockBoundingRect(block).bottom());
    // The next block sits below the pieces' total height with a gap under 40 pixels, so the
    // block's height matches its pieces.
    QVERIFY(after.top() - layout->blockBoundingRect(block).bottom() < 40);
}

// Creates the application object that painting needs and runs the private slots in declaration
// order.
QTEST_MAIN(IncrementalDocumentLayoutTest)
#include "tst_incrementaldocumentlayout.moc"
