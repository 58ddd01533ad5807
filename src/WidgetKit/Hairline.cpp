/*
 * Fills its whole rectangle with the palette's window text at 0.18 alpha. A size of zero or less
 * leaves that dimension to the layout.
 */
#include "Hairline.h"

#include <QPainter>

Hairline::Hairline(int width, int height, QWidget *parent)
    : QWidget(parent)
{
    if (width > 0)
        setFixedWidth(width);
    if (height > 0)
        setFixedHeight(height);
}

void Hairline::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.18f);
    painter.fillRect(rect(), line);
}
