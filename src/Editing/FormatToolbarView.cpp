#include "FormatToolbarView.h"

#include "Documents/OpenDocument.h"
#include "Editing/EditorSelection.h"
#include "Editing/SelectionActionsView.h"
#include "Foundation/NotificationCenter.h"
#include "Workspace/Color.h"
#include "Workspace/SymbolIcon.h"

#include <QAbstractButton>
#include <QFileInfo>
#include <QHideEvent>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QToolButton>

namespace {

constexpr int buttonSide = 24;
constexpr int spacing = 8;
constexpr int sidePadding = 16;
constexpr int verticalPadding = 6;
constexpr int dividerHeight = 14;

// The plate every toolbar button sits on.
void paintPlate(QPainter &painter, const QWidget &button, bool down, bool hovered)
{
    QColor plate = button.palette().color(QPalette::WindowText);
    plate.setAlphaF(down ? 0.16f : hovered && button.isEnabled() ? 0.11f : 0.06f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(plate);
    painter.drawRoundedRect(QRectF(button.rect()), 4, 4);
}

QColor inkOf(const QWidget &button)
{
    QColor ink = Color::secondary(button.palette());
    if (!button.isEnabled())
        ink.setAlphaF(ink.alphaF() * 0.45f);
    return ink;
}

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
        paintPlate(painter, *this, isDown(), underMouse());
        const QColor ink = inkOf(*this);
        if (!m_icon.isEmpty()) {
            const int side = 14;
            painter.drawPixmap((width() - side) / 2, (height() - side) / 2,
                               SymbolIcon::pixmap(m_icon, ink, side, devicePixelRatioF()));
            return;
        }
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

// The "»" at the trailing edge: same plate as the format buttons, and a menu of what did not fit.
class OverflowButton final : public QToolButton {
public:
    explicit OverflowButton(QWidget *parent)
        : QToolButton(parent)
    {
        setText(QStringLiteral("»"));
        setFixedSize(buttonSide, buttonSide);
        // Neither the button nor its menu may take the focus from the editor the command is for.
        setFocusPolicy(Qt::NoFocus);
        setPopupMode(QToolButton::InstantPopup);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintPlate(painter, *this, isDown(), underMouse());
        QFont font = this->font();
        font.setPixelSize(15);
        font.setWeight(QFont::Bold);
        painter.setFont(font);
        painter.setPen(inkOf(*this));
        // The guillemet sits low in most fonts; lift it to the optical centre.
        painter.drawText(rect().adjusted(0, 0, 0, -2), Qt::AlignCenter, text());
    }
};

// A menu icon for a command shown as a short label (H1, H2, H3).
QIcon labelIcon(const QString &label, const QColor &color, qreal ratio)
{
    const int side = 16;
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font;
    font.setPixelSize(10);
    font.setWeight(QFont::Black);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, label);
    return QIcon(pixmap);
}

bool endsGroup(const QString &type)
{
    return type == QLatin1String("italic") || type == QLatin1String("h3") || type == QLatin1String("task")
        || type == QLatin1String("codeBlock");
}

class Divider final : public QWidget {
public:
    explicit Divider(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(1, 14);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor line = palette().color(QPalette::WindowText);
        line.setAlphaF(0.18f);
        painter.fillRect(rect(), line);
    }
};

bool looksLikeMarkdown(const QUrl &url)
{
    const QString suffix = QFileInfo(url.path()).suffix().toLower();
    return suffix == QLatin1String("md") || suffix == QLatin1String("markdown");
}

} // namespace

const QList<FormatToolbarView::Command> &FormatToolbarView::commands()
{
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
    const QList<Command> &list = commands();
    for (int i = 0; i < list.size(); ++i) {
        const Command &command = list[i];
        auto *button = new FormatButton(command.icon, command.label, this);
        button->setObjectName(QStringLiteral("format_") + command.type);
        button->setToolTip(QStringLiteral("%1 (%2)").arg(tr(command.help),
                                                         command.shortcut.toString(QKeySequence::NativeText)));
        button->setAccessibleName(tr(command.help));
        const QString type = command.type;
        connect(button, &QAbstractButton::clicked, this, [this, type] { post(type); });
        m_buttons.insert(type, button);
        m_buttonList.append(button);

        auto *shortcut = new QShortcut(command.shortcut, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, type] { post(type); });

        if (endsGroup(type))
            m_dividers.insert(i, new Divider(this));
    }
    m_dividers.insert(-1, new Divider(this));
    m_shownCommands = int(list.size());
    m_actions = new SelectionActionsView(this);

    m_overflow = new OverflowButton(this);
    m_overflow->setObjectName(QStringLiteral("formatOverflow"));
    m_overflow->setToolTip(tr("More Formatting Commands"));
    m_overflow->setAccessibleName(tr("More Formatting Commands"));
    // Right to left, the button opens its menu right-aligned under it: at the trailing edge the menu
    // stays over the editor column instead of reaching past it. The menu itself reads left to right.
    m_overflow->setLayoutDirection(Qt::RightToLeft);
    m_overflowMenu = new QMenu(m_overflow);
    m_overflowMenu->setLayoutDirection(Qt::LeftToRight);
    m_overflowMenu->setObjectName(QStringLiteral("formatOverflowMenu"));
    m_overflowMenu->setToolTipsVisible(true);
    m_overflow->setMenu(m_overflowMenu);
    connect(m_overflowMenu, &QMenu::aboutToShow, this, &FormatToolbarView::fillOverflowMenu);
    m_overflow->hide();

    setFixedHeight(buttonSide + 2 * verticalPadding);

    connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
            [this](const QString &name, const QVariantMap &info) {
                if (name != Notifications::EditorTextSelectionChanged)
                    return;
                if (info.value(Notifications::Key::Text).typeId() == QMetaType::QString)
                    m_selection = info;
                else
                    m_selection.clear();
            });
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
        markdown = type ? *type == DocumentType::markdown : looksLikeMarkdown(m_document->url());
    }
    setVisible(markdown);
    // Disabled, no button reacts and no shortcut posts.
    setEnabled(m_document && m_document->isLoaded());
}

