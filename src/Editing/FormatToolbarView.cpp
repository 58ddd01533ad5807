/*
 * A row of Markdown formatting buttons followed by a SelectionActionsView, held in a scroll area
 * without scroll bars. Each button and its window-wide shortcut post InsertMarkdownFormat with the
 * command's type, and the editors that listen decide whether to act. Before posting, a click gives
 * the focus back to the editor last focused in this window, which is tracked through
 * QApplication::focusChanged. updateState runs on construction, in setDocumentModel and on each
 * stateChanged of the document; it shows the bar only for Markdown and enables it only once the
 * text is loaded.
 */
#include "FormatToolbarView.h"

#include "Documents/OpenDocument.h"
#include "Editing/EditorSelection.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/SelectionActionsView.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/NotificationCenter.h"
#include "WidgetKit/Color.h"
#include "WidgetKit/Hairline.h"
#include "WidgetKit/SymbolIcon.h"

#include <QAbstractButton>
#include <QApplication>

#include <cstdlib>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QShortcut>

namespace {

// The side of every format button in pixels; the symbol inside it is 14.
constexpr int buttonSide = 24;

// A small square button: a tinted symbol or a short label on a faint rounded plate.
class FormatButton final : public QAbstractButton {
public:
    FormatButton(const QString &icon, const QString &label, QWidget *parent)
        : QAbstractButton(parent)
        , m_icon(icon)
    {
        setText(label);
        setFixedSize(buttonSide, buttonSide);
        // The editor keeps the focus, or the command would find no focused editor.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor secondary = Color::secondary(palette());
        QColor plate = palette().color(QPalette::WindowText);
        // Plate opacity by state: 0.16 while pressed, 0.11 when hovered and enabled, 0.06
        // otherwise.
        plate.setAlphaF(isDown() ? 0.16f : underMouse() && isEnabled() ? 0.11f : 0.06f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(plate);
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
        QColor ink = secondary;
        // A disabled button keeps its plate but fades its symbol or label to 45% of the alpha.
        if (!isEnabled())
            ink.setAlphaF(ink.alphaF() * 0.45f);
        if (!m_icon.isEmpty()) {
            const int side = 14;
            // The symbol is centred: on a 24-pixel side with a 14-pixel symbol, it sits 5 pixels
            // in on both axes, drawn at the device pixel ratio.
            painter.drawPixmap((width() - side) / 2, (height() - side) / 2,
                               SymbolIcon::pixmap(m_icon, ink, side, devicePixelRatioF()));
            return;
        }
        // Buttons without an icon (the headings) draw their label in a 10-pixel, black-weight
        // font.
        QFont font = this->font();
        font.setPixelSize(10);
        font.setWeight(QFont::Black);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    QString m_icon;
};


// Used only when the document reports no type; the suffix of the URL path is compared
// case-insensitively, so "Notes.MD" counts and "notes.txt" does not.
bool looksLikeMarkdown(const QUrl &url)
{
    const QString suffix = QFileInfo(url.path()).suffix().toLower();
    return suffix == QLatin1String("md") || suffix == QLatin1String("markdown");
}

} // namespace

const QList<FormatToolbarView::Command> &FormatToolbarView::commands()
{
    // Built on the first call; the list order is the button order, and help texts are translated
    // through tr when used.
    static const QList<Command> list = {
        {QStringLiteral("bold"), QStringLiteral("bold"), {}, QT_TR_NOOP("Bold"), QKeySequence(Qt::CTRL | Qt::Key_B)},
        {QStringLiteral("italic"), QStringLiteral("italic"), {}, QT_TR_NOOP("Italic"), QKeySequence(Qt::CTRL | Qt::Key_I)},
        {QStringLiteral("h1"), {}, QStringLiteral("H1"), QT_TR_NOOP("Heading 1"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_1)},
        {QStringLiteral("h2"), {}, QStringLiteral("H2"), QT_TR_NOOP("Heading 2"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_2)},
        {QStringLiteral("h3"), {}, QStringLiteral("H3"), QT_TR_NOOP("Heading 3"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_3)},
        {QStringLiteral("bullet"), QStringLiteral("list.bullet"), {}, QT_TR_NOOP("Bullet List"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L)},
        {QStringLiteral("numbered"), QStringLiteral("list.number"), {}, QT_TR_NOOP("Numbered List"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)},
        {QStringLiteral("task"), QStringLiteral("checklist"), {}, QT_TR_NOOP("Task List"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T)},
        {QStringLiteral("quote"), QStringLiteral("text.quote"), {}, QT_TR_NOOP("Blockquote"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B)},
        {QStringLiteral("codeInline"), QStringLiteral("chevron.left.forwardslash.chevron.right"), {},
         QT_TR_NOOP("Inline Code"), QKeySequence(Qt::CTRL | Qt::Key_E)},
        {QStringLiteral("codeBlock"), QStringLiteral("curlybraces"), {}, QT_TR_NOOP("Code Block"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E)},
        {QStringLiteral("link"), QStringLiteral("link"), {}, QT_TR_NOOP("Insert Link"), QKeySequence(Qt::CTRL | Qt::Key_K)},
        {QStringLiteral("image"), QStringLiteral("photo"), {}, QT_TR_NOOP("Insert Image"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I)},
        {QStringLiteral("table"), QStringLiteral("tablecells"), {}, QT_TR_NOOP("Insert Table"),
         QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_T)},
        {QStringLiteral("hr"), QStringLiteral("minus"), {}, QT_TR_NOOP("Horizontal Rule"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R)},
    };
    return list;
}

FormatToolbarView::FormatToolbarView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("formatToolbar"));

    // The row has no parent until setWidget hands it to the scroll area below.
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("formatToolbarRow"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 6, 16, 6);
    layout->setSpacing(8);
    for (const Command &command : commands()) {
        auto *button = new FormatButton(command.icon, command.label, row);
        // Object names such as "format_bold"; m_buttons maps each type to its button for button().
        button->setObjectName(QStringLiteral("format_") + command.type);
        // For example "Bold (Ctrl+B)", with the shortcut spelled in the platform's native form.
        button->setToolTip(QStringLiteral("%1 (%2)").arg(tr(command.help),
                                                         command.shortcut.toString(QKeySequence::NativeText)));
        button->setAccessibleName(tr(command.help));
        const QString type = command.type;
        connect(button, &QAbstractButton::clicked, this, [this, type] { clicked(type); });
        layout->addWidget(button);
        m_buttons.insert(type, button);

        auto *shortcut = new QShortcut(command.shortcut, this);
        // WindowShortcut makes the keys work wherever the focus is in this window; shortcuts call
        // post directly, so the focus is left where it is.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, type] { post(type); });

        // A hairline follows the last command of each group.
        if (type == QLatin1String("italic") || type == QLatin1String("h3") || type == QLatin1String("task")
            || type == QLatin1String("codeBlock") || type == QLatin1String("hr"))
            layout->addWidget(new Hairline(1, 14, row));
    }
    m_actions = new SelectionActionsView(row);
    layout->addWidget(m_actions);
    layout->addStretch(1);

    m_scroll = new QScrollArea(this);
    // A scroll area takes the focus on a click by default, and so would take it from the editor
    // under every click on a button inside it.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    row->setAutoFillBackground(false);
    m_scroll->setWidget(row);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scroll);
    setFixedHeight(row->sizeHint().height());
    // A narrow column scrolls the bar rather than squeezing it. Without scroll bars, a plain mouse
    // wheel is the way to reach its far end.
    row->setMinimumWidth(row->sizeHint().width());
    m_scroll->viewport()->installEventFilter(this);

    // Only editors in this bar's window count, so an editor focused in another window does not
    // become the target of this bar's clicks.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now && (qobject_cast<WYSIWYGEditor *>(now) || qobject_cast<MarkdownEditor *>(now))
            && now->window() == window())
            m_lastEditor = now;
    });
    // With no document yet, this hides and disables the bar.
    updateState();
}

