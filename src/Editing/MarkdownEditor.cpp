#include "MarkdownEditor.h"

#include "Foundation/LineChanges.h"

#include "Documents/OpenDocument.h"
#include "Foundation/NotificationCenter.h"
#include "WidgetKit/Color.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>

namespace {
// Texts above this are put into the view in slices so that the window stays responsive.
constexpr qsizetype sliceSize = 32 * 1024;
// A change of the model this long is compared with the view on a worker and applied in slices of
// about this much time.
constexpr int longChange = 4096;
constexpr qint64 syncSliceNs = 8'000'000;
int syncSliceLines = 0;
// Longer lines are shown cut into blocks of about this length (the file keeps them whole): Qt
// lays out a whole block at every keystroke, which for a line of megabytes takes seconds.
constexpr int displayedLineLength = 4096;
} // namespace

std::optional<MarkdownEditor::Insertion> MarkdownEditor::insertion(const QString &type, const QString &s)
{
    const auto wrap = [&](const QString &before, const QString &after, int emptyCaret) {
        const QString text = before + s + after;
        return Insertion{text, s.isEmpty() ? emptyCaret : int(text.size())};
    };
    if (type == u"bold")
        return wrap(QStringLiteral("**"), QStringLiteral("**"), 2);
    if (type == u"italic")
        return wrap(QStringLiteral("*"), QStringLiteral("*"), 1);
    if (type == u"h1")
        return wrap(QStringLiteral("# "), {}, 2);
    if (type == u"h2")
        return wrap(QStringLiteral("## "), {}, 3);
    if (type == u"h3")
        return wrap(QStringLiteral("### "), {}, 4);
    if (type == u"quote")
        return wrap(QStringLiteral("> "), {}, 2);
    if (type == u"codeInline")
        return wrap(QStringLiteral("`"), QStringLiteral("`"), 1);
    if (type == u"codeBlock")
        return wrap(QStringLiteral("```\n"), QStringLiteral("\n```"), 4);
    if (type == u"link")
        return wrap(QStringLiteral("["), QStringLiteral("](url)"), 1);
    if (type == u"image")
        return wrap(QStringLiteral("!["), QStringLiteral("](url)"), 2);
    if (type == u"bullet")
        return wrap(QStringLiteral("- "), {}, 2);
    if (type == u"numbered")
        return wrap(QStringLiteral("1. "), {}, 3);
    if (type == u"task")
        return wrap(QStringLiteral("- [ ] "), {}, 6);
    if (type == u"hr")
        return Insertion{QStringLiteral("---"), 3};
    if (type == u"table") {
        const QString table = QStringLiteral("| Header 1 | Header 2 |\n| --- | --- |\n| Cell 1 | Cell 2 |");
        return Insertion{table, int(table.size())};
    }
    return std::nullopt;
}

MarkdownEditor::MarkdownEditor(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("markdownEditor"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setUndoRedoEnabled(true);
    setTabChangesFocus(false);
    document()->setDocumentMargin(28);
    m_map.setBreakLength(displayedLineLength);
    applyBaseStyle();

    connect(document(), &QTextDocument::contentsChange, this, &MarkdownEditor::viewChanged);
    connect(this, &QPlainTextEdit::selectionChanged, this, &MarkdownEditor::postSelection);
    // Scrolling makes the toolbar forget the selection while the view keeps it.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [] { NotificationCenter::instance().post(Notifications::EditorTextSelectionChanged); });
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
            [this](const QString &name, const QVariantMap &info) {
                if (name == Notifications::InsertMarkdownFormat) {
                    const QVariant type = info.value(Notifications::Key::Type);
                    if (type.typeId() == QMetaType::QString)
                        applyFormat(type.toString());
                } else if (name == Notifications::ClearEditorTextSelection) {
                    QTextCursor cursor = textCursor();
                    if (cursor.hasSelection()) {
                        cursor.setPosition(cursor.selectionStart());
                        setTextCursor(cursor);
                    }
                }
            });
}

MarkdownEditor::~MarkdownEditor()
{
    // A worker may be reading the document.
    dropSync();
}

