/*
 * A popup frame for adding session context: a line edit for a concept, a three-page stacked action
 * area (a busy bar, the add button, a scrolled list of candidate buttons) and two fixed buttons
 * under a hairline. Its owner drives it through setExpanding, setOptions and setConceptText and
 * hears back only through the signals. The popover never acts on the text itself. m_expanding and
 * m_hasOptions together pick the action page, so setOptions ends by calling setExpanding with the
 * stored flag. fitToContents sizes the candidate list and the window, and popUp calls it before
 * placing the frame under its anchor.
 */
#include "AddContextPopover.h"

#include "WidgetKit/Color.h"
#include "WidgetKit/Hairline.h"
#include "WidgetKit/SymbolIcon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace {
// Builds an 11 px label shared by the busy caption, the candidate question and every subtitle.
// Qt::PlainText shows any markup in the text literally instead of interpreting it.
QLabel *captionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    return label;
}
} // namespace

// Qt::Popup makes the frame a top-level popup window, which Qt closes on a click outside it. Every
// child is created here with the popover as parent, so they are deleted with it.
AddContextPopover::AddContextPopover(QWidget *parent)
    : QFrame(parent, Qt::Popup)
    , m_field(new QLineEdit(this))
    , m_actions(new QStackedWidget(this))
    , m_addButton(new QPushButton(tr("Add to Context"), this))
    , m_optionsScroll(new QScrollArea(this))
    , m_optionsPage(new QWidget(this))
    , m_optionsLayout(new QVBoxLayout(m_optionsPage))
    , m_attachButton(new QPushButton(tr("Attach Reference File..."), this))
    , m_customButton(new QPushButton(tr("Add Custom Context..."), this))
{
    setObjectName(QStringLiteral("addContextPopover"));
    setFrameShape(QFrame::StyledPanel);
    // The width is fixed because setOptions and fitToContents derive the wrapped text widths from
    // width(). A width that changed later would leave the candidate heights measured for the old
    // one.
    setFixedWidth(280);

    auto *heading = new QLabel(tr("Add Session Context"), this);
    heading->setObjectName(QStringLiteral("popoverHeading"));
    QFont headingFont = heading->font();
    headingFont.setPixelSize(13);
    headingFont.setBold(true);
    heading->setFont(headingFont);

    m_field->setObjectName(QStringLiteral("conceptField"));
    m_field->setPlaceholderText(tr("Enter topic or concept (e.g. Hamlet)"));
    m_field->setClearButtonEnabled(true);

    // Page 0: expanding.
    auto *progressPage = new QWidget(this);
    auto *progressRow = new QHBoxLayout(progressPage);
    progressRow->setContentsMargins(0, 0, 0, 0);
    auto *spinner = new QProgressBar(progressPage);
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator, with no progress value
    // to keep up to date.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(60, 8);
    progressRow->addWidget(spinner);
    auto *analyzing = captionLabel(tr("Analyzing concept..."), progressPage);
    analyzing->setObjectName(QStringLiteral("analyzingLabel"));
    progressRow->addWidget(analyzing);
    progressRow->addStretch(1);

    // Page 1: the add button.
    m_addButton->setObjectName(QStringLiteral("addToContextButton"));
    // Return in the field reaches expandRequested through returnPressed, connected below, rather
    // than through this button.
    m_addButton->setDefault(false);
    m_addButton->setAutoDefault(false);

    // Page 2: candidates, scrolled when there are more than the screen holds.
    m_optionsLayout->setContentsMargins(0, 0, 0, 0);
    m_optionsLayout->setSpacing(6);
    m_optionsScroll->setWidget(m_optionsPage);
    m_optionsScroll->setWidgetResizable(true);
    m_optionsScroll->setFrameShape(QFrame::NoFrame);
    m_optionsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Both background fills are turned off so the popover's own panel shows through the scroll
    // area.
    m_optionsScroll->viewport()->setAutoFillBackground(false);
    m_optionsPage->setAutoFillBackground(false);

    m_actions->addWidget(progressPage);
    m_actions->addWidget(m_addButton);
    m_actions->addWidget(m_optionsScroll);
    // The indices follow the order of the addWidget calls: 0 progress, 1 add button, 2 candidates.
    // actionPage reports them and setExpanding chooses among them. The popover starts on the add
    // button.
    m_actions->setCurrentIndex(1);

    auto *divider = new Hairline(0, 1, this);

    m_attachButton->setObjectName(QStringLiteral("attachReferenceButton"));
    m_customButton->setObjectName(QStringLiteral("addCustomContextButton"));
    for (QPushButton *button : {m_attachButton, m_customButton})
        button->setAutoDefault(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    layout->addWidget(heading);
    layout->addWidget(m_field);
    layout->addWidget(m_actions);
    layout->addWidget(divider);
    layout->addWidget(m_attachButton);
    layout->addWidget(m_customButton);

    // Return and the add button emit the same signal. The owner reads the concept through
    // conceptText when it handles it.
    connect(m_field, &QLineEdit::returnPressed, this, &AddContextPopover::expandRequested);
    connect(m_field, &QLineEdit::textChanged, this, &AddContextPopover::updateAddButton);
    connect(m_addButton, &QPushButton::clicked, this, &AddContextPopover::expandRequested);
    connect(m_attachButton, &QPushButton::clicked, this, &AddContextPopover::attachRequested);
    connect(m_customButton, &QPushButton::clicked, this, &AddContextPopover::customRequested);
    // updateAddButton runs once here because textChanged has not fired yet, so an empty field
    // starts with the add button disabled.
    applyColours();
    updateAddButton();
}

QString AddContextPopover::conceptText() const
{
    return m_field->text();
}

// The texts are compared first, so setting a text equal to the current one leaves the field
// untouched instead of going through setText.
void AddContextPopover::setConceptText(const QString &text)
{
    if (m_field->text() != text)
        m_field->setText(text);
}

// Page 0 is shown while expanding, with the field disabled so the concept cannot change under the
// request. Afterwards page 2 is shown if candidates are set, otherwise page 1. For example,
// setExpanding(false) after setOptions with two cards shows page 2.
void AddContextPopover::setExpanding(bool expanding)
{
    m_expanding = expanding;
    m_field->setEnabled(!expanding);
    m_actions->setCurrentIndex(expanding ? 0 : (m_hasOptions ? 2 : 1));
}

// The old candidate buttons are deleted first. Every item left in the layout, including the
// question label, is then taken out, and its widget is deleted along with the item. An empty list
// leaves the page empty, sets m_hasOptions to false and brings the add button back.
void AddContextPopover::setOptions(const QList<ConceptCard> &options)
{
    qDeleteAll(m_optionButtons);
    m_optionButtons.clear();
    while (QLayoutItem *item = m_optionsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_hasOptions = !options.isEmpty();
    if (m_hasOptions) {
        auto *question = captionLabel(tr("Multiple interpretations found. Which one did you mean?"), m_optionsPage);
        QFont font = question->font();
        font.setWeight(QFont::DemiBold);
        question->setFont(font);
        question->setWordWrap(true);
        // The placeholder-text role gives the question the palette's muted colour, which follows
        // palette changes without applyColours.
        question->setForegroundRole(QPalette::PlaceholderText);
        m_optionsLayout->addWidget(question);
        for (const ConceptCard &card : options) {
            // Title over an italic subtitle; the content stays hidden.
            auto *button = new QPushButton(m_optionsPage);
            button->setObjectName(QStringLiteral("conceptOption"));
            button->setFlat(true);
            button->setCursor(Qt::PointingHandCursor);
            // The button has no text of its own, only child labels, so its accessible name is set
            // from the title.
            button->setAccessibleName(card.title);
            auto *labels = new QVBoxLayout(button);
            labels->setContentsMargins(8, 8, 8, 8);
            labels->setSpacing(2);
            auto *title = new QLabel(card.title, button);
            title->setTextFormat(Qt::PlainText);
            QFont titleFont = title->font();
            titleFont.setPixelSize(12);
            titleFont.setWeight(QFont::Medium);
            title->setFont(titleFont);
            auto *subtitle = captionLabel(card.subtitle, button);
            QFont subtitleFont = subtitle->font();
            subtitleFont.setItalic(true);
            subtitle->setFont(subtitleFont);
            subtitle->setForegroundRole(QPalette::PlaceholderText);
            // The labels ignore the mouse so that a click on either of them reaches the button
            // underneath.
            for (QLabel *label : {title, subtitle})
                label->setAttribute(Qt::WA_TransparentForMouseEvents);
            labels->addWidget(title);
            labels->addWidget(subtitle);
            // Long titles and subtitles wrap, and the button is as tall as they are: every
            // interpretation is read whole.
            title->setWordWrap(true);
            subtitle->setWordWrap(true);
            // The wrap width is the popover's width minus its two 14 px margins, minus the
            // button's two 8 px label margins, minus a scroll bar's width because the list may
            // scroll. With a 15 px scroll bar: 280 - 28 - 16 - 15 = 221.
            const int textWidth = width() - 2 * 14 - 2 * 8 - style()->pixelMetric(QStyle::PM_ScrollBarExtent);
            // The extra 18 px are the two 8 px margins plus the 2 px spacing between the labels.
            button->setMinimumHeight(title->heightForWidth(textWidth) + subtitle->heightForWidth(textWidth) + 18);
            // The card is captured by value, so the signal carries it even after the list passed
            // in is gone.
            connect(button, &QPushButton::clicked, this, [this, card] { emit optionChosen(card); });
            m_optionsLayout->addWidget(button);
            m_optionButtons.append(button);
        }
    }
    // applyColours now reaches the new buttons, the page is chosen again for the current expanding
    // state, and the popover is resized to fit the new list.
    applyColours();
    setExpanding(m_expanding);
    fitToContents();
}

void AddContextPopover::fitToContents()
{
    // adjustSize() holds a window to two thirds of the screen, which squeezed a long list of
    // candidates until they were drawn over one another: the list scrolls instead, within half
    // the screen, and the popover takes the height its contents need.
    const QScreen *screen = this->screen();
    // When there is no screen, a height of 768 px stands in for the available height.
    const int available = screen ? screen->availableGeometry().height() : 768;
    // The question above the candidates wraps: its height follows from the list's width.
    const int listWidth = width() - 2 * 14;
    // With wrapping labels the layout reports height-for-width, and the height is measured at the
    // list's real width. Otherwise the page's size hint is used.
    const int listHeight = m_optionsLayout->hasHeightForWidth() ? m_optionsLayout->totalHeightForWidth(listWidth)
                                                                : m_optionsPage->sizeHint().height();
    // The list is capped at half the screen but never below 160 px. For example, with 900 px
    // available the cap is max(160, 450) = 450, so a 600 px list scrolls within 450 px. Without
    // candidates the scroll area takes no height.
    m_optionsScroll->setFixedHeight(m_hasOptions ? std::min(listHeight, std::max(160, available / 2)) : 0);
    // The stack would pass its new height up only from the event loop.
    m_actions->updateGeometry();
    // The layout is activated at once so that sizeHint below already includes the new stack
    // height.
    layout()->activate();
    // The window never grows taller than the available screen height.
    resize(width(), std::min(sizeHint().height(), available));
}

int AddContextPopover::actionPage() const
{
    return m_actions->currentIndex();
}

void AddContextPopover::popUp(QWidget *anchor)
{
    fitToContents();
    // The anchor's bottom-right corner, 4 px lower, in global coordinates. The popover's top-right
    // corner goes there.
    const QPoint bottomRight = anchor->mapToGlobal(QPoint(anchor->width(), anchor->height() + 4));
    QPoint topLeft(bottomRight.x() - width(), bottomRight.y());
    if (const QScreen *screen = anchor->screen()) {
        const QRect available = screen->availableGeometry();
        // x is kept on screen. The std::max keeps the upper bound no lower than the lower bound
        // when the popover is wider than the screen, as std::clamp requires. For example, on a
        // 1920 px screen at 0, x stays within 0 to 1639 for a 280 px popover.
        topLeft.setX(std::clamp(topLeft.x(), available.left(), std::max(available.left(), available.right() - width())));
        // y is only ever pulled up, just far enough for the bottom edge to stay on screen, and
        // never above the screen's top.
        topLeft.setY(std::min(topLeft.y(), std::max(available.top(), available.bottom() - height())));
    }
    move(topLeft);
    show();
    // The field takes focus so that typing goes straight into it.
    m_field->setFocus();
}

void AddContextPopover::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    // The style sheets and icons hold colours computed from the old palette, so they are built
    // again whenever the palette changes.
    if (event->type() == QEvent::PaletteChange)
        applyColours();
}

void AddContextPopover::updateAddButton()
{
    // The text is trimmed, so whitespace alone keeps the add button disabled.
    m_addButton->setEnabled(!m_field->text().trimmed().isEmpty());
}

void AddContextPopover::applyColours()
{
    const QColor accent = Color::accentGold();
    const QColor control = palette().color(QPalette::Base);
    // The heading is found by its object name and is not kept as a member.
    if (QLabel *heading = findChild<QLabel *>(QStringLiteral("popoverHeading"))) {
        QPalette p = heading->palette();
        p.setColor(QPalette::WindowText, accent);
        heading->setPalette(p);
    }
    m_addButton->setStyleSheet(Color::prominentButtonStyle(palette(), 10));
    // Each candidate is filled with the palette's base colour and turns 6% darker when hovered.
    // The selector is limited to the conceptOption object name so the child labels stay
    // unaffected.
    for (QPushButton *button : m_optionButtons)
        button->setStyleSheet(QStringLiteral("QPushButton#conceptOption { background: %1; border-radius: 6px; text-align: left; }"
                                             "QPushButton#conceptOption:hover { background: %2; }")
                                  .arg(control.name(), control.darker(106).name()));
    // The icons are drawn again in the current button-text colour at 16 px, so they follow light
    // and dark palettes.
    m_attachButton->setIcon(SymbolIcon::icon(QStringLiteral("doc.badge.plus"), palette().color(QPalette::ButtonText), 16));
    m_customButton->setIcon(SymbolIcon::icon(QStringLiteral("plus.rectangle.on.rectangle"),
                                             palette().color(QPalette::ButtonText), 16));
}
