/*
 * A popup frame that shows either a proposed rephrasing (original and replacement in tinted boxes)
 * or a summary in a scrolling label, above Accept, Copy and close buttons. Each show call clears
 * the body, restyles the buttons and fills the body. It also records the kind and the text that
 * Copy puts on the clipboard, then resizes. showProblem may follow to add an error line and hide
 * Accept. popUpUnder places the popover below an anchor, kept within the screen horizontally, and
 * every hide emits closed.
 */
#include "SelectionPopover.h"

#include "Color.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
QString rgba(QColor color, qreal alpha)
{
    // The alpha is scaled to 0–255 and truncated: 0.10 gives int(25.5) = 25, and 0.04 gives
    // int(10.2) = 10.
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(int(alpha * 255));
}

QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(10);
    font.setBold(true);
    label->setFont(font);
    // The caption colour comes from the placeholder role, so it follows the palette.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel *box(const QString &text, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Plain text shows markup-like selections exactly as typed.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The text is drawn in the given colour over a wash of that same colour at alpha 25 of 255.
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 4px; padding: 6px; font-size: 12px; }")
                             .arg(colour.name(), rgba(colour, 0.10)));
    return label;
}

void stylePrimary(QPushButton *button)
{
    button->setCursor(Qt::PointingHandCursor);
    // The Accept style is a fixed green that does not depend on the theme.
    button->setStyleSheet(QStringLiteral("QPushButton { color: white; background: #2e9a4a; border: none; border-radius: 4px;"
                                         " padding: 4px 10px; font-size: 11px; font-weight: 600; }"
                                         "QPushButton:pressed { background: #24803c; }"));
}

void styleSecondary(QPushButton *button, const QPalette &palette)
{
    button->setCursor(Qt::PointingHandCursor);
    // The palette is read when this runs, so each clearBody picks up the popover's current
    // palette.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 4px;"
                                         " padding: 4px 10px; font-size: 11px; font-weight: 600; }")
                              .arg(palette.color(QPalette::WindowText).name(), rgba(palette.color(QPalette::WindowText), 0.10)));
}
} // namespace