void FormatToolbarView::post(const QString &type)
{
    if (!isEnabled() || !isVisible())
        return;
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat, {{Notifications::Key::Type, type}});
}

QString FormatToolbarView::selectedText() const
{
    return EditorSelection::text(m_selection);
}

QString FormatToolbarView::selectedSourceText() const
{
    return m_selection.isEmpty() ? QString() : EditorSelection::sourceText(m_selection);
}

QAbstractButton *FormatToolbarView::button(const QString &type) const
{
    return m_buttons.value(type, nullptr);
}

QStringList FormatToolbarView::overflowCommands() const
{
    QStringList types;
    for (int i = m_shownCommands; i < commands().size(); ++i)
        types.append(commands()[i].type);
    return types;
}

int FormatToolbarView::commandsWidth(int count) const
{
    int width = 0;
    for (int i = 0; i < count; ++i) {
        width += buttonSide + spacing;
        if (i + 1 < count && m_dividers.contains(i))
            width += 1 + spacing;
    }
    if (count > 0)
        width += 1 + spacing;
    return width;
}

QSize FormatToolbarView::sizeHint() const
{
    return {2 * sidePadding + commandsWidth(int(commands().size())) + m_actions->preferredWidth(false),
            buttonSide + 2 * verticalPadding};
}

QSize FormatToolbarView::minimumSizeHint() const
{
    // The assistant actions as icons and the "»" always fit: the actions stay one click away.
    return {2 * sidePadding + m_actions->preferredWidth(true) + spacing + buttonSide, buttonSide + 2 * verticalPadding};
}

void FormatToolbarView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void FormatToolbarView::relayout()
{
    const int all = int(commands().size());
    const int room = width() - 2 * sidePadding;
    int shown = all;
    bool compact = false;
    if (commandsWidth(all) + m_actions->preferredWidth(false) > room) {
        // Captions go first: every command stays a click away for as long as possible.
        compact = true;
        const int actions = m_actions->preferredWidth(true);
        if (commandsWidth(all) + actions > room) {
            while (shown > 0 && commandsWidth(shown) + actions + spacing + buttonSide > room)
                --shown;
        }
    }
    m_shownCommands = shown;
    m_actions->setCompact(compact);

    const int top = (height() - buttonSide) / 2;
    const int dividerTop = (height() - dividerHeight) / 2;
    int x = sidePadding;
    for (int i = 0; i < all; ++i) {
        QAbstractButton *button = m_buttonList[i];
        button->setVisible(i < shown);
        QWidget *divider = m_dividers.value(i);
        if (divider)
            divider->setVisible(i + 1 < shown);
        if (i >= shown)
            continue;
        button->setGeometry(x, top, buttonSide, buttonSide);
        x += buttonSide + spacing;
        if (divider && i + 1 < shown) {
            divider->move(x, dividerTop);
            x += 1 + spacing;
        }
    }
    QWidget *last = m_dividers.value(-1);
    last->setVisible(shown > 0);
    if (shown > 0) {
        last->move(x, dividerTop);
        x += 1 + spacing;
    }
    m_actions->setGeometry(x, top, m_actions->preferredWidth(compact), buttonSide);
    m_overflow->setVisible(shown < all);
    m_overflow->move(width() - sidePadding - buttonSide, top);
}

void FormatToolbarView::fillOverflowMenu()
{
    m_overflowMenu->clear();
    const QList<Command> &list = commands();
    const QColor ink = m_overflowMenu->palette().color(QPalette::Text);
    const qreal ratio = devicePixelRatioF();
    for (int i = m_shownCommands; i < list.size(); ++i) {
        const Command &command = list[i];
        if (i > m_shownCommands && endsGroup(list[i - 1].type))
            m_overflowMenu->addSeparator();
        // The shortcut is shown, not registered again: the bar's own shortcuts already post it.
        QAction *action = m_overflowMenu->addAction(
            tr(command.help) + u'\t' + command.shortcut.toString(QKeySequence::NativeText));
        action->setObjectName(QStringLiteral("overflow_") + command.type);
        QAbstractButton *button = m_buttonList[i];
        action->setToolTip(button->toolTip());
        action->setEnabled(button->isEnabled());
        action->setIcon(command.icon.isEmpty() ? labelIcon(command.label, ink, ratio)
                                               : SymbolIcon::icon(command.icon, ink, 16));
        const QString type = command.type;
        connect(action, &QAction::triggered, this, [this, type] { post(type); });
    }
}

void FormatToolbarView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor background = Color::chromeBackground(palette());
    background.setAlphaF(0.8f);
    painter.fillRect(rect(), background);
}

void FormatToolbarView::hideEvent(QHideEvent *event)
{
    // Shown again for another document, the bar starts afresh.
    if (!event->spontaneous())
        m_selection.clear();
    QWidget::hideEvent(event);
}
