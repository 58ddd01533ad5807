/*
 * Searches the attached editor for the field's text and wraps around once at either end.
 * withEditor casts the editor, held by a QPointer, to MarkdownEditor, QPlainTextEdit or QTextEdit
 * and passes it to a generic lambda, so activate and findNext work on each kind. The raw
 * MarkdownEditor searches the file's text through findInFile. Keys in the field go through the
 * event filter: Enter finds forward, Shift+Enter backward, and Escape closes.
 */
#include "FindBar.h"

#include "MarkdownEditor.h"

#include "Documents/OpenDocument.h"
#include "WidgetKit/Color.h"
#include "WidgetKit/SymbolIcon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QToolButton>

#include <type_traits>

FindBar::FindBar(QWidget *parent)
    : QWidget(parent)
    , m_field(new QLineEdit(this))
    , m_previous(new QToolButton(this))
    , m_next(new QToolButton(this))
    , m_close(new QToolButton(this))
    , m_status(new QLabel(this))
{
    setObjectName(QStringLiteral("findBar"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(6);
    m_field->setPlaceholderText(tr("Find"));
    m_field->setClearButtonEnabled(true);
    m_field->setMinimumWidth(220);
    // The filter takes Enter and Escape before the line edit handles them.
    m_field->installEventFilter(this);
    m_previous->setToolTip(tr("Find Previous (Shift+Enter)"));
    m_next->setToolTip(tr("Find Next (Enter)"));
    m_close->setToolTip(tr("Close Find Bar (Esc)"));
    for (QToolButton *button : {m_previous, m_next, m_close}) {
        button->setAutoRaise(true);
        button->setIconSize(QSize(14, 14));
    }
    layout->addWidget(m_field);
    layout->addWidget(m_previous);
    layout->addWidget(m_next);
    layout->addWidget(m_status, 1);
    layout->addWidget(m_close);
    connect(m_next, &QToolButton::clicked, this, [this] { findNext(false); });
    connect(m_previous, &QToolButton::clicked, this, [this] { findNext(true); });
    connect(m_close, &QToolButton::clicked, this, [this] {
        hide();
        if (m_editor)
            m_editor->setFocus();
    });
    // Editing the search text drops a stale "Not found".
    connect(m_field, &QLineEdit::textChanged, this, [this] { m_status->clear(); });
    restyle();
    hide();
}

void FindBar::setEditor(QWidget *editor)
{
    m_editor = editor;
}

template <typename F>
bool FindBar::withEditor(F f) const
{
    // MarkdownEditor is tried first: it is a QPlainTextEdit itself, so the plain cast would match
    // it too and lose the findInFile branch.
    if (auto *raw = qobject_cast<MarkdownEditor *>(m_editor.data()))
        return f(raw);
    if (auto *plain = qobject_cast<QPlainTextEdit *>(m_editor.data()))
        return f(plain);
    if (auto *rich = qobject_cast<QTextEdit *>(m_editor.data()))
        return f(rich);
    // No editor, or one of another class, counts as nothing found.
    return false;
}

void FindBar::activate()
{
    withEditor([this](auto *editor) {
        const QString selected = editor->textCursor().selectedText();
        // A selection spanning several blocks, whose breaks QTextCursor reports as
        // ParagraphSeparator, is not taken; the field then keeps its old text.
        if (!selected.isEmpty() && !selected.contains(QChar::ParagraphSeparator))
            m_field->setText(selected);
        return true;
    });
    show();
    m_field->setFocus();
    m_field->selectAll();
}

bool FindBar::findNext(bool backwards)
{
    // An empty field neither searches nor touches the status.
    if (m_field->text().isEmpty())
        return false;
    const QString needle = m_field->text();
    const QTextDocument::FindFlags flags = backwards ? QTextDocument::FindBackward : QTextDocument::FindFlags();
    const bool found = withEditor([&](auto *editor) {
        // The raw editor searches the file's text, whose long lines it shows cut.
        const auto find = [&] {
            // decltype(editor) is the lambda's deduced pointer type, so this branch is compiled
            // only for MarkdownEditor.
            if constexpr (std::is_same_v<decltype(editor), MarkdownEditor *>)
                return editor->findInFile(needle, flags);
            else
                return editor->find(needle, flags);
        };
        if (find())
            return true;
        // Wrap around once.
        const QTextCursor saved = editor->textCursor();
        QTextCursor cursor = saved;
        // Example: searching forward with no match after the caret, the caret moves to Start and
        // the search runs once more; backwards, it starts again from End.
        cursor.movePosition(backwards ? QTextCursor::End : QTextCursor::Start);
        editor->setTextCursor(cursor);
        if (find())
            return true;
        // With no match anywhere, the caret and selection go back to where they were.
        editor->setTextCursor(saved);
        return false;
    });
    if (found)
        m_status->clear();
    else if (m_editor)
        m_status->setText(tr("Not found"));
    return found;
}

bool FindBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            findNext(key->modifiers() & Qt::ShiftModifier);
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            // Clicking the close button reuses its handler, which hides the bar and gives the
            // editor the focus.
            m_close->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FindBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The icons are tinted with the palette's text colour, so a palette change must rebuild them.
    if (event->type() == QEvent::PaletteChange)
        restyle();
}

void FindBar::restyle()
{
    const QColor text = palette().color(QPalette::WindowText);
    m_previous->setIcon(SymbolIcon::icon(QStringLiteral("chevron.up"), text, 14));
    m_next->setIcon(SymbolIcon::icon(QStringLiteral("chevron.down"), text, 14));
    m_close->setIcon(SymbolIcon::icon(QStringLiteral("xmark"), text, 14));
    QPalette p = m_status->palette();
    p.setColor(QPalette::WindowText, Color::secondary(palette()));
    m_status->setPalette(p);
}

void FindBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Color::chromeBackground(palette()));
}
