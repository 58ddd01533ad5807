#include "WYSIWYGEditor.h"

#include "Documents/OpenDocument.h"
#include "Editing/EditorSelection.h"
#include "Foundation/NotificationCenter.h"
#include "Markdown/FormatCommands.h"
#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "Markdown/MarkdownSourceMap.h"
#include "Markdown/MarkdownRichTextCodec.h"
#include "Markdown/StyledTextDocument.h"
#include "Foundation/ParallelWork.h"

#include <QAbstractEventDispatcher>
#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextDocumentWriter>
#include <QTextFrame>
#include <QTextLayout>
#include <QTimer>

#include <QBuffer>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace {
// Room beside the text column, inside the viewport, for block decorations and the margin of a
// checklist click.
constexpr int gutter = 12;
// How far from a task box a click still ticks it.
constexpr qreal boxSlackX = 5;
constexpr qreal boxSlackY = 3;
// Longer Markdown is parsed off the main thread and shown in slices; shorter loads at once.
constexpr qsizetype asyncLoadChars = 64 * 1024;
// A table's cell costs the parse and its checks several times what as much prose does: each
// bar counts as this many characters more (a 300 x 30 table held the window 150 ms at once).
constexpr qsizetype barWeight = 8;
// A command over more paragraphs than this goes in slices of about sliceNs each; a toggle's
// Markdown is worked out in pieces of about twice as many (at most 64 pieces).
int sliceThresholdBlocks = 2000;
constexpr qint64 sliceNs = 20'000'000;

// The primary selection of a select-all: what it holds is worked out when another program asks
// for it, not on the key (copying a long document there at once held up the key for long).
class LazySelection final : public QMimeData {
public:
    explicit LazySelection(const QTextCursor &selection)
        : m_selection(selection)
    {
    }
    QStringList formats() const override
    {
        if (m_selection.isNull() || !m_selection.hasSelection())
            return {};
        return {QStringLiteral("text/plain"), QStringLiteral("text/html"),
                QStringLiteral("application/vnd.oasis.opendocument.text")};
    }
    bool hasFormat(const QString &mimeType) const override { return formats().contains(mimeType); }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        if (!hasFormat(mimeType))
            return QMimeData::retrieveData(mimeType, type);
        const QTextDocumentFragment fragment(m_selection);
        if (mimeType == QLatin1String("text/plain"))
            return fragment.toPlainText();
        if (mimeType == QLatin1String("text/html"))
            return fragment.toHtml().toUtf8();
        QBuffer buffer;
        QTextDocumentWriter writer(&buffer, "ODF");
        writer.write(fragment);
        return buffer.data();
    }

private:
    // Moves along with edits: the selection as it stands when asked for.
    QTextCursor m_selection;
};

bool isSourceBlock(const QTextDocument *document, const QTextBlock &block)
{
    return block.isValid() && FormatCommands::blockStyleAt(document, block.position()) == MarkdownSourceMap::sourceStyle;
}

// Whether a and b lie in one run of source lines; walks no further than that run.
bool inOneSourceRun(const QTextDocument *document, int a, int b)
{
    const QTextBlock last = document->findBlock(std::max(a, b));
    for (QTextBlock block = document->findBlock(std::min(a, b)); isSourceBlock(document, block); block = block.next())
        if (block == last)
            return true;
    return false;
}

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}
} // namespace

WYSIWYGEditor::WYSIWYGEditor(QWidget *parent)
    : QTextEdit(parent)
{
    m_codec = std::make_unique<MarkdownRichTextCodec>(m_fontSize, CodecPalette::fromPalette(palette()));
    setObjectName(QStringLiteral("wysiwygEditor"));
    setFrameShape(QFrame::NoFrame);
    setAcceptRichText(true);
    // Text wraps at the viewport's width; only a table too wide for it makes the view scroll
    // sideways (the layout's document is then as wide as that table).
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The insets beside the viewport show the editor's own background.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);

    // Qt's own layout moves every block below an edit; ours costs what the edit touched. It is
    // in place before the text control connects to the document.
    auto *doc = new QTextDocument(this);
    doc->setDocumentLayout(new IncrementalDocumentLayout(doc));
    setDocument(doc);

    // The vertical inset scrolls with the text, so it lives in the root frame; set before any
    // content and dropped from the undo history.
    doc->setDocumentMargin(0);
    QTextFrameFormat frame = doc->rootFrame()->frameFormat();
    frame.setTopMargin(FormatCommands::verticalInset);
    frame.setBottomMargin(FormatCommands::verticalInset);
    frame.setLeftMargin(gutter);
    frame.setRightMargin(gutter);
    doc->rootFrame()->setFrameFormat(frame);
    doc->clearUndoRedoStacks();

    m_bridge = std::make_unique<FormattedDocumentBridge>(doc, m_codec.get());
    setReadOnly(true);
    m_sliceTimer = new QTimer(this);
    m_sliceTimer->setSingleShot(true);
    m_sliceTimer->setInterval(0);
    connect(m_sliceTimer, &QTimer::timeout, this, [this] { runSlice(false); });

    connect(doc, &QTextDocument::contentsChange, this, &WYSIWYGEditor::onContentsChange);
    connect(doc, &QTextDocument::undoCommandAdded, this, [this] {
        // A new edit after the command was undone: its redo is gone.
        if (!isApplyingCommand() && m_sliced.undone) {
            m_sliced = {};
            m_slicedStates.reset();
        }
    });
    connect(this, &QTextEdit::cursorPositionChanged, this, &WYSIWYGEditor::refreshTypingFormat);
    connect(this, &QTextEdit::cursorPositionChanged, this, [this] {
        if (m_longBlink != 0)
            m_longBlink = 1; // a moved caret is shown, as Qt does
    });
    connect(this, &QTextEdit::cursorPositionChanged, this, &WYSIWYGEditor::postSelection);
    connect(this, &QTextEdit::cursorPositionChanged, this, [this] {
        // Not from inside the move: the press or key that moved the caret is still being handled.
        if (!m_editedSource.isNull() && !inOneSourceRun(document(), m_editedSource.position(), textCursor().position()))
            QMetaObject::invokeMethod(this, &WYSIWYGEditor::recheckLeftSource, Qt::QueuedConnection);
    });
    connect(this, &QTextEdit::selectionChanged, this, &WYSIWYGEditor::postSelection);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &WYSIWYGEditor::postEmptySelection);
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &WYSIWYGEditor::applyWidthRule);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &WYSIWYGEditor::rememberScrollAnchor);
    connect(doc->documentLayout(), &QAbstractTextDocumentLayout::update, this, &WYSIWYGEditor::keepScrollAnchor);
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, this, &WYSIWYGEditor::onNotification);
    // The text control asks for the caret's rectangle from the block's own lines, which a block
    // laid out in pieces does not have: this editor scrolls instead.
    for (QObject *child : children()) {
        if (qstrcmp(child->metaObject()->className(), "QWidgetTextControl") == 0
            && QObject::disconnect(child, SIGNAL(visibilityRequest(QRectF)), nullptr, nullptr)) {
            connect(child, SIGNAL(visibilityRequest(QRectF)), this, SLOT(showDocumentArea(QRectF)));
            connect(child, SIGNAL(updateRequest(QRectF)), this, SLOT(repaintLongBlockCaret()));
            m_textControl = child;
            child->installEventFilter(this);
            break;
        }
    }
    applyWidthRule();
}

void WYSIWYGEditor::showDocumentArea(const QRectF &requested)
{
    QRectF area = requested;
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(document()->documentLayout());
    const QTextCursor cursor = textCursor();
    if (layout && layout->isLaidOutInPieces(cursor.block()))
        area = layout->caretRect(cursor.position()).adjusted(-5, 0, 5, 0);
    const QRect rect = area.toRect();
    QScrollBar *h = horizontalScrollBar();
    QScrollBar *v = verticalScrollBar();
    const int width = viewport()->width();
    const int height = viewport()->height();
    const bool rtl = isRightToLeft();
    const int x = rtl ? h->maximum() - h->value() : h->value();
    if (rect.x() < x)
        h->setValue(rtl ? h->maximum() - rect.x() : rect.x());
    else if (rect.x() + rect.width() > x + width)
        h->setValue(rtl ? h->maximum() - (rect.x() + rect.width() - width) : rect.x() + rect.width() - width);
    // On the first (last) line, the margin above (below) the text comes into view too.
    const QTextBlock block = cursor.block();
    const QRectF lines = layout ? layout->blockBoundingRect(block) : QRectF();
    const bool firstLine = layout && !block.previous().isValid() && rect.y() <= lines.top() + 1;
    const bool lastLine = layout && !block.next().isValid() && rect.bottom() >= lines.bottom() - 1;
    if (rect.y() < v->value())
        v->setValue(firstLine ? 0 : rect.y());
    else if (rect.y() + rect.height() > v->value() + height)
        v->setValue(lastLine ? v->maximum() : rect.y() + rect.height() - height);
    if (layout) {
        m_scrollAnchor = cursor;
        m_scrollAnchor.clearSelection();
        m_anchorOffset = layout->caretRect(cursor.position()).top() - v->value();
        m_anchorAtCaret = true;
        m_anchorAtEnd = lastLine && v->value() == v->maximum();
    }
}

