/*
 * Recomputes the label's text colour from its parent's palette through the stored Tint whenever
 * the tint, the palette or the parent changes.
 */
#include "TintedLabel.h"

#include <QApplication>
#include <QEvent>

TintedLabel::TintedLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
}

void TintedLabel::setTint(Tint tint)
{
    m_tint = std::move(tint);
    applyTint();
}

void TintedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
        applyTint();
}

void TintedLabel::applyTint()
{
    if (!m_tint || m_applying)
        return;
    const QPalette surrounding = parentWidget() ? parentWidget()->palette() : QApplication::palette(this);
    const QColor color = m_tint(surrounding);
    // Nothing to do when the colour already matches and the label already holds its own palette.
    if (palette().color(QPalette::WindowText) == color && testAttribute(Qt::WA_SetPalette))
        return;
    // setPalette sends a PaletteChange back into changeEvent; the flag stops that from re-entering
    // here.
    m_applying = true;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    setPalette(p);
    m_applying = false;
}
