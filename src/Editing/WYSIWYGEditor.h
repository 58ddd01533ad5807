#pragma once

#include <QPointer>
#include <QTextCursor>
#include <QTextEdit>

class QAbstractTextDocumentLayout;
class QPainter;
class QTextBlock;
class QTimer;

#include <memory>
#include <vector>

class FormattedDocumentBridge;
class MarkdownRichTextCodec;
#include "Documents/OpenDocument.h"
#include "Markdown/FormatCommands.h"

// The formatted editor: shows a Markdown document as styled text and writes every edit back
// into its OpenDocument. Carries out "InsertMarkdownFormat" while it has the focus, continues
// lists on Return, ticks checklist boxes on a click and posts "EditorTextSelectionChanged".
class WYSIWYGEditor : public QTextEdit {
    Q_OBJECT
public:
    explicit WYSIWYGEditor(QWidget *parent = nullptr);
    ~WYSIWYGEditor() override;

    // The document shown and edited; nullptr shows nothing.
    void setDocumentModel(OpenDocument *document);
    OpenDocument *documentModel() const { return m_document; }
    // The editor font size in points (the codec's base size). Restyles; never writes the file.
    void setEditorFontSize(qreal size);
    qreal editorFontSize() const { return m_fontSize; }

    // Carries out one format command on the selection, focus or not (the notification handler
    // checks the focus). False for an unknown type.
    bool applyFormat(const QString &type);
    // The Markdown of the current selection, worked out now.
    QString selectionSourceText() const;
    // Left and top distance of the text column from the editor's edges.
    QPointF textColumnOrigin() const;
    // The viewport point of the box of the task whose block holds position, for tests and tools.
    QRectF taskBoxRect(int position) const;
    // Whether the text is still being filled in (read-only until then; keys typed meanwhile are
    // typed once it is in).
    bool isFilling() const;
    // Whether a command over a long selection is still being carried out (read-only until then;
    // keys and commands that come meanwhile follow once it is done).
    bool isApplyingCommand() const { return m_slices || m_replayLeft > 0 || m_bulk; }
    // Carries a command under way (or its undo or redo) out to its end at once.
    void finishCommand() { runSlice(true); }
    // A command over more paragraphs than this is carried out in slices; for tests.
    static void setSliceThresholdForTesting(int blocks);
    const MarkdownRichTextCodec *codec() const { return m_codec.get(); }
    // What keeps the Markdown in step with the text (tests read how it took a key).
    const FormattedDocumentBridge *bridge() const { return m_bridge.get(); }
    // The caret as an offset into the document's Markdown (-1 while the text is filled in), and
    // the caret put at such an offset and shown (once the text is in, unless a click put it
    // meanwhile): a switch of view mode keeps the user's place.
    int caretMarkdownPosition() const;
    void placeCaretAtMarkdown(int position);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    // Scrolls rect (document coordinates) into view, as Qt's text edit does, with the caret's
    // true place in a block laid out in pieces (the text control knows no lines there).
    void showDocumentArea(const QRectF &rect);
    // The text control repaints the caret and the selection where its own rectangles put them,
    // which in a block laid out in pieces is the block's top: this repaints where they are.
    void repaintLongBlockCaret();

private:
    // Caret moves and typing in a block laid out in pieces, worked out from its pieces: Qt's own
    // would lay the whole block out (seconds for a line of megabytes). False: not handled here.
    bool keyInLongBlock(QKeyEvent *event);
    // The position next to position (a character, or a word start with word), in a long block.
    int longBlockNeighbour(int position, bool forward, bool word) const;
    void loadFromModel();
    void finishLoad(int anchor, int position);
    void rebuildCodec(qreal size);
    void onContentsChange(int position, int removed, int added);
    void onModelEdited(int position, int removed, int added, const QObject *origin);
    void onNotification(const QString &name, const QVariantMap &info);
    void refreshTypingFormat();
    void recheckLeftSource();
    void postSelection();
    void postEmptySelection();
    void applyWidthRule();
    bool toggleChecklistAt(const QPoint &viewportPoint);
    // The block at a point of the viewport.
    QTextBlock blockAt(const QPoint &viewportPoint) const;
    bool moveVerticallyInTable(bool down, bool select);
    // Tab and Shift+Tab in a table row: the caret goes to the end of the next or previous cell.
    bool moveToTableCell(bool next);
    // After a key: a caret before a list item's marker goes to the item's text, where typing
    // keeps the item, or with backwards (Left) to the end of the line before.
    void keepCaretOutOfListMarker(bool backwards);
    // Before a printable key: the caret leaves list markers and rule lines.
    void prepareTyping();
    // Typing at a list item's start neither ends the item nor is lost.
    void typeAfterListMarker();
    // Whether a Delete or Backspace may take part of a list marker, so that its repair follows.
    bool deletionMayTouchListMarkers(QKeyEvent *event) const;
    void restoreSelection(int anchor, int position);
    void typeHeldKeys();
    void holdKey(QKeyEvent *event);
    // Carries out the next slice of the command under way, or of its undo or redo (all: the rest
    // of it, now).
    void runSlice(bool all);
    // Starts the undo (redo) of the command last carried out in slices, when it is the next undo
    // (redo) step; false otherwise.
    bool replaySlices(bool redo);
    // A toggle whose Markdown is worked out on workers: starts reading the paragraphs there.
    void startBulk(const QString &type, int property, const QTextCursor &cursor);
    // Until the read has ended, nothing may edit the document: every path that does waits here.
    void waitForBulkRead();
    // Hands the workers' Markdown to the model once they are done (all: waits for them); true
    // once it has (the slices that bring the document there then follow).
    bool stepBulk(bool all);
    // The command as it ran before: its Markdown written slice by slice.
    void fallBackFromBulk();
    // Restyles what the edits that the bridge does not follow touched.
    void restyleQuietEdits();
    // Ends a command or its undo or redo: the editor takes keys again.
    void endCommand(const QTextCursor &selection);
    void repairLists();
    void paintDecorations(QPainter &painter, const QRect &area, bool overText);
    void paintRuleOrHeadingLine(QPainter &painter, const QTextBlock &block, const QRectF &rect, const QString &style,
                                bool overText, qreal left, qreal right, const QColor &ink) const;
    void paintGroupShape(QPainter &painter, QAbstractTextDocumentLayout *layout, int group,
                         const QList<QTextBlock> &blocks, const QList<QRectF> &rows, const QPointF &offset, qreal left,
                         qreal right, const QColor &ink, bool dark) const;
    void paintTableGrid(QPainter &painter, QAbstractTextDocumentLayout *layout, const QList<QTextBlock> &blocks,
                        const QList<QRectF> &rows, const QPointF &offset, qreal left, qreal right, qreal top,
                        qreal bottom, const QColor &ink, bool dark) const;
    void rememberScrollAnchor();
    void keepScrollAnchor(const QRectF &changed);