bool WYSIWYGEditor::isBlinkTick(int timerId) const
{
    const auto *dispatcher = QAbstractEventDispatcher::instance();
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (!dispatcher || flash < 2)
        return false;
    const QList<QAbstractEventDispatcher::TimerInfo> timers = dispatcher->registeredTimers(m_textControl);
    return std::any_of(timers.begin(), timers.end(), [&](const QAbstractEventDispatcher::TimerInfo &timer) {
        return timer.timerId == timerId && timer.interval == flash / 2;
    });
}

bool WYSIWYGEditor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_textControl && event->type() == QEvent::Timer && hasFocus()) {
        auto *layout = qobject_cast<IncrementalDocumentLayout *>(document()->documentLayout());
        if (layout && layout->isLaidOutInPieces(textCursor().block())
            && isBlinkTick(static_cast<QTimerEvent *>(event)->timerId())) {
            m_longBlink = m_longBlink == 1 ? 2 : 1;
            applyLongBlink();
            repaintLongBlockCaret();
            return true;
        }
    }
    return QTextEdit::eventFilter(watched, event);
}

void WYSIWYGEditor::applyLongBlink()
{
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(document()->documentLayout());
    if (!layout)
        return;
    if (m_longBlink != 0 && (!hasFocus() || !layout->isLaidOutInPieces(textCursor().block())))
        m_longBlink = 0; // Qt blinks again (and hides the caret once focus is gone)
    layout->setLongCaret(m_longBlink == 0 ? -2 : m_longBlink == 1 ? textCursor().position() : -1);
}

void WYSIWYGEditor::repaintLongBlockCaret()
{
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(document()->documentLayout());
    const QTextCursor cursor = textCursor();
    const bool inLong = layout && layout->isLaidOutInPieces(cursor.block());
    const QPointF offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
    if (!m_longCaretArea.isNull())
        viewport()->update(m_longCaretArea.translated(-offset).toAlignedRect());
    // A selection that starts or ends in such a block: all of what is shown.
    const bool longSelection = cursor.hasSelection()
        && (inLong || (layout && layout->isLaidOutInPieces(document()->findBlock(cursor.anchor()))));
    if (m_longSelection || longSelection)
        viewport()->update();
    m_longSelection = longSelection;
    m_longCaretArea = QRectF();
    if (!inLong)
        return;
    m_longCaretArea = layout->caretRect(cursor.position()).adjusted(-4, 0, 4, 0);
    viewport()->update(m_longCaretArea.translated(-offset).toAlignedRect());
}