// Qt::Popup makes this a top-level window that closes on a click outside it. m_body gets its
// parent only when it is added to the main layout below.
SelectionPopover::SelectionPopover(QWidget *parent)
    : QFrame(parent, Qt::Popup)
    , m_title(new QLabel(this))
    , m_body(new QVBoxLayout)
    , m_problem(new QLabel(this))
    , m_accept(new QPushButton(tr("Accept"), this))
    , m_copy(new QPushButton(tr("Copy"), this))
    , m_close(new QPushButton(this))
{
    setObjectName(QStringLiteral("selectionPopover"));
    setAttribute(Qt::WA_TranslucentBackground, false);
    setFixedWidth(300);
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(12);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setForegroundRole(QPalette::PlaceholderText);
    m_problem->setObjectName(QStringLiteral("popoverProblem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("QLabel { color: #c62828; font-size: 11px; }"));
    m_problem->hide();
    m_accept->setObjectName(QStringLiteral("popoverAccept"));
    m_copy->setObjectName(QStringLiteral("popoverCopy"));
    m_close->setObjectName(QStringLiteral("popoverClose"));

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(m_accept);
    buttons->addWidget(m_copy);
    buttons->addWidget(m_close);
    buttons->addStretch(1);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    layout->addWidget(m_title);
    layout->addLayout(m_body);
    layout->addWidget(m_problem);
    layout->addLayout(buttons);

    // Accept is relayed as the acceptClicked signal. The close button only hides the popover, and
    // the hide emits closed. The close button has no text until a show call names it Reject or
    // Dismiss.
    connect(m_accept, &QPushButton::clicked, this, &SelectionPopover::acceptClicked);
    connect(m_copy, &QPushButton::clicked, this, &SelectionPopover::copyResult);
    connect(m_close, &QPushButton::clicked, this, &QWidget::hide);
}

void SelectionPopover::clearBody()
{
    // Taking item 0 until the layout is empty deletes every earlier box, caption or scroll area,
    // so nothing builds up between shows. The problem line from an earlier showProblem is hidden
    // and emptied, and the buttons are restyled with the current palette.
    while (QLayoutItem *item = m_body->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_problem->hide();
    m_problem->clear();
    stylePrimary(m_accept);
    styleSecondary(m_copy, palette());
    styleSecondary(m_close, palette());
}

void SelectionPopover::showRephrasing(const QString &original, const QString &replacement, bool offerAccept)
{
    clearBody();
    m_kind = Kind::rephrase;
    m_result = replacement;
    m_title->setText(tr("Proposed Rephrasing"));
    // Both colours are chosen by the popover's own palette. A dark palette gets the lighter red
    // and green.
    const bool dark = Color::isDark(palette());
    const QColor redColour = dark ? QColor(0xff, 0x6b, 0x60) : QColor(0xc6, 0x28, 0x28);
    const QColor greenColour = dark ? QColor(0x4c, 0xc3, 0x6a) : QColor(0x1f, 0x8a, 0x3c);
    m_body->setSpacing(6);
    m_body->addWidget(caption(tr("Original:"), this));
    m_body->addWidget(box(original, redColour, this));
    m_body->addWidget(caption(tr("Rephrased:"), this));
    // Example: replacement "  " with offerAccept true shows an empty green box. With offerAccept
    // false, the box turns red and shows the replacement as given.
    m_body->addWidget(box(replacement.trimmed().isEmpty() && offerAccept ? QString() : replacement,
                          offerAccept ? greenColour : redColour, this));
    // Without offerAccept only Reject stays visible, though m_result still holds the replacement.
    m_accept->setVisible(offerAccept);
    m_copy->setVisible(offerAccept);
    m_close->setText(tr("Reject"));
    adjustSize();
}

void SelectionPopover::showSummary(const QString &content)
{
    clearBody();
    m_kind = Kind::summary;
    m_result = content;
    m_title->setText(tr("Document Selection Summary"));
    auto *label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setText(content);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(QStringLiteral("QLabel { font-size: 12px; padding: 6px; }"));
    auto *scroll = new QScrollArea(this);
    scroll->setWidget(label);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Summaries taller than 150 pixels scroll vertically. Horizontal scrolling is off because the
    // label wraps.
    scroll->setMaximumHeight(150);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: %1; border-radius: 4px; }")
                              .arg(rgba(palette().color(QPalette::WindowText), 0.04)));
    m_body->addWidget(scroll);
    m_accept->hide();
    // A summary never offers Accept, and offers Copy only when the text has something besides
    // whitespace.
    m_copy->setVisible(!content.trimmed().isEmpty());
    m_close->setText(tr("Dismiss"));
    adjustSize();
}

void SelectionPopover::showProblem(const QString &text)
{
    // The body, m_kind and m_result stay as they were. The problem line appears under the body
    // until the next show call clears it.
    m_problem->setText(text);
    m_problem->show();
    m_accept->hide();
    adjustSize();
}

void SelectionPopover::popUpUnder(QWidget *anchor)
{
    // The popover is sized first so it matches the content now shown.
    adjustSize();
    QPoint position = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
    if (const QScreen *screen = anchor->screen()) {
        const QRect available = screen->availableGeometry();
        // Only x is adjusted: it is clamped between the screen's left edge and its right edge
        // minus the popover width. The max keeps the clamp's bounds ordered on a screen narrower
        // than the popover. Example: an available area of 0..1919 and width 300 move x = 1800 to
        // 1619.
        position.setX(std::clamp(position.x(), available.left(), std::max(available.left(), available.right() - width())));
    }
    move(position);
    show();
    raise();
}

void SelectionPopover::copyResult()
{
    QApplication::clipboard()->setText(m_result);
}

void SelectionPopover::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    // closed follows every hide: the Reject or Dismiss button, a click outside the popup, or a
    // hide called by the owner.
    emit closed();
}

void SelectionPopover::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The frame is painted by hand with the window colour. The border is inset by one pixel on the
    // right and bottom so the one-pixel outline falls inside the widget.
    painter.fillRect(rect(), palette().color(QPalette::Window));
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.2f);
    painter.setPen(border);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