void MarkdownEditor::setDocumentModel(OpenDocument *document)
{
    if (m_document == document)
        return;
    if (m_document)
        disconnect(m_document, nullptr, this, nullptr);
    m_document = document;
    if (m_document) {
        connect(m_document, &OpenDocument::edited, this, &MarkdownEditor::modelEdited);
        connect(m_document, &OpenDocument::textReplacedFromDisk, this, &MarkdownEditor::loadFromModel);
    }
    loadFromModel();
    // A freshly loaded editor has no selection, and says so: the last one was another document's.
    postSelection();
}

void MarkdownEditor::setEditorFontSize(qreal size)
{
    if (qFuzzyCompare(size, m_fontSize))
        return;
    m_fontSize = size;
    applyBaseStyle();
}

void MarkdownEditor::applyBaseStyle()
{
    // The widget font styles every line; typing needs no restyling and a size change costs one
    // relayout, not a pass over the text.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(qMax(1, qRound(m_fontSize)));
    setFont(font);
    QPalette p = palette();
    p.setColor(QPalette::Base, Color::editorBackground(QApplication::palette()));
    p.setColor(QPalette::Text, QApplication::palette().color(QPalette::Text));
    setPalette(p);
}

void MarkdownEditor::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    // A new application palette reaches this widget, which sets colours of its own, as a change
    // of its palette; setting the same colours again changes nothing, so this ends there.
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange)
        applyBaseStyle();
}

bool MarkdownEditor::event(QEvent *event)
{
    // The text control would take Ctrl+Plus/Minus for its own zoom; the menu's font-size
    // commands must get them.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->modifiers() & Qt::ControlModifier)
            && (key->key() == Qt::Key_Plus || key->key() == Qt::Key_Equal || key->key() == Qt::Key_Minus)) {
            event->ignore();
            return false;
        }
    }
    return QPlainTextEdit::event(event);
}

void MarkdownEditor::loadFromModel()
{
    // A load that starts again before the last one ended keeps the selection from before that
    // one: the caret has been moving along with the text put in since.
    if (!m_fillTimer) {
        const QTextCursor old = textCursor();
        m_restoreAnchor = old.anchor();
        m_restorePosition = old.position();
    }
    dropSync();
    delete m_fillTimer;
    m_fillTimer = nullptr;
    m_synchronizing = true;
    m_map.clear();
    document()->setUndoRedoEnabled(false);
    document()->clear();
    m_viewLength = 0;
    m_synchronizing = false;
    m_fillSource = m_document ? m_document->text() : QString();
    m_fillOffset = 0;
    if (m_fillSource.size() <= sliceSize) {
        fillSlice();
        return;
    }
    // The first screen at once, the rest a slice per turn of the event loop.
    setReadOnly(true);
    fillSlice();
    m_fillTimer = new QTimer(this);
    connect(m_fillTimer, &QTimer::timeout, this, &MarkdownEditor::fillSlice);
    m_fillTimer->start(0);
}

void MarkdownEditor::fillSlice()
{
    qsizetype end = std::min(m_fillSource.size(), m_fillOffset + sliceSize);
    // Never split a CR LF pair between slices.
    if (end < m_fillSource.size() && end > 0 && m_fillSource.at(end - 1) == u'\r')
        ++end;
    const QString view = m_map.append(QStringView(m_fillSource).mid(m_fillOffset, end - m_fillOffset));
    m_synchronizing = true;
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(view);
    m_synchronizing = false;
    m_viewLength += int(view.size());
    m_fillOffset = end;
    if (m_fillOffset >= m_fillSource.size())
        finishFill();
}

void MarkdownEditor::finishFill()
{
    delete m_fillTimer;
    m_fillTimer = nullptr;
    m_fillSource.clear();
    setReadOnly(m_document && m_document->isReadOnly());
    document()->setUndoRedoEnabled(true);
    // The old selection, clamped to the new text; or where a click put the caret meanwhile.
    const int length = m_viewLength;
    const int carried = m_pendingModelCaret >= 0 && !m_caretPlacedWhileFilling
                            ? std::min(m_map.toView(m_pendingModelCaret), length)
                            : -1;
    m_pendingModelCaret = -1;
    const int anchor = carried >= 0 ? carried
                                    : std::min(m_caretPlacedWhileFilling ? textCursor().anchor() : m_restoreAnchor, length);
    const int position = carried >= 0 ? carried
                                      : std::min(m_caretPlacedWhileFilling ? textCursor().position() : m_restorePosition, length);
    m_caretPlacedWhileFilling = false;
    QTextCursor cursor(document());
    cursor.setPosition(anchor);
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    if (carried >= 0)
        ensureCursorVisible();
    // The keys typed meanwhile, in order, at that caret; keys typed until then wait behind them.
    if (!m_heldKeys.empty())
        QMetaObject::invokeMethod(this, &MarkdownEditor::typeHeldKeys, Qt::QueuedConnection);
    emit filled();
}

