/*
 * A fixed-width, window-modal dialog for writing or editing one context card, with a heading, a
 * title, a subtitle and a description field. present() fills the fields from an item and opens the
 * dialog without blocking. The Save and Remove buttons only emit signals; the owner reads the
 * texts through the accessors and closes the dialog itself. Save stays disabled while the title is
 * blank, and the colours are applied again whenever the palette changes.
 */
#include "ContextCardSheet.h"

#include "WidgetKit/Color.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Stacks a small caption above a field in a margin-free box; adding the field to the box's layout
// reparents it into the box.
QWidget *group(const QString &caption, QWidget *field, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *label = new QLabel(caption, box);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(label);
    layout->addWidget(field);
    return box;
}
} // namespace

ContextCardSheet::ContextCardSheet(QWidget *parent)
    : QDialog(parent)
    , m_heading(new QLabel(this))
    , m_title(new QLineEdit(this))
    , m_subtitle(new QLineEdit(this))
    , m_content(new QPlainTextEdit(this))
    , m_remove(new QPushButton(tr("Remove"), this))
    , m_save(new QPushButton(tr("Save"), this))
{
    setObjectName(QStringLiteral("contextCardSheet"));
    // Window-modal blocks input to the parent window only, not to the whole application.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(480);

    QFont headingFont = m_heading->font();
    headingFont.setPixelSize(14);
    headingFont.setBold(true);
    m_heading->setFont(headingFont);

    m_title->setObjectName(QStringLiteral("cardTitleField"));
    m_title->setPlaceholderText(tr("e.g. Hamlet"));
    m_subtitle->setObjectName(QStringLiteral("cardSubtitleField"));
    m_subtitle->setPlaceholderText(tr("e.g. Play by Morvecott"));
    m_content->setObjectName(QStringLiteral("cardContentField"));
    m_content->setFixedHeight(180);
    // Tab moves focus to the next control instead of inserting a tab character into the
    // description.
    m_content->setTabChangesFocus(true);
    m_remove->setObjectName(QStringLiteral("removeCardButton"));
    m_save->setObjectName(QStringLiteral("saveCardButton"));
    // Enter in either line edit presses Save; in the description, Enter still inserts a newline.
    m_save->setDefault(true);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    buttons->addWidget(m_save);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    layout->addWidget(m_heading);
    layout->addWidget(group(tr("Title"), m_title, this));
    layout->addWidget(group(tr("Subtitle"), m_subtitle, this));
    layout->addWidget(group(tr("Description"), m_content, this));
    layout->addLayout(buttons);

    // Save is enabled only while the title has visible text, so it is re-checked on every edit.
    connect(m_title, &QLineEdit::textChanged, this, &ContextCardSheet::updateSave);
    // Neither button closes the dialog; the receiver decides whether to accept it, for instance
    // when the entered card is refused.
    connect(m_save, &QPushButton::clicked, this, &ContextCardSheet::saveRequested);
    connect(m_remove, &QPushButton::clicked, this, &ContextCardSheet::removeRequested);
    applyColours();
}

void ContextCardSheet::present(const ContextItem &item)
{
    // Kept from the item itself, so an attached card whose name is empty also opens as a new card.
    m_isNew = item.name.isEmpty();
    m_heading->setText(m_isNew ? tr("Add Custom Session Context") : tr("Edit Session Context"));
    setWindowTitle(m_heading->text());
    m_title->setText(item.name);
    // An item without a subtitle leaves the field empty.
    m_subtitle->setText(item.subtitle.value_or(QString()));
    m_content->setPlainText(item.content);
    m_remove->setVisible(!m_isNew);
    // Called explicitly, because setText does not emit textChanged when the title is unchanged,
    // which would leave Save in the state of the previous card.
    updateSave();
    // open() returns at once; the result arrives through the buttons' signals or the dialog's
    // rejected signal.
    open();
    // Focus is set after open() so that it lands on the field of a dialog that is already shown.
    m_title->setFocus();
}

QString ContextCardSheet::titleText() const
{
    return m_title->text();
}

QString ContextCardSheet::subtitleText() const
{
    return m_subtitle->text();
}

QString ContextCardSheet::contentText() const
{
    return m_content->toPlainText();
}

QString ContextCardSheet::heading() const
{
    return m_heading->text();
}

void ContextCardSheet::changeEvent(QEvent *event)
{
    // The base handler runs first so the new palette is in place before the colours are derived
    // from it.
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColours();
}

void ContextCardSheet::updateSave()
{
    // Whitespace counts as empty: a title of "   " trims to "" and keeps Save disabled.
    m_save->setEnabled(!m_title->text().trimmed().isEmpty());
}

void ContextCardSheet::applyColours()
{
    const QColor accent = Color::accentGold();
    QPalette headingPalette = m_heading->palette();
    headingPalette.setColor(QPalette::WindowText, accent);
    m_heading->setPalette(headingPalette);
    // The Save style is derived from the current palette, which is why palette changes call this
    // again.
    m_save->setStyleSheet(Color::prominentButtonStyle(palette()));
    m_remove->setStyleSheet(QStringLiteral("QPushButton { color: #d93025; padding: 5px 14px; }"));
    QColor border = Color::secondary(palette());
    // The border is the secondary colour at 20 percent opacity, written into the style sheet as an
    // rgba() value.
    border.setAlphaF(0.2);
    m_content->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid rgba(%1,%2,%3,%4); border-radius: 4px; }")
                                 .arg(border.red()).arg(border.green()).arg(border.blue()).arg(border.alphaF()));
}