    QPointer<OpenDocument> m_document;
    std::unique_ptr<MarkdownRichTextCodec> m_codec;
    std::unique_ptr<FormattedDocumentBridge> m_bridge;
    qreal m_fontSize = 17;
    qreal m_lastLayoutWidth = 0;
    bool m_synchronizing = false;
    bool m_shown = false;
    // The selection last posted, so that one change is posted once.
    int m_postedAnchor = -1;
    int m_postedPosition = -1;
    int m_postedRevision = -1;
    // A position inside the run of source lines last edited, until the caret leaves that run.
    QTextCursor m_editedSource;
    // The block at the top of the view and how far into it the view starts: kept in place while
    // blocks above it are laid out again (a new width, the idle layout of a long document).
    // After a scroll to the caret, the caret is the anchor instead: blocks between the top and
    // the caret laid out for real (heights were estimated) must not push it out of view.
    QTextCursor m_scrollAnchor;
    qreal m_anchorOffset = 0;
    bool m_anchorAtCaret = false;
    bool m_anchorAtEnd = false;
    bool m_anchoring = false;
    // Keys typed (and commands given) while the text is filled or a long command runs, in order;
    // and whether a click put the caret meanwhile.
    struct HeldInput {
        std::unique_ptr<QKeyEvent> key;
        QString command;
    };
    std::vector<HeldInput> m_heldKeys;
    bool m_caretPlacedWhileFilling = false;
    int m_pendingMarkdownCaret = -1;
    // A command over a long selection, under way, and how many paragraphs its next slice takes.
    std::unique_ptr<FormatCommands::Slices> m_slices;
    int m_sliceBlocks = 512;
    QTimer *m_sliceTimer = nullptr;
    bool m_slicesInterrupted = false;
    // The edit blocks of the last command carried out in slices, which undo and redo take
    // together: how many, the place of the undo stack right after it and right after its undo,
    // and whether it is undone.
    struct SlicedSteps {
        int count = 0;
        int undoAt = -1;
        int undoneAt = -1;
        bool undone = false;
    };
    SlicedSteps m_sliced;
    // A toggle over a long selection whose Markdown is worked out on a worker, until the model
    // has it; then its slices run as m_slices, which the bridge does not follow (m_quiet).
    struct BulkToggle;
    std::unique_ptr<BulkToggle> m_bulk;
    // The bridge and the model on either side of such a command, for its undo and redo.
    struct BulkStates;
    std::shared_ptr<const BulkStates> m_bulkStates;
    std::shared_ptr<const BulkStates> m_slicedStates; // of the command in m_sliced
    // Edits of the document are not written to the model: it has them already. What they
    // touched is restyled after each slice.
    bool m_quiet = false;
    int m_quietFrom = -1;
    int m_quietTo = -1;
    // An undo or redo of those under way: the edit blocks left, and where it leaves the caret.
    int m_replayLeft = 0;
    bool m_replayRedo = false;
    QTextCursor m_replayCursor;
    bool m_caretPlacedDuringSlices = false;
    // The stretch of the document that the user's last edit touched (-1: none), for repairLists.
    int m_editedFrom = -1;
    int m_editedTo = -1;
    // In a long block: the x that Up and Down keep, and where the last typed text ended (typing
    // on from there is one undo step).
    qreal m_longBlockX = -1;
    // The viewport area last repainted for the caret in a long block (document coordinates).
    QRectF m_longCaretArea;
    bool m_longSelection = false;
    int m_longTypedTo = -1;
    // The text control, whose caret blinks by asking the caret's block for its line: in a block
    // laid out in pieces that is all of the block analysed again after each edit. There this
    // editor blinks the caret itself (0: Qt does; 1: shown; 2: hidden).
    QObject *m_textControl = nullptr;
    int m_longBlink = 0;
    // Whether the control's timer event is its blink (and not its triple-click timer).
    bool isBlinkTick(int timerId) const;
    // Hands the caret's look to the layout before it paints (or its blink back to Qt).
    void applyLongBlink();
};