int MarkdownEditor::caretModelPosition() const
{
    // The map is ahead of the view while changes wait.
    const_cast<MarkdownEditor *>(this)->finishSync();
    return m_map.toModel(textCursor().position());
}

void MarkdownEditor::placeCaretAtModel(int position)
{
    if (position < 0)
        return;
    if (isFilling()) {
        m_pendingModelCaret = position;
        return;
    }
    finishSync();
    QTextCursor cursor(document());
    cursor.setPosition(std::clamp(m_map.toView(position), 0, m_viewLength));
    setTextCursor(cursor);
    ensureCursorVisible();
}

void MarkdownEditor::typeHeldKeys()
{
    if (isFilling() || isSyncing())
        return;
    std::vector<std::unique_ptr<QKeyEvent>> keys = std::move(m_heldKeys);
    m_heldKeys.clear();
    QPointer<MarkdownEditor> self(this);
    for (const auto &key : keys) {
        if (!self)
            return;
        QCoreApplication::sendEvent(this, key.get());
    }
}

void MarkdownEditor::keyPressEvent(QKeyEvent *event)
{
    if (isFilling() || isSyncing() || !m_heldKeys.empty()) {
        // No key is lost while a long text comes in: it is typed once the text is in.
        m_heldKeys.push_back(std::unique_ptr<QKeyEvent>(static_cast<QKeyEvent *>(event->clone())));
        event->accept();
        return;
    }
    // Shift+Tab has nothing to do in the text; unanswered, it would travel up to the window and
    // hand the keys to the control before the editor, where a space would press it.
    if (event->key() == Qt::Key_Backtab) {
        event->accept();
        return;
    }
    // Backspace and Delete next to a cut in a long line take the character beyond the cut, which
    // stands for no character of the file.
    QTextCursor cursor = textCursor();
    if (!cursor.hasSelection() && event->modifiers() == Qt::NoModifier) {
        if (event->key() == Qt::Key_Backspace && cursor.position() > 0 && m_map.isSoftBreak(cursor.position() - 1)) {
            cursor.setPosition(cursor.position() - 1);
            setTextCursor(cursor);
        } else if (event->key() == Qt::Key_Delete && m_map.isSoftBreak(cursor.position())) {
            cursor.setPosition(cursor.position() + 1);
            setTextCursor(cursor);
        }
    }
    // Home and End go to the start and end of the line as shown (a wrapped line's part, as Qt
    // does); pressed again there, to those of the file's line, across wrapping and cuts alike.
    const Qt::KeyboardModifiers extra = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    if ((event->key() == Qt::Key_Home || event->key() == Qt::Key_End) && extra == Qt::NoModifier) {
        const bool toEnd = event->key() == Qt::Key_End;
        QTextCursor shown = textCursor();
        shown.movePosition(toEnd ? QTextCursor::EndOfLine : QTextCursor::StartOfLine);
        const int position = textCursor().position();
        if (shown.position() == position) {
            const int target = toEnd ? lineEndAcrossCuts(position) : lineStartAcrossCuts(position);
            if (target != position) {
                cursor = textCursor();
                cursor.setPosition(target, event->modifiers() & Qt::ShiftModifier ? QTextCursor::KeepAnchor
                                                                                  : QTextCursor::MoveAnchor);
                setTextCursor(cursor);
                event->accept();
                return;
            }
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

int MarkdownEditor::lineStartAcrossCuts(int viewPosition) const
{
    QTextBlock block = document()->findBlock(viewPosition);
    while (block.previous().isValid() && m_map.isSoftBreak(block.position() - 1))
        block = block.previous();
    return block.position();
}

int MarkdownEditor::lineEndAcrossCuts(int viewPosition) const
{
    QTextBlock block = document()->findBlock(viewPosition);
    while (block.next().isValid() && m_map.isSoftBreak(block.position() + block.length() - 1))
        block = block.next();
    return block.position() + block.length() - 1;
}

bool MarkdownEditor::findInFile(const QString &needle, QTextDocument::FindFlags flags)
{
    if (!m_document || isFilling() || needle.isEmpty())
        return find(needle, flags);
    finishSync();
    // The file's text has no cuts; a match is mapped back to the view.
    const QString &text = m_document->text();
    const Qt::CaseSensitivity cs = flags & QTextDocument::FindCaseSensitively ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const QTextCursor current = textCursor();
    qsizetype at = -1;
    if (flags & QTextDocument::FindBackward) {
        const qsizetype from = m_map.toModel(current.selectionStart()) - needle.size();
        if (from >= 0)
            at = text.lastIndexOf(needle, from, cs);
    } else {
        at = text.indexOf(needle, m_map.toModel(current.selectionEnd()), cs);
    }
    if (at < 0)
        return false;
    QTextCursor found(document());
    found.setPosition(m_map.toView(int(at)));
    found.setPosition(m_map.toView(int(at + needle.size())), QTextCursor::KeepAnchor);
    setTextCursor(found);
    return true;
}

QString MarkdownEditor::withoutCuts(int viewStart, QString viewText) const
{
    const QList<int> cuts = m_map.softBreaksIn(viewStart, viewStart + int(viewText.size()));
    for (qsizetype i = cuts.size() - 1; i >= 0; --i)
        viewText.remove(cuts[i] - viewStart, 1);
    return viewText;
}

QMimeData *MarkdownEditor::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    if (m_map.softBreaksIn(cursor.selectionStart(), cursor.selectionEnd()).isEmpty())
        return QPlainTextEdit::createMimeDataFromSelection();
    QString text = withoutCuts(cursor.selectionStart(), cursor.selectedText());
    text.replace(QChar::ParagraphSeparator, u'\n');
    auto *data = new QMimeData;
    data->setText(text);
    return data;
}

void MarkdownEditor::mousePressEvent(QMouseEvent *event)
{
    if (isFilling())
        m_caretPlacedWhileFilling = true;
    QPlainTextEdit::mousePressEvent(event);
}

bool MarkdownEditor::focusNextPrevChild(bool next)
{
    // A read-only editor hands Tab to focus navigation; while filling, Tab is typing too.
    if (isFilling())
        return false;
    return QPlainTextEdit::focusNextPrevChild(next);
}

QString MarkdownEditor::viewText(int position, int length) const
{
    if (length <= 0)
        return {};
    QTextCursor cursor(document());
    cursor.setPosition(position);
    cursor.setPosition(position + length, QTextCursor::KeepAnchor);
    return cursor.selectedText();
}

void MarkdownEditor::viewChanged(int position, int removed, int added)
{
    if (m_synchronizing || !m_document)
        return;
    const int newLength = document()->characterCount() - 1;
    // Qt may report a range that runs into the document's final separator; clamp it to the text.
    if (position + removed > m_viewLength) {
        const int over = position + removed - m_viewLength;
        removed -= over;
        added -= over;
    }
    if (added < 0 || removed < 0 || added - removed != newLength - m_viewLength) {
        // A report that does not add up: take the whole view as the new text.
        m_viewLength = newLength;
        const int oldView = m_map.toView(int(m_document->length()));
        const LineEndingMap::Edit edit = m_map.fromViewEdit(0, oldView, viewText(0, newLength));
        m_document->setText(edit.inserted, this);
        return;
    }
    m_viewLength = newLength;
    QString inserted = viewText(position, added);
    // Qt also reports whole blocks for small edits: narrow to what really changed, so that line
    // endings outside the edit keep their kind.
    if (removed > 0 && added > 0) {
        const int modelStart = m_map.toModel(position);
        const int modelEnd = m_map.toModel(position + removed);
        LineEndingMap scratch;
        QString before = scratch.reset(m_document->content().mid(modelStart, modelEnd - modelStart));
        // The old view text had the cuts of long lines in it too.
        for (const int cut : m_map.softBreaksIn(position, position + removed))
            before.insert(cut - position, QChar::ParagraphSeparator);
        int prefix = 0;
        const int common = int(std::min(before.size(), inserted.size()));
        while (prefix < common && before.at(prefix) == inserted.at(prefix))
            ++prefix;
        int suffix = 0;
        while (suffix < common - prefix && before.at(before.size() - 1 - suffix) == inserted.at(inserted.size() - 1 - suffix))
            ++suffix;
        position += prefix;
        removed -= prefix + suffix;
        inserted = inserted.mid(prefix, inserted.size() - prefix - suffix);
    }
    if (removed == 0 && inserted.isEmpty())
        return;
    const LineEndingMap::Edit edit = m_map.fromViewEdit(position, removed, inserted);
    m_document->replace(edit.position, edit.removed, edit.inserted, this);
}

void MarkdownEditor::modelEdited(int position, int removed, int added, const QObject *origin)
{
    if (origin == this || !m_document)
        return;
    if (m_fillTimer) {
        loadFromModel();
        return;
    }
    // The map follows the model at once; the view follows in order (see syncNext). A long
    // change's view text is made on the worker when the map allows.
    SyncEdit sync;
    const bool isLong = removed >= longChange && added >= longChange;
    if (const std::optional<LineEndingMap::Edit> lf =
            isLong ? m_map.fromLfModelEdit(m_document->content(), position, removed, added) : std::nullopt) {
        sync = {lf->position, lf->removed, {}, m_document->content().section(position, added)};
    } else {
        LineEndingMap::Edit edit = m_map.fromModelEdit(m_document->content(), position, removed, added);
        sync = {edit.position, edit.removed, std::move(edit.inserted), std::nullopt};
    }
    m_sync.push_back(std::move(sync));
    if (m_sync.size() == 1)
        syncNext();
}

void MarkdownEditor::syncNext()
{
    while (!m_sync.empty() && !m_compare && !m_applying) {
        SyncEdit &edit = m_sync.front();
        const qsizetype insertedSize = edit.model ? edit.model->size() : edit.inserted.size();
        if (edit.removed < longChange || insertedSize < longChange) {
            m_synchronizing = true;
            QTextCursor cursor(document());
            cursor.beginEditBlock();
            cursor.setPosition(edit.position);
            cursor.setPosition(edit.position + edit.removed, QTextCursor::KeepAnchor);
            cursor.insertText(edit.model ? LineEndingMap::lfViewText(*edit.model) : edit.inserted);
            cursor.endEditBlock();
            m_synchronizing = false;
            m_viewLength = document()->characterCount() - 1;
            m_sync.pop_front();
            continue;
        }
        // A long change (the first edit after a load writes the whole file in the codec's form)
        // mostly gives the same lines back: only what differs is replaced, as one step. Replacing
        // it all would keep a second copy of the file in the document and its undo, and take
        // seconds; the comparison takes most of a second at 10 MB, so a worker makes it, reading
        // this document, which nothing changes meanwhile: the view takes no typing (keys wait)
        // and later changes of the model wait behind this one.
        if (!isReadOnly()) {
            setReadOnly(true);
            m_syncReadOnly = true;
        }
        m_compare = new QFutureWatcher<Compared>(this);
        connect(m_compare, &QFutureWatcherBase::finished, this, [this] {
            takeCompared();
            applySyncSlice(false);
        });
        m_compare->setFuture(QtConcurrent::run(
            [document = document(), position = edit.position, removed = edit.removed, inserted = edit.inserted,
             model = edit.model] {
                Compared compared;
                compared.inserted = model ? LineEndingMap::lfViewText(*model) : inserted;
                const QString view = document->toRawText();
                const QStringView before = QStringView(view).mid(position, removed);
                compared.changes = lineChanges(before, compared.inserted);
                narrowToCharacters(compared.changes, before, compared.inserted);
                return compared;
            }));
        return;
    }
    if (m_sync.empty())
        endSync();
}

void MarkdownEditor::takeCompared()
{
    m_compared = m_compare->result();
    m_compare->disconnect(this);
    m_compare->deleteLater();
    m_compare = nullptr;
    m_appliedChanges = 0;
    m_applying = true;
}

void MarkdownEditor::applySyncSlice(bool toTheEnd)
{
    const SyncEdit &edit = m_sync.front();
    const std::vector<LineChange> &changes = m_compared.changes;
    if (m_appliedChanges < changes.size()) {
        QElapsedTimer clock;
        clock.start();
        m_synchronizing = true;
        QTextCursor cursor(document());
        // Last first, so that where the others go stays as compared; one undo step in all.
        if (m_appliedChanges == 0)
            cursor.beginEditBlock();
        else
            cursor.joinPreviousEditBlock();
        while (m_appliedChanges < changes.size()) {
            const LineChange &change = changes[changes.size() - 1 - m_appliedChanges];
            cursor.setPosition(edit.position + change.before);
            cursor.setPosition(edit.position + change.before + change.removed, QTextCursor::KeepAnchor);
            cursor.insertText(QStringView(m_compared.inserted).mid(change.after, change.inserted).toString());
            ++m_appliedChanges;
            if (!toTheEnd && (syncSliceLines > 0 ? m_appliedChanges % size_t(syncSliceLines) == 0
                                                 : m_appliedChanges % 16 == 0 && clock.nsecsElapsed() > syncSliceNs))
                break;
        }
        cursor.endEditBlock();
        m_synchronizing = false;
        m_viewLength = document()->characterCount() - 1;
        if (m_appliedChanges < changes.size()) {
            QTimer::singleShot(0, this, [this, generation = m_syncGeneration] {
                if (generation == m_syncGeneration && m_applying)
                    applySyncSlice(false);
            });
            return;
        }
    }
    m_applying = false;
    m_compared = {};
    m_sync.pop_front();
    ++m_syncGeneration;
    syncNext();
}

void MarkdownEditor::endSync()
{
    leaveSyncReadOnly();
    if (!m_heldKeys.empty() && !isFilling())
        QMetaObject::invokeMethod(this, &MarkdownEditor::typeHeldKeys, Qt::QueuedConnection);
}

void MarkdownEditor::leaveSyncReadOnly()
{
    if (!m_syncReadOnly)
        return;
    m_syncReadOnly = false;
    setReadOnly(m_document && m_document->isReadOnly());
}

void MarkdownEditor::setSyncSliceLinesForTesting(int lines)
{
    syncSliceLines = lines;
}

void MarkdownEditor::finishSync()
{
    while (!m_sync.empty()) {
        if (m_compare) {
            m_compare->waitForFinished();
            takeCompared();
        }
        if (m_applying)
            applySyncSlice(true);
        else
            syncNext();
    }
}

void MarkdownEditor::dropSync()
{
    if (m_compare) {
        m_compare->waitForFinished();
        m_compare->disconnect(this);
        delete m_compare;
        m_compare = nullptr;
    }
    m_sync.clear();
    m_compared = {};
    m_applying = false;
    ++m_syncGeneration;
    leaveSyncReadOnly();
}

bool MarkdownEditor::applyFormat(const QString &type)
{
    // Only the editor with keyboard focus acts; in split mode both hear the command.
    if (QApplication::focusWidget() != this)
        return false;
    finishSync();
    if (isReadOnly())
        return false;
    QTextCursor cursor = textCursor();
    const std::optional<Insertion> insert = insertion(type, withoutCuts(cursor.selectionStart(), cursor.selectedText()));
    if (!insert)
        return false;
    const int start = cursor.selectionStart();
    cursor.beginEditBlock();
    cursor.insertText(insert->text);
    cursor.endEditBlock();
    cursor.setPosition(start + insert->caret);
    setTextCursor(cursor);
    return true;
}

void MarkdownEditor::postSelection()
{
    const QTextCursor cursor = textCursor();
    if (!cursor.hasSelection() || !m_document || isFilling() || isSyncing()) {
        NotificationCenter::instance().post(Notifications::EditorTextSelectionChanged);
        return;
    }
    const int start = m_map.toModel(cursor.selectionStart());
    const int end = m_map.toModel(cursor.selectionEnd());
    const QString text = m_document->content().mid(start, end - start);
    NotificationCenter::instance().post(Notifications::EditorTextSelectionChanged,
                                        {{Notifications::Key::Text, text}, {Notifications::Key::SourceText, text}});
}
