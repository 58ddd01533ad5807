/*
 * Builds an inline notice as a vertical stack: a small medium-weight title, an optional wrapped
 * description and an optional caller-supplied view, held between two equal stretches. Both labels
 * take their tint from the secondary colour, so they follow the palette. title() and description()
 * read the texts back from the labels.
 */
#include "Alert.h"

#include "Color.h"
#include "TintedLabel.h"

#include <QVBoxLayout>

Alert::Alert(const QString &title, const std::optional<QString> &description, QWidget *content, QWidget *parent)
    : QWidget(parent)
    , m_title(new TintedLabel(title, this))
    , m_content(content)
{
    m_title->setObjectName(QStringLiteral("alertTitle"));
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(11);
    titleFont.setWeight(QFont::Medium);
    m_title->setFont(titleFont);
    m_title->setTint(&Color::secondary);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(6);
    // Title, description and content stay together, centred in the room the alert is given:
    // spread over a sidebar's height, a button stood at its foot, far from its title.
    layout->addStretch(1);
    // Only the title and content are pinned left; the wrapped description spans the full width
    // instead.
    layout->addWidget(m_title, 0, Qt::AlignLeft);
    if (description) {
        m_description = new TintedLabel(*description, this);
        m_description->setObjectName(QStringLiteral("alertDescription"));
        m_description->setWordWrap(true);
        m_description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        QFont font = m_description->font();
        font.setPixelSize(10);
        m_description->setFont(font);
        // The description's alpha is 0.8 of the secondary alpha. With the secondary alpha at 0.55,
        // that gives 0.44.
        m_description->setTint([](const QPalette &p) {
            QColor c = Color::secondary(p);
            c.setAlphaF(c.alphaF() * 0.8f);
            return c;
        });
        layout->addWidget(m_description);
    }
    if (m_content)
        layout->addWidget(m_content, 0, Qt::AlignLeft);
    layout->addStretch(1);
}

QString Alert::title() const
{
    return m_title->text();
}

std::optional<QString> Alert::description() const
{
    // The description label is created only when a description was passed to the constructor. Its
    // absence therefore reads as nullopt, not as an empty string.
    if (!m_description)
        return std::nullopt;
    return m_description->text();
}