int WYSIWYGEditor::longBlockNeighbour(int position, bool forward, bool word) const
{
    const QTextBlock block = document()->findBlock(position);
    const int start = block.position();
    const int end = start + block.length() - 1;
    // Across the block's ends: the next (previous) block's edge.
    if ((forward && position >= end) || (!forward && position <= start))
        return std::clamp(position + (forward ? 1 : -1), 0, document()->characterCount() - 1);
    // A few hundred characters around it decide; reading the block's text would copy megabytes.
    constexpr int around = 256;
    const int from = std::max(start, position - around);
    const int to = std::min(end, position + around);
    QString text(to - from, Qt::Uninitialized);
    for (int i = from; i < to; ++i)
        text[i - from] = document()->characterAt(i);
    QTextBoundaryFinder finder(word ? QTextBoundaryFinder::Word : QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(position - from);
    for (;;) {
        const qsizetype at = forward ? finder.toNextBoundary() : finder.toPreviousBoundary();
        if (at < 0)
            return forward ? to : from;
        // Words: to the start of one, as Qt's word moves go (or to the window's end).
        if (!word || (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem) || at == 0 || at == text.size())
            return from + int(at);
    }
}

bool WYSIWYGEditor::keyInLongBlock(QKeyEvent *event)
{
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(document()->documentLayout());
    QTextCursor cursor = textCursor();
    const int key = event->key();
    const bool vertical = key == Qt::Key_Up || key == Qt::Key_Down;
    const qreal verticalX = std::exchange(m_longBlockX, -1);
    const int typedTo = std::exchange(m_longTypedTo, -1);
    if (!layout || !layout->isLaidOutInPieces(cursor.block()))
        return false;
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    const bool plain = (modifiers & ~Qt::ShiftModifier) == Qt::NoModifier;
    const bool word = (modifiers & ~Qt::ShiftModifier) == Qt::ControlModifier;
    const int position = cursor.position();
    int target = -1;
    if ((key == Qt::Key_Left || key == Qt::Key_Right) && (plain || word)) {
        const bool forward = (key == Qt::Key_Right) != (cursor.block().textDirection() == Qt::RightToLeft);
        if (!shift && plain && cursor.hasSelection())
            target = forward ? cursor.selectionEnd() : cursor.selectionStart();
        else
            target = longBlockNeighbour(position, forward, word);
    } else if ((key == Qt::Key_Home || key == Qt::Key_End) && plain) {
        target = key == Qt::Key_Home ? layout->visualLineStart(position) : layout->visualLineEnd(position);
    } else if ((key == Qt::Key_PageUp || key == Qt::Key_PageDown) && plain) {
        // A view's height up or down, the view going along.
        const QRectF now = layout->caretRect(position);
        const int step = viewport()->height() * (key == Qt::Key_PageDown ? 1 : -1);
        target = layout->hitTest(QPointF(now.x(), std::max<qreal>(0, now.center().y() + step)), Qt::FuzzyHit);
        verticalScrollBar()->setValue(verticalScrollBar()->value() + step);
    } else if (vertical && plain) {
        const qreal x = verticalX >= 0 ? verticalX : layout->caretRect(position).x();
        target = layout->positionOnNextLine(position, x, key == Qt::Key_Down);
        m_longBlockX = x;
        if (target < 0) {
            event->accept();
            return true;
        }
    }
    if (m_longBlink != 0)
        m_longBlink = 1; // a key shows the caret, as Qt's own keys do
    if (target >= 0) {
        // Inside an edit block Qt leaves the cursor's x unset instead of laying the block out.
        cursor.beginEditBlock();
        cursor.setPosition(target, shift ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
        cursor.endEditBlock();
        setTextCursor(cursor);
        event->accept();
        return true;
    }
    if (isReadOnly())
        return false;
    const int blockStart = cursor.block().position();
    const int blockEnd = blockStart + cursor.block().length() - 1;
    const bool backspace = key == Qt::Key_Backspace && (plain || word) && !shift;
    const bool del = key == Qt::Key_Delete && (plain || word) && !shift;
    const QString text = event->text();
    const bool typing = !text.isEmpty() && text.at(0).isPrint()
        && !(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (!backspace && !del && !typing)
        return false;
    // Joining with the paragraph before or after is Qt's (and small).
    if (!cursor.hasSelection() && ((backspace && position <= blockStart) || (del && position >= blockEnd)))
        return false;
    // The text control's cursor moves along with the edit; giving it this one would have Qt
    // lay the whole block out to place it.
    if (typing && !cursor.hasSelection() && typedTo == position)
        cursor.joinPreviousEditBlock();
    else
        cursor.beginEditBlock();
    if (typing) {
        cursor.insertText(text);
    } else if (cursor.hasSelection()) {
        cursor.removeSelectedText();
    } else {
        const int other = longBlockNeighbour(position, del, word);
        cursor.setPosition(std::clamp(other, blockStart, blockEnd));
        cursor.setPosition(position, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();
    if (typing)
        m_longTypedTo = textCursor().position();
    showDocumentArea({});
    event->accept();
    return true;
}


WYSIWYGEditor::~WYSIWYGEditor()
{
    // A command under way is carried out to its end: the text and the file get all of it.
    runSlice(true);
    // The bridge reads the document while it goes; no edit of ours may reach the model now.
    disconnect(document(), nullptr, this, nullptr);
    disconnect(document()->documentLayout(), nullptr, this, nullptr);
}

void WYSIWYGEditor::setDocumentModel(OpenDocument *document)
{
    runSlice(true);
    if (m_document)
        disconnect(m_document, nullptr, this, nullptr);
    m_document = document;
    m_shown = false;
    if (document) {
        connect(document, &OpenDocument::edited, this, &WYSIWYGEditor::onModelEdited);
        connect(document, &OpenDocument::textReplacedFromDisk, this, &WYSIWYGEditor::loadFromModel);
        connect(document, &OpenDocument::stateChanged, this, [this] {
            if (m_document && m_document->isLoaded() && !m_shown)
                loadFromModel();
        });
    }
    loadFromModel();
}

void WYSIWYGEditor::loadFromModel()
{
    const bool loaded = m_document && m_document->isLoaded();
    const QTextCursor before = textCursor();
    const int anchor = before.anchor();
    const int position = before.position();
    const QString text = loaded ? m_document->text() : QString();
    m_editedSource = QTextCursor();
    m_scrollAnchor = QTextCursor();
    m_anchorAtCaret = false;
    waitForBulkRead();
    // The text is replaced as a whole: the rest of a command under way has nothing left to act on.
    m_slices.reset();
    m_bulk.reset();
    m_bulkStates.reset();
    m_slicedStates.reset();
    m_quiet = false;
    m_quietFrom = m_quietTo = -1;
    m_replayLeft = 0;
    m_sliced = {};
    m_shown = loaded;
    // No typing into a document that is still being filled.
    setReadOnly(true);
    if (text.size() + barWeight * text.count(u'|') > asyncLoadChars) {
        m_bridge->loadAsync(text, {}, [this, anchor, position] { finishLoad(anchor, position); });
        return;
    }
    m_synchronizing = true;
    m_bridge->load(text);
    m_synchronizing = false;
    finishLoad(anchor, position);
}

void WYSIWYGEditor::finishLoad(int anchor, int position)
{
    document()->clearUndoRedoStacks();
    m_sliced = {};
    m_slicedStates.reset();
    setReadOnly(!m_shown || (m_document && m_document->isReadOnly()));
    // A caret the user put while the text came in stays where it was put.
    const int carried = m_pendingMarkdownCaret >= 0 ? m_bridge->documentPosition(m_pendingMarkdownCaret) : -1;
    m_pendingMarkdownCaret = -1;
    if (m_caretPlacedWhileFilling) {
        restoreSelection(textCursor().anchor(), textCursor().position());
    } else if (carried >= 0) {
        restoreSelection(carried, carried);
        ensureCursorVisible();
    } else {
        restoreSelection(anchor, position);
    }
    m_caretPlacedWhileFilling = false;
    refreshTypingFormat();
    // Not from inside the load's last step, which writes nothing back; keys typed until then
    // wait behind the held ones.
    if (!m_heldKeys.empty())
        QMetaObject::invokeMethod(this, &WYSIWYGEditor::typeHeldKeys, Qt::QueuedConnection);
}

int WYSIWYGEditor::caretMarkdownPosition() const
{
    return m_bridge->markdownPosition(textCursor().position());
}

void WYSIWYGEditor::placeCaretAtMarkdown(int position)
{
    if (position < 0)
        return;
    const int shown = m_shown ? m_bridge->documentPosition(position) : -1;
    if (shown < 0) {
        m_pendingMarkdownCaret = position;
        return;
    }
    restoreSelection(shown, shown);
    ensureCursorVisible();
}

bool WYSIWYGEditor::isFilling() const
{
    return m_bridge->isLoading();
}

void WYSIWYGEditor::typeHeldKeys()
{
    if (isFilling() || isApplyingCommand())
        return;
    std::vector<HeldInput> held = std::move(m_heldKeys);
    m_heldKeys.clear();
    QPointer<WYSIWYGEditor> self(this);
    // What follows a command that runs in slices is held again, behind it, in the same order.
    for (const HeldInput &input : held) {
        if (!self)
            return;
        if (input.key)
            QCoreApplication::sendEvent(this, input.key.get());
        else
            applyFormat(input.command);
    }
}

void WYSIWYGEditor::holdKey(QKeyEvent *event)
{
    m_heldKeys.push_back({std::unique_ptr<QKeyEvent>(static_cast<QKeyEvent *>(event->clone())), QString()});
    event->accept();
}

// What the worker of a toggle over a long selection works out.
struct BulkResult {
    FormattedDocumentBridge::Rewrite rewrite;
    bool on = false; // whether the toggle sets its property
};

struct WYSIWYGEditor::BulkToggle {
    QString type;
    QTextCursor selection;
    int documentRevision = 0;
    quint64 modelRevision = 0;
    // The paragraphs, read on workers: nothing edits the document until this has ended (see
    // waitForBulkRead). Then the Markdown of the whole text as the command leaves it.
    QFuture<std::shared_ptr<std::vector<StyledText>>> read;
    QFuture<std::shared_ptr<BulkResult>> result;
    QFutureWatcher<std::shared_ptr<BulkResult>> watcher;

    // A thread of their own, helped by the shared pool's: all cores but the main thread's.
    static int threads() { return std::max(2, QThread::idealThreadCount() - 1); }
    static QThreadPool *pool()
    {
        static QThreadPool *workers = [] {
            auto *p = new QThreadPool;
            p->setMaxThreadCount(1);
            return p;
        }();
        return workers;
    }
};

struct WYSIWYGEditor::BulkStates {
    FormattedDocumentBridge::State before;
    FormattedDocumentBridge::State after;
    MarkdownEdit forward;
    MarkdownEdit backward;
};

void WYSIWYGEditor::setSliceThresholdForTesting(int blocks)
{
    sliceThresholdBlocks = blocks;
}

void WYSIWYGEditor::runSlice(bool all)
{
    if (!isApplyingCommand())
        return;
    if (m_bulk) {
        stepBulk(all);
        if (m_bulk)
            return; // the workers' end calls again
        if (!isApplyingCommand())
            return;
        if (!all) {
            // The model has the result; the look follows from the next turn on.
            m_sliceTimer->start();
            return;
        }
    }
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(document()->documentLayout());
    QElapsedTimer timer;
    timer.start();
    bool done = false;
    // Paragraphs off screen keep their heights until they are shown: laying out all of them
    // again took far longer than the command.
    if (layout)
        layout->setKeepHeights(true);
    if (m_slices) {
        done = m_slices->step(all ? INT_MAX : m_sliceBlocks);
    } else {
        do {
            if (m_replayRedo)
                document()->redo(&m_replayCursor);
            else
                document()->undo(&m_replayCursor);
            done = --m_replayLeft <= 0;
        } while (all && !done);
    }
    restyleQuietEdits();
    if (layout)
        layout->setKeepHeights(false);
    if (m_slices) {
        // The next slice takes as many paragraphs as fit in sliceNs at the pace of this one.
        const qint64 took = std::max<qint64>(timer.nsecsElapsed(), 1);
        const qint64 fit = qint64(m_sliceBlocks) * sliceNs / took;
        m_sliceBlocks = int(std::clamp<qint64>(fit, std::max(16, m_sliceBlocks / 4), std::min(1 << 16, 2 * m_sliceBlocks)));
    }
    if (!done) {
        if (all)
            runSlice(true);
        else
            m_sliceTimer->start();
        return;
    }
    QTextCursor selection;
    if (m_slices) {
        selection = m_slices->selection();
        m_sliced = m_slicesInterrupted ? SlicedSteps() : SlicedSteps{m_slices->steps(), document()->availableUndoSteps(), -1, false};
        m_slicedStates = m_slicesInterrupted ? nullptr : std::move(m_bulkStates);
        m_bulkStates.reset();
        m_slices.reset();
    } else {
        selection = m_replayCursor;
        m_sliced.undone = !m_replayRedo;
        if (m_sliced.undone)
            m_sliced.undoneAt = document()->availableUndoSteps();
    }
    endCommand(selection);
}

void WYSIWYGEditor::endCommand(const QTextCursor &selection)
{
    m_quiet = false;
    m_sliceTimer->stop();
    setReadOnly(!m_shown || (m_document && m_document->isReadOnly()) || m_bridge->isLoading());
    // A caret the user put meanwhile stays where it was put.
    if (!m_caretPlacedDuringSlices && !selection.isNull()) {
        setTextCursor(selection);
        ensureCursorVisible();
    }
    m_caretPlacedDuringSlices = false;
    refreshTypingFormat();
    if (!m_heldKeys.empty())
        QMetaObject::invokeMethod(this, &WYSIWYGEditor::typeHeldKeys, Qt::QueuedConnection);
}

void WYSIWYGEditor::startBulk(const QString &type, int property, const QTextCursor &cursor)
{
    QTextDocument *doc = document();
    m_bulk = std::make_unique<BulkToggle>();
    BulkToggle &bulk = *m_bulk;
    bulk.type = type;
    bulk.selection = cursor;
    bulk.documentRevision = doc->revision();
    bulk.modelRevision = m_document->revision();
    // Pieces of about the same size, each from a block that starts a chunk (see startsAChunk).
    const int last = doc->blockCount() - 1;
    const int count = std::clamp(last / (2 * sliceThresholdBlocks) + 1, 1, 64);
    std::vector<std::pair<int, int>> ranges;
    std::vector<int> offsets;
    for (int k = 1, next = 0; k <= count && next <= last; ++k) {
        int end = k == count ? last : std::max(next, int(qint64(last) * k / count));
        for (QTextBlock b = doc->findBlockByNumber(end + 1); b.isValid() && !FormattedDocumentBridge::startsAChunk(doc, b);
             b = b.next())
            ++end;
        end = std::min(end, last);
        ranges.emplace_back(next, end);
        offsets.push_back(doc->findBlockByNumber(next).position());
        next = end + 1;
    }
    bulk.read = QtConcurrent::run(BulkToggle::pool(), [doc, formats = doc->allFormats(), ranges] {
        auto texts = std::make_shared<std::vector<StyledText>>(ranges.size());
        parallelFor(qsizetype(ranges.size()), [&](qsizetype i) {
            (*texts)[size_t(i)] = StyledTextDocument::readApart(doc, formats, ranges[size_t(i)].first, ranges[size_t(i)].second);
        }, BulkToggle::threads());
        return texts;
    });
    bulk.result = bulk.read.then(
        BulkToggle::pool(),
        [codec = std::make_shared<const MarkdownRichTextCodec>(*m_codec), form = m_bridge->fileForm(),
         before = m_bridge->current(), offsets, from = cursor.selectionStart(), to = cursor.selectionEnd(),
         property](const std::shared_ptr<std::vector<StyledText>> &texts) {
            const size_t n = texts->size();
            auto result = std::make_shared<BulkResult>();
            // As the command decides on the document: it takes the property off only where it
            // is everywhere already.
            bool everywhere = true;
            for (size_t i = 0; i < n && everywhere; ++i)
                everywhere = FormatCommands::everywhereInText((*texts)[i], from - offsets[i], to - offsets[i], property);
            result->on = !everywhere;
            std::vector<FormattedDocumentBridge::RewritePiece> written(n);
            parallelFor(qsizetype(n), [&](qsizetype k) {
                const size_t i = size_t(k);
                FormatCommands::toggleText((*texts)[i], from - offsets[i], to - offsets[i], property, result->on);
                written[i] = FormattedDocumentBridge::rewritePiece(*codec, form, (*texts)[i]);
                (*texts)[i] = StyledText();
            }, BulkToggle::threads());
            result->rewrite = FormattedDocumentBridge::joinRewrite(form, std::move(written), before);
            return result;
        });
    // Not from inside the watcher's signal: taking the result ends the watcher.
    connect(&bulk.watcher, &QFutureWatcherBase::finished, m_sliceTimer, qOverload<>(&QTimer::start));
    bulk.watcher.setFuture(bulk.result);
}

void WYSIWYGEditor::waitForBulkRead()
{
    if (m_bulk && m_bulk->read.isValid())
        m_bulk->read.waitForFinished();
}

bool WYSIWYGEditor::stepBulk(bool all)
{
    BulkToggle &bulk = *m_bulk;
    QTextDocument *doc = document();
    if (!bulk.result.isFinished()) {
        if (!all)
            return false;
        bulk.result.waitForFinished();
    }
    const std::shared_ptr<BulkResult> result = bulk.result.result();
    if (doc->revision() != bulk.documentRevision || !m_document || m_document->revision() != bulk.modelRevision) {
        fallBackFromBulk();
        return false;
    }
    auto states = std::make_shared<BulkStates>();
    states->before = m_bridge->state();
    states->forward = result->rewrite.forward;
    states->backward = result->rewrite.backward;
    m_bridge->adoptRewrite(std::move(result->rewrite));
    states->after = m_bridge->state();
    // The look comes from what is on screen on.
    const int shown = cursorForPosition(QPoint(0, 0)).position();
    m_slices = FormatCommands::toggleInSlices(bulk.type, bulk.selection, result->on, shown);
    m_bulk.reset();
    m_bulkStates = std::move(states);
    m_quiet = true;
    if (!m_bulkStates->forward.isEmpty())
        m_document->replace(m_bulkStates->forward.position, m_bulkStates->forward.removed, m_bulkStates->forward.inserted,
                            this);
    return true;
}

void WYSIWYGEditor::fallBackFromBulk()
{
    if (!m_bulk)
        return;
    const QString type = m_bulk->type;
    const QTextCursor selection = m_bulk->selection;
    m_bulk.reset();
    m_slices = FormatCommands::applyInSlices(type, selection);
    if (!m_slices) {
        endCommand(QTextCursor());
        return;
    }
    m_sliceTimer->start();
}

void WYSIWYGEditor::restyleQuietEdits()
{
    if (m_quietFrom < 0)
        return;
    QTextDocument *doc = document();
    const int last = std::max(0, doc->characterCount() - 1);
    const int first = doc->findBlock(std::clamp(m_quietFrom, 0, last)).blockNumber();
    const int lastBlock = doc->findBlock(std::clamp(m_quietTo, 0, last)).blockNumber();
    m_quietFrom = m_quietTo = -1;
    m_synchronizing = true;
    StyledTextDocument::restyleBlocks(doc, *m_codec, first, lastBlock);
    m_synchronizing = false;
}

bool WYSIWYGEditor::replaySlices(bool redo)
{
    if (m_sliced.count < 2 || isReadOnly() || m_sliced.undone != redo)
        return false;
    QTextDocument *doc = document();
    // The undo stack's place (in Qt's commands, not edit blocks) tells whether the next step is
    // the command's.
    const bool next = redo ? doc->availableUndoSteps() == m_sliced.undoneAt && doc->availableRedoSteps() > 0
                           : doc->availableUndoSteps() == m_sliced.undoAt;
    if (!next)
        return false;
    m_replayLeft = m_sliced.count;
    m_replayRedo = redo;
    m_replayCursor = textCursor();
    m_caretPlacedDuringSlices = false;
    setReadOnly(true);
    // A command whose Markdown went to the model at once: so do its undo and redo, as long as
    // the Markdown is what the command left (or found).
    if (m_slicedStates && m_document) {
        const BulkStates &states = *m_slicedStates;
        if (m_bridge->current() == (redo ? states.before : states.after).store.current()) {
            m_bridge->restore(redo ? states.after : states.before);
            m_quiet = true;
            const MarkdownEdit &edit = redo ? states.forward : states.backward;
            if (!edit.isEmpty())
                m_document->replace(edit.position, edit.removed, edit.inserted, this);
            // The look follows from the next turn on.
            m_sliceTimer->start();
            return true;
        }
    }
    runSlice(false);
    return true;
}

void WYSIWYGEditor::restoreSelection(int anchor, int position)
{
    const int end = document()->characterCount() - 1;
    QTextCursor cursor(document());
    cursor.setPosition(std::clamp(anchor, 0, end));
    cursor.setPosition(std::clamp(position, 0, end), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

void WYSIWYGEditor::setEditorFontSize(qreal size)
{
    if (qFuzzyCompare(size, m_fontSize))
        return;
    m_fontSize = size;
    rebuildCodec(size);
}

void WYSIWYGEditor::rebuildCodec(qreal size)
{
    waitForBulkRead(); // a restyle edits the document
    auto codec = std::make_unique<MarkdownRichTextCodec>(size, CodecPalette::fromPalette(palette()));
    m_synchronizing = true;
    m_bridge->setCodec(codec.get());
    m_synchronizing = false;
    m_codec = std::move(codec);
    refreshTypingFormat();
    viewport()->update();
}

void WYSIWYGEditor::changeEvent(QEvent *event)
{
    QTextEdit::changeEvent(event);
    // The codec keeps the colours it was made with: a theme change needs a new one.
    if (event->type() == QEvent::PaletteChange && m_codec
        && !(CodecPalette::fromPalette(palette()) == m_codec->palette()))
        rebuildCodec(m_fontSize);
}

void WYSIWYGEditor::onContentsChange(int position, int removed, int added)
{
    if (m_synchronizing || !m_document || !m_shown || m_bridge->isLoading())
        return;
    // Nothing edits the document while workers read it (a report with no change, from the
    // layout, may come): what the bridge does about it waits for them.
    waitForBulkRead();
    if (m_quiet) {
        m_quietFrom = m_quietFrom < 0 ? position : std::min(m_quietFrom, position);
        m_quietTo = std::max(m_quietTo, position + added);
        return;
    }
    m_editedFrom = m_editedFrom < 0 ? position : std::min(m_editedFrom, position);
    m_editedTo = std::max(m_editedTo, position + added);
    m_synchronizing = true;
    // Re-reads and restyles only the blocks the edit touched.
    const FormattedDocumentBridge::MarkdownEdit edit = m_bridge->documentEdited(position, removed, added);
    m_synchronizing = false;
    // Source lines are shown styled once the caret has left them, not while they are typed.
    const int at = std::clamp(position + added, 0, std::max(0, document()->characterCount() - 1));
    if (isSourceBlock(document(), document()->findBlock(at))) {
        m_editedSource = QTextCursor(document());
        m_editedSource.setPosition(at);
    } else {
        m_editedSource = QTextCursor();
    }
    // The characters around the caret may have changed (a continued list, a paste).
    refreshTypingFormat();
    if (!edit.isEmpty())
        m_document->replace(edit.position, edit.removed, edit.inserted, this);
}

void WYSIWYGEditor::onModelEdited(int position, int removed, int added, const QObject *origin)
{
    if (origin == this || !m_shown)
        return;
    // The document is read on workers: it waits for them.
    waitForBulkRead();
    // Edits the bridge does not follow are carried to their end first: the model has them.
    if (m_quiet)
        runSlice(true);
    const QTextCursor before = textCursor();
    const int anchor = before.anchor();
    const int caret = before.position();
    m_synchronizing = true;
    // A long re-parse (a code fence opened above much text) goes on off this thread; no typing
    // here until it is filled in.
    m_bridge->applyExternalChange(m_document->content(), position, removed, added,
                                  [this, anchor, caret] { finishLoad(anchor, caret); });
    m_synchronizing = false;
    // A command under way goes on over the text as it now is; its edit blocks no longer follow
    // each other, so undo takes them one by one.
    if (m_slices)
        m_slicesInterrupted = true;
    // A command whose Markdown a worker makes from the text as it was goes on as before.
    fallBackFromBulk();
    if (m_bridge->isLoading())
        setReadOnly(true);
    restoreSelection(anchor, caret);
}

void WYSIWYGEditor::recheckLeftSource()
{
    if (m_editedSource.isNull() || isReadOnly() || m_bridge->isLoading())
        return;
    const int run = m_editedSource.position();
    if (inOneSourceRun(document(), run, textCursor().position()))
        return;
    m_editedSource = QTextCursor();
    // An edit of the document: onContentsChange writes what it changes into the model, and the
    // caret, outside the run, moves with the text.
    if (m_bridge->recheckSource(run))
        refreshTypingFormat();
}

void WYSIWYGEditor::refreshTypingFormat()
{
    const QTextCursor cursor = textCursor();
    if (cursor.hasSelection() || !m_codec)
        return;
    setCurrentCharFormat(FormatCommands::typingFormatAt(document(), *m_codec, cursor.position()));
}

void WYSIWYGEditor::postSelection()
{
    const QTextCursor cursor = textCursor();
    if (!cursor.hasSelection()) {
        postEmptySelection();
        return;
    }
    const int revision = document()->revision();
    if (cursor.anchor() == m_postedAnchor && cursor.position() == m_postedPosition && revision == m_postedRevision)
        return;
    m_postedAnchor = cursor.anchor();
    m_postedPosition = cursor.position();
    m_postedRevision = revision;
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    // Nothing here reads the selected text: after Ctrl+A that is the whole document. The text is
    // read from a cursor that moves along with later edits; the Markdown only while the text is
    // as it was selected (else the text is the best answer left).
    QPointer<WYSIWYGEditor> self(this);
    const QTextCursor selected = cursor;
    auto text = [self, selected] {
        return self && !selected.isNull()
            ? FormatCommands::visibleText(self->document(), selected.selectionStart(), selected.selectionEnd())
            : QString();
    };
    NotificationCenter::instance().post(Notifications::EditorTextSelectionChanged,
                                        EditorSelection::lazyUserInfo(text, [self, start, end, revision, text] {
                                            if (!self || self->document()->revision() != revision)
                                                return text();
                                            return self->m_bridge->sourceText(start, end - start);
                                        }));
}

void WYSIWYGEditor::postEmptySelection()
{
    m_postedAnchor = m_postedPosition = m_postedRevision = -1;
    NotificationCenter::instance().post(Notifications::EditorTextSelectionChanged);
}

QString WYSIWYGEditor::selectionSourceText() const
{
    const QTextCursor cursor = textCursor();
    if (!cursor.hasSelection())
        return QString();
    return m_bridge->sourceText(cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart());
}

void WYSIWYGEditor::onNotification(const QString &name, const QVariantMap &info)
{
    if (name == Notifications::InsertMarkdownFormat) {
        const QVariant type = info.value(Notifications::Key::Type);
        // In split mode both editors hear it; only the one with the keyboard focus acts.
        if (type.typeId() == QMetaType::QString && hasFocus())
            applyFormat(type.toString());
    } else if (name == Notifications::ClearEditorTextSelection) {
        QTextCursor cursor = textCursor();
        if (cursor.hasSelection()) {
            cursor.setPosition(cursor.selectionStart());
            setTextCursor(cursor);
        }
    }
}

bool WYSIWYGEditor::applyFormat(const QString &type)
{
    if (!FormatCommands::isKnownType(type))
        return false;
    // Behind a command under way, and behind what was typed meanwhile.
    if (isApplyingCommand() || (!m_heldKeys.empty() && !isFilling())) {
        m_heldKeys.push_back({nullptr, type});
        return true;
    }
    if (isReadOnly())
        return false;
    QTextCursor cursor = textCursor();
    if (cursor.hasSelection()
        && document()->findBlock(cursor.selectionEnd()).blockNumber()
                - document()->findBlock(cursor.selectionStart()).blockNumber()
            >= sliceThresholdBlocks) {
        if (const int property = FormatCommands::toggleProperty(type); property && m_document) {
            // The Markdown of the whole text is made on workers from the paragraphs as the command
            // leaves them, and goes to the model in one change; the look follows in slices.
            startBulk(type, property, cursor);
            m_sliceBlocks = std::min(64, sliceThresholdBlocks);
            m_slicesInterrupted = false;
            m_caretPlacedDuringSlices = false;
            setReadOnly(true);
            return true;
        }
        if (auto slices = FormatCommands::applyInSlices(type, cursor)) {
            m_slices = std::move(slices);
            // A small first slice: the first change also lays out the screen in the new look.
            m_sliceBlocks = std::min(64, sliceThresholdBlocks);
            m_slicesInterrupted = false;
            m_caretPlacedDuringSlices = false;
            // Nothing else edits the text meanwhile (a drop, a paste, the context menu); keys wait.
            setReadOnly(true);
            runSlice(false);
            return true;
        }
    }
    QTextCharFormat typing = currentCharFormat();
    const bool onlyTyping = !cursor.hasSelection()
        && (type == QLatin1String("bold") || type == QLatin1String("italic") || type == QLatin1String("codeInline"));
    FormatCommands::apply(type, cursor, *m_codec, typing);
    if (onlyTyping) {
        // Lasts until the next typed character: the caret does not move, so nothing resets it.
        setCurrentCharFormat(StyledTextDocument::typingFormat(*m_codec, typing));
        return true;
    }
    setTextCursor(cursor);
    refreshTypingFormat();
    ensureCursorVisible();
    return true;
}

void WYSIWYGEditor::keyPressEvent(QKeyEvent *event)
{
    if ((isFilling() && m_shown) || isApplyingCommand() || !m_heldKeys.empty()) {
        // No key is lost while the text comes in or a long command runs: it is typed after.
        holdKey(event);
        return;
    }
    // A command carried out in slices is undone and redone as one step, in slices too.
    if ((event->matches(QKeySequence::Undo) && replaySlices(false))
        || (event->matches(QKeySequence::Redo) && replaySlices(true))) {
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        // Where the platform has a primary selection it gets the whole text, worked out when
        // someone pastes it.
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (clipboard->supportsSelection() && textCursor().hasSelection())
            clipboard->setMimeData(new LazySelection(textCursor()), QClipboard::Selection);
        event->accept();
        return;
    }
    // Backspace right after a list marker ends the item: the paragraph is shown, and written,
    // without it.
    if (event->key() == Qt::Key_Backspace && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier
        && !isReadOnly()) {
        QTextCursor cursor = textCursor();
        if (FormatCommands::removeListMarker(cursor)) {
            setTextCursor(cursor);
            refreshTypingFormat();
            event->accept();
            return;
        }
    }
    m_editedFrom = m_editedTo = -1;
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if ((event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)
        && (modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier)
        && moveVerticallyInTable(event->key() == Qt::Key_Down, modifiers == Qt::ShiftModifier)) {
        event->accept();
        return;
    }
    // A tab typed in a table row would be a cell of its own, one more than the header has, which
    // a Markdown reader drops with its text: Tab and Shift+Tab step between the cells instead.
    if ((event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab)
        && (modifiers & ~Qt::ShiftModifier) == Qt::NoModifier
        && moveToTableCell(event->key() == Qt::Key_Tab && modifiers == Qt::NoModifier)) {
        event->accept();
        return;
    }
    // Outside a table Shift+Tab has nothing to do in the text; unanswered, it would travel up to
    // the window and hand the keys to the control before the editor, where a space would press it.
    if (event->key() == Qt::Key_Backtab) {
        event->accept();
        return;
    }
    if (isReturn && modifiers == Qt::NoModifier && !isReadOnly()) {
        QTextCursor cursor = textCursor();
        if (FormatCommands::continueList(cursor)) {
            setTextCursor(cursor);
            refreshTypingFormat();
            ensureCursorVisible();
            event->accept();
            return;
        }
    }
    if (!isReadOnly() && !event->text().isEmpty() && event->text().at(0).isPrint())
        prepareTyping();
    const bool backwards = event->matches(QKeySequence::MoveToPreviousChar)
        || event->matches(QKeySequence::MoveToPreviousWord) || event->matches(QKeySequence::SelectPreviousChar)
        || event->matches(QKeySequence::SelectPreviousWord);
    if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
        // Undo and redo bring back a state whose markers were right: nothing to repair. A key
        // typed next in a long paragraph starts an undo step of its own, not the one redone.
        QTextEdit::keyPressEvent(event);
        m_editedFrom = m_editedTo = -1;
        m_longBlockX = -1;
        m_longTypedTo = -1;
    } else if (keyInLongBlock(event)) {
        repairLists();
    } else {
        // A lone deletion is an undo command that the repair cannot join: made an edit block of
        // its own, it takes the repair in, so one undo takes both back. Other deletions keep
        // merging as the platform merges them. Undo puts the caret back where the block began.
        QTextCursor step = textCursor();
        const bool block = deletionMayTouchListMarkers(event);
        if (block)
            step.beginEditBlock();
        QTextEdit::keyPressEvent(event);
        if (block)
            step.endEditBlock();
        repairLists();
    }
    keepCaretOutOfListMarker(backwards);
}

bool WYSIWYGEditor::moveToTableCell(bool next)
{
    const auto isRow = [](const QTextBlock &block) {
        return block.isValid() && block.blockFormat().intProperty(IncrementalDocumentLayout::TableRowProperty) != 0;
    };
    QTextCursor cursor = textCursor();
    const QTextBlock block = document()->findBlock(next ? cursor.selectionEnd() : cursor.selectionStart());
    if (!isRow(block))
        return false;
    // A row's text is its cells' texts with a tab between each two.
    const QString text = block.text();
    const int offset = (next ? cursor.selectionEnd() : cursor.selectionStart()) - block.position();
    int target = -1;
    if (next) {
        const int separator = text.indexOf(u'\t', offset);
        if (separator >= 0) {
            const int end = text.indexOf(u'\t', separator + 1);
            target = block.position() + (end >= 0 ? end : text.size());
        } else if (isRow(block.next())) {
            const int end = block.next().text().indexOf(u'\t');
            target = block.next().position() + (end >= 0 ? end : block.next().length() - 1);
        }
    } else {
        const int separator = offset > 0 ? text.lastIndexOf(u'\t', offset - 1) : -1;
        if (separator >= 0)
            target = block.position() + separator;
        else if (isRow(block.previous()))
            target = block.previous().position() + block.previous().length() - 1;
    }
    // Past the table's first or last cell the caret stays.
    if (target >= 0) {
        cursor.setPosition(target);
        setTextCursor(cursor);
        ensureCursorVisible();
    }
    return true;
}

void WYSIWYGEditor::prepareTyping()
{
    typeAfterListMarker();
    // A rule line holds no text of its own (it is written as "---"): typing there starts a
    // paragraph below it instead of being lost on save.
    if (textCursor().hasSelection()
        || FormatCommands::blockStyleAt(document(), textCursor().position()) != QLatin1String("horizontalRule"))
        return;
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::EndOfBlock);
    TextAttributes rule;
    rule.setBlockStyle(QStringLiteral("horizontalRule"));
    cursor.insertBlock(QTextBlockFormat(), StyledTextDocument::documentFormat(rule));
    setTextCursor(cursor);
    refreshTypingFormat();
}

void WYSIWYGEditor::typeAfterListMarker()
{
    QTextCursor cursor = textCursor();
    const int start = FormatCommands::listTextStart(cursor.block());
    if (start < 0 || cursor.position() > start)
        return;
    if (!cursor.hasSelection()) {
        // In front of the marker, typed text would end the item.
        cursor.setPosition(start);
    } else if (cursor.anchor() > start) {
        // Typed text takes the format of the character before the caret: the marker's here, and
        // text that is part of a marker is not written. The caret goes to the selection's other
        // end.
        const int anchor = cursor.anchor();
        cursor.setPosition(cursor.position());
        cursor.setPosition(anchor, QTextCursor::KeepAnchor);
    } else {
        return;
    }
    setTextCursor(cursor);
}

bool WYSIWYGEditor::deletionMayTouchListMarkers(QKeyEvent *event) const
{
    if (isReadOnly() || (event->key() != Qt::Key_Backspace && event->key() != Qt::Key_Delete))
        return false;
    const QTextCursor cursor = textCursor();
    const QTextBlock block = document()->findBlock(cursor.selectionStart());
    if (cursor.hasSelection())
        return document()->findBlock(cursor.selectionEnd()) != block
            || cursor.selectionStart() <= FormatCommands::listTextStart(block);
    // A word deletion may reach a marker; a character's, only across a line's edge.
    if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier && FormatCommands::listTextStart(block) >= 0)
        return true;
    return event->key() == Qt::Key_Backspace ? cursor.atBlockStart() : cursor.atBlockEnd();
}

void WYSIWYGEditor::keepCaretOutOfListMarker(bool backwards)
{
    // A caret in front of a marker is drawn left of it, and what is typed there would end the
    // item: Home, Right, Up, Down and undo take it to the item's text; Left goes on to the line
    // before.
    QTextCursor cursor = textCursor();
    const QTextBlock block = cursor.block();
    const int start = FormatCommands::listTextStart(block);
    if (start < 0 || cursor.position() >= start)
        return;
    const int target = backwards && block.position() > 0 ? block.position() - 1 : start;
    cursor.setPosition(target, cursor.hasSelection() ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    setTextCursor(cursor);
}

bool WYSIWYGEditor::focusNextPrevChild(bool next)
{
    // A read-only text edit hands Tab to focus navigation; while filling, Tab is typing too.
    if (isFilling())
        return false;
    return QTextEdit::focusNextPrevChild(next);
}

void WYSIWYGEditor::repairLists()
{
    // A deletion may have taken part of a list marker or moved one into another paragraph.
    if (m_editedFrom < 0 || isReadOnly())
        return;
    const int from = m_editedFrom;
    const int to = m_editedTo;
    m_editedFrom = m_editedTo = -1;
    QTextCursor edit(document());
    // One undo step with the edit that made it necessary.
    edit.joinPreviousEditBlock();
    const bool changed = FormatCommands::repairLists(document(), from, to);
    edit.endEditBlock();
    m_editedFrom = m_editedTo = -1;
    if (changed)
        refreshTypingFormat();
}

bool WYSIWYGEditor::moveVerticallyInTable(bool down, bool select)
{
    // A table row's lines are its cells' lines one after another: the platform's line steps
    // would go from cell to cell. Up and Down keep to the caret's column instead.
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(document()->documentLayout());
    QTextCursor cursor = textCursor();
    const QTextBlock block = cursor.block();
    if (!layout || layout->tableColumnEdges(block).isEmpty())
        return false;
    const auto moveTo = [&](int target) {
        if (target < 0)
            return false;
        cursor.setPosition(target, select ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
        setTextCursor(cursor);
        ensureCursorVisible();
        return true;
    };
    if (layout->isLaidOutInPieces(block)) // a wide row's cells have lines of their own
        return moveTo(layout->positionOnNextLine(cursor.position(), layout->caretRect(cursor.position()).x(), down));
    const QTextLayout *text = block.layout();
    const int offset = cursor.position() - block.position();
    const QTextLine line = text->lineForTextPosition(offset);
    if (!line.isValid())
        return false;
    const QRectF rect = layout->blockBoundingRect(block);
    const qreal x = rect.left() + line.cursorToX(offset);
    const int cell = IncrementalDocumentLayout::tableCellAt(block.text(), offset);
    int target = -1;
    QTextLine nearest;
    for (int i = 0; i < text->lineCount(); ++i) {
        const QTextLine other = text->lineAt(i);
        if (IncrementalDocumentLayout::tableCellAt(block.text(), other.textStart()) != cell
            || (down ? other.y() <= line.y() : other.y() >= line.y()))
            continue;
        if (!nearest.isValid() || (down ? other.y() < nearest.y() : other.y() > nearest.y()))
            nearest = other;
    }
    if (nearest.isValid()) {
        target = block.position() + nearest.xToCursor(x - rect.left());
    } else {
        const QTextBlock next = down ? block.next() : block.previous();
        if (!next.isValid())
            return false;
        const QRectF to = layout->blockBoundingRect(next);
        target = layout->hitTest(QPointF(x, down ? to.top() + 1 : to.bottom() - 1), Qt::FuzzyHit);
    }
    return moveTo(target);
}

QRectF WYSIWYGEditor::taskBoxRect(int position) const
{
    const auto box = FormatCommands::taskBoxOfBlock(document(), position);
    if (!box)
        return {};
    const QTextBlock block = document()->findBlock(*box);
    // Text layouts are placed relative to their block; the block's rectangle holds where it is
    // (and lays the block out if it waits for that).
    const QPointF topLeft = document()->documentLayout()->blockBoundingRect(block).topLeft();
    const QTextLayout *layout = block.layout();
    if (!layout || layout->lineCount() == 0)
        return {};
    const QTextLine line = layout->lineForTextPosition(0);
    const qreal x1 = line.cursorToX(0);
    const qreal x2 = line.cursorToX(1);
    const QPointF origin = topLeft - QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    return QRectF(origin.x() + x1, origin.y() + line.y(), x2 - x1, line.ascent() + line.descent());
}

QTextBlock WYSIWYGEditor::blockAt(const QPoint &viewportPoint) const
{
    // A cursor placed there would have Qt lay out the block's lines, which a block laid out in
    // pieces does not have (that takes seconds on a line of megabytes).
    const QPointF at = QPointF(viewportPoint) + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const int position = document()->documentLayout()->hitTest(at, Qt::FuzzyHit);
    return document()->findBlock(std::max(0, position));
}

bool WYSIWYGEditor::toggleChecklistAt(const QPoint &point)
{
    if (isReadOnly())
        return false;
    const QTextBlock block = blockAt(point);
    if (!block.isValid())
        return false;
    const QRectF box = taskBoxRect(block.position());
    if (box.isNull() || !box.adjusted(-boxSlackX, -boxSlackY, boxSlackX, boxSlackY).contains(point))
        return false;
    const QTextCursor before = textCursor();
    if (!FormatCommands::toggleTask(document(), block.position()))
        return false;
    restoreSelection(before.anchor(), before.position());
    return true;
}

void WYSIWYGEditor::mousePressEvent(QMouseEvent *event)
{
    if (isFilling())
        m_caretPlacedWhileFilling = true;
    if (isApplyingCommand())
        m_caretPlacedDuringSlices = true;
    if (event->button() == Qt::LeftButton && toggleChecklistAt(event->position().toPoint())) {
        event->accept();
        return;
    }
    QTextEdit::mousePressEvent(event);
}

void WYSIWYGEditor::contextMenuEvent(QContextMenuEvent *event)
{
    std::unique_ptr<QMenu> menu(createStandardContextMenu(event->pos()));
    if (!menu)
        return;
    // Undo and redo in the menu take a command carried out in slices as one step too.
    for (QAction *action : menu->actions()) {
        const bool redo = action->objectName() == QLatin1String("edit-redo");
        if (!redo && action->objectName() != QLatin1String("edit-undo"))
            continue;
        QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
        connect(action, &QAction::triggered, this, [this, redo] {
            if (replaySlices(redo))
                return;
            if (redo)
                this->redo();
            else
                undo();
        });
    }
    menu->exec(event->globalPos());
}

void WYSIWYGEditor::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second press of a double click arrives only as this event: it toggles once more.
    if (event->button() == Qt::LeftButton && toggleChecklistAt(event->position().toPoint())) {
        event->accept();
        return;
    }
    QTextEdit::mouseDoubleClickEvent(event);
}

void WYSIWYGEditor::resizeEvent(QResizeEvent *event)
{
    applyWidthRule();
    QTextEdit::resizeEvent(event);
    postEmptySelection();
}

void WYSIWYGEditor::applyWidthRule()
{
    const int inset = qRound(FormatCommands::horizontalInset(width()));
    const int scrollBar = verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0;
    const int left = std::max(0, inset - gutter);
    const int right = std::max(0, inset - gutter - scrollBar);
    const QMargins wanted(left, 0, right, 0);
    if (viewportMargins() != wanted)
        setViewportMargins(wanted);
    m_lastLayoutWidth = width();
}

void WYSIWYGEditor::rememberScrollAnchor()
{
    if (m_anchoring)
        return;
    m_anchorAtCaret = false;
    const int value = verticalScrollBar()->value();
    if (value == 0) {
        m_scrollAnchor = QTextCursor();
        return;
    }
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    const int position = layout->hitTest(QPointF(0, value), Qt::FuzzyHit);
    m_scrollAnchor = QTextCursor(document()->findBlock(std::max(0, position)));
    m_anchorOffset = value - layout->blockBoundingRect(m_scrollAnchor.block()).top();
}

void WYSIWYGEditor::keepScrollAnchor(const QRectF &changed)
{
    // Only a change above the view moves what the view shows.
    const int value = verticalScrollBar()->value();
    if (m_scrollAnchor.isNull() || m_anchoring)
        return;
    auto *incremental = qobject_cast<IncrementalDocumentLayout *>(document()->documentLayout());
    QRectF rect;
    int wanted = value;
    if (m_anchorAtCaret && incremental) {
        rect = incremental->caretRect(m_scrollAnchor.position());
        if (changed.top() > rect.bottom())
            return;
        wanted = m_anchorAtEnd ? verticalScrollBar()->maximum() : qRound(rect.top() - m_anchorOffset);
    } else {
        if (changed.top() >= value)
            return;
        rect = document()->documentLayout()->blockBoundingRect(m_scrollAnchor.block());
        wanted = qRound(rect.top() + m_anchorOffset);
    }
    if (rect.isNull() || wanted == value)
        return;
    m_anchoring = true;
    verticalScrollBar()->setValue(wanted);
    m_anchoring = false;
}

QPointF WYSIWYGEditor::textColumnOrigin() const
{
    return QPointF(viewportMargins().left() + gutter, FormatCommands::verticalInset);
}

bool WYSIWYGEditor::canInsertFromMimeData(const QMimeData *source) const
{
    return source->hasText();
}

void WYSIWYGEditor::insertFromMimeData(const QMimeData *source)
{
    // Styled text from elsewhere lands in the codec's styles: only its characters come in.
    if (isReadOnly() || !source->hasText())
        return;
    QTextCursor cursor = textCursor();
    m_editedFrom = m_editedTo = -1;
    FormatCommands::insertPlainText(cursor, source->text(), currentCharFormat());
    setTextCursor(cursor);
    refreshTypingFormat();
    ensureCursorVisible();
}

void WYSIWYGEditor::paintEvent(QPaintEvent *event)
{
    applyLongBlink();
    {
        QPainter painter(viewport());
        paintDecorations(painter, event->rect(), false);
    }
    QTextEdit::paintEvent(event);
    QPainter painter(viewport());
    paintDecorations(painter, event->rect(), true);
}

// Backgrounds and lines that the text's own formats cannot draw: code block panels, quote bars,
// rules, table grids and a line under top-level headings.
void WYSIWYGEditor::paintDecorations(QPainter &painter, const QRect &area, bool overText)
{
    QTextDocument *doc = document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    const QPointF offset(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    const QColor ink = palette().color(QPalette::Text);
    const bool dark = palette().color(QPalette::Base).lightness() < 128;
    const qreal left = gutter + offset.x();
    const qreal right = viewport()->width() - gutter + offset.x();
    painter.setRenderHint(QPainter::Antialiasing);

    QTextBlock block = blockAt(QPoint(0, area.top()));
    // Start at the first block of a group so that a panel partly scrolled away is still drawn whole.
    auto groupOf = [](const QString &style) {
        if (style.startsWith(QLatin1String("code:")))
            return 1;
        if (style == QLatin1String("quote"))
            return 2;
        if (style == QLatin1String("tableHeader") || style == QLatin1String("tableRow"))
            return 3;
        return 0;
    };
    auto styleOf = [&](const QTextBlock &b) { return FormatCommands::blockStyleAt(doc, b.position()); };
    // A table starts at its header row, also right below another table.
    auto startsGroup = [&](const QTextBlock &b) { return styleOf(b) == QLatin1String("tableHeader"); };
    while (block.isValid() && block.previous().isValid() && groupOf(styleOf(block)) != 0
           && groupOf(styleOf(block.previous())) == groupOf(styleOf(block)) && !startsGroup(block))
        block = block.previous();

    while (block.isValid()) {
        QRectF rect = layout->blockBoundingRect(block).translated(offset);
        if (rect.top() > area.bottom())
            break;
        const QString style = styleOf(block);
        const int group = groupOf(style);
        if (group == 0) {
            paintRuleOrHeadingLine(painter, block, rect, style, overText, left, right, ink);
            block = block.next();
            continue;
        }
        // A run of blocks of one group is drawn as one shape.
        QList<QRectF> rows;
        QList<QTextBlock> blocks;
        while (block.isValid() && groupOf(styleOf(block)) == group && (blocks.isEmpty() || !startsGroup(block))) {
            rows.append(layout->blockBoundingRect(block).translated(offset));
            blocks.append(block);
            block = block.next();
        }
        if (overText)
            continue;
        paintGroupShape(painter, layout, group, blocks, rows, offset, left, right, ink, dark);
    }
}

void WYSIWYGEditor::paintRuleOrHeadingLine(QPainter &painter, const QTextBlock &block, const QRectF &rect,
                                           const QString &style, bool overText, qreal left, qreal right,
                                           const QColor &ink) const
{
    if (style == QLatin1String("horizontalRule") && overText) {
        // The rule's characters are a placeholder: a hairline across the column replaces them.
        const qreal y = std::round(rect.center().y()) + 0.5;
        painter.fillRect(QRectF(left, rect.top(), right - left, rect.height()), palette().color(QPalette::Base));
        painter.setPen(QPen(withAlpha(ink, 0.22), 1));
        painter.drawLine(QPointF(left, y), QPointF(right, y));
    } else if (style == QLatin1String("heading:1") && !overText) {
        const QTextLayout *text = block.layout();
        const qreal y = std::round(rect.top() + text->boundingRect().bottom() + 4) + 0.5;
        painter.setPen(QPen(withAlpha(ink, 0.12), 1));
        painter.drawLine(QPointF(left, y), QPointF(right, y));
    }
}

// Code block panel, quote bar or table grid behind a run of blocks of one group.
void WYSIWYGEditor::paintGroupShape(QPainter &painter, QAbstractTextDocumentLayout *layout, int group,
                                    const QList<QTextBlock> &blocks, const QList<QRectF> &rows,
                                    const QPointF &offset, qreal left, qreal right, const QColor &ink,
                                    bool dark) const
{
    // A block's rectangle holds its lines, not its margins nor the spacing after its last line.
    const qreal top = rows.first().top();
    const qreal bottom = rows.last().bottom();
    if (group == 1) {
        const QRectF panel(left, top - 7, right - left, bottom - top + 13);
        painter.setPen(QPen(withAlpha(ink, dark ? 0.14 : 0.10), 1));
        painter.setBrush(withAlpha(ink, dark ? 0.07 : 0.04));
        painter.drawRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    } else if (group == 2) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(m_codec->palette().marker, 0.85));
        painter.drawRoundedRect(QRectF(left + 6, top, 3, bottom - top), 1.5, 1.5);
    } else {
        paintTableGrid(painter, layout, blocks, rows, offset, left, right, top, bottom, ink, dark);
    }
}

void WYSIWYGEditor::paintTableGrid(QPainter &painter, QAbstractTextDocumentLayout *layout,
                                   const QList<QTextBlock> &blocks, const QList<QRectF> &rows,
                                   const QPointF &offset, qreal left, qreal right, qreal top, qreal bottom,
                                   const QColor &ink, bool dark) const
{
    // The columns are the layout's; text lines of a row may be of different heights.
    auto *tableLayout = qobject_cast<IncrementalDocumentLayout *>(layout);
    QList<qreal> edges = tableLayout ? tableLayout->tableColumnEdges(blocks.first()) : QList<qreal>();
    for (qreal &x : edges)
        x += offset.x();
    if (edges.size() < 2)
        edges = {left, right};
    // Borders midway between the text of neighbouring rows.
    QList<qreal> borders;
    for (qsizetype i = 1; i < rows.size(); ++i)
        borders.append(std::round((rows[i - 1].bottom() + rows[i].top()) / 2) + 0.5);
    const qreal half = rows.size() > 1 ? (rows[1].top() - rows[0].bottom()) / 2 : 7;
    const QRectF box(edges.first(), top - half, edges.last() - edges.first(), bottom - top + 2 * half);
    QPainterPath outline;
    outline.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    painter.save();
    if (FormatCommands::blockStyleAt(document(), blocks.first().position()) == QLatin1String("tableHeader")) {
        painter.setClipPath(outline);
        painter.fillRect(QRectF(box.left(), box.top(), box.width(),
                                (borders.isEmpty() ? box.bottom() : borders.first()) - box.top()),
                         withAlpha(ink, dark ? 0.08 : 0.05));
    }
    // The borders stay clear of the rounded corners: a rectangle clips them as well, and
    // a line clipped by a path costs as much as filling one, which for thousands of
    // columns took most of a keystroke.
    painter.setClipRect(box);
    painter.setPen(QPen(withAlpha(ink, 0.13), 1));
    for (qreal y : std::as_const(borders))
        painter.drawLine(QPointF(box.left(), y), QPointF(box.right(), y));
    for (qsizetype c = 1; c + 1 < edges.size(); ++c) {
        const qreal x = std::round(edges[c]) + 0.5;
        painter.drawLine(QPointF(x, box.top()), QPointF(x, box.bottom()));
    }
    painter.restore();
    painter.setPen(QPen(withAlpha(ink, 0.18), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
}