void FormatToolbarView::setDocumentModel(OpenDocument *document)
{
    if (m_document)
        disconnect(m_document, nullptr, this, nullptr);
    m_document = document;
    if (document)
        connect(document, &OpenDocument::stateChanged, this, &FormatToolbarView::updateState);
    m_actions->setDocumentModel(document);
    updateState();
}

void FormatToolbarView::updateState()
{
    bool markdown = false;
    if (m_document) {
        const auto type = m_document->type();
        // The document's own type wins; the suffix check applies only when it has none.
        markdown = type ? *type == DocumentType::markdown : looksLikeMarkdown(m_document->url());
    }
    setVisible(markdown);
    // Disabled, no button reacts and no shortcut posts.
    setEnabled(m_document && m_document->isLoaded());
}

void FormatToolbarView::clicked(const QString &type)
{
    // The command goes to the editor the user was writing in, which keeps the focus, even when
    // a click elsewhere (the control bar, the sidebar) took the focus since.
    QWidget *editor = m_lastEditor;
    // The focus is moved only when the editor can take it and lacks it; the post goes out either
    // way.
    if (isEnabled() && editor && editor->isVisible() && editor->isEnabled() && QApplication::focusWidget() != editor)
        editor->setFocus(Qt::OtherFocusReason);
    post(type);
}

void FormatToolbarView::post(const QString &type)
{
    // Clicks and shortcuts both end here, so a hidden or disabled bar posts nothing.
    if (!isEnabled() || !isVisible())
        return;
    // The notification carries only the command type; the editor that receives it works out what
    // to insert.
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat, {{Notifications::Key::Type, type}});
}

QAbstractButton *FormatToolbarView::button(const QString &type) const
{
    // An unknown type gives nullptr.
    return m_buttons.value(type, nullptr);
}

bool FormatToolbarView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll->viewport() && event->type() == QEvent::Wheel) {
        const auto *wheel = static_cast<QWheelEvent *>(event);
        const QPoint delta = wheel->angleDelta();
        QScrollBar *bar = m_scroll->horizontalScrollBar();
        // The larger of the two wheel axes wins, so a vertical wheel scrolls the row sideways.
        const int steps = (std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y());
        // When the row fits, the maximum is 0 and the event is passed on.
        if (steps != 0 && bar->maximum() > 0) {
            // One notch of 120 moves about two buttons.
            bar->setValue(bar->value() - steps * 64 / 120);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FormatToolbarView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor background = Color::chromeBackground(palette());
    background.setAlphaF(0.8f);
    // The chrome colour is drawn at 80% opacity.
    painter.fillRect(rect(), background);
}

void FormatToolbarView::hideEvent(QHideEvent *event)
{
    // Shown again for another document, the bar starts afresh.
    if (!event->spontaneous())
        m_actions->clearSelection();
    QWidget::hideEvent(event);
}
