/*
 * Draws a faint full ring with a 100-degree arc over it. A timer turns the arc 30 degrees every 50
 * ms and runs only while the widget is shown, so one full turn takes 12 ticks, or 600 ms.
 */
#include "BusyIndicator.h"

#include "Color.h"

#include <QPainter>

BusyIndicator::BusyIndicator(int side, QWidget *parent)
    : QWidget(parent)
    , m_side(side)
{
    setFixedSize(side, side);
    m_timer.setInterval(50);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QColor track = Color::secondary(palette());
    track.setAlphaF(0.2f);
    painter.setPen(QPen(track, 2));
    painter.drawEllipse(box);
    painter.setPen(QPen(Color::secondary(palette()), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt angles are in sixteenths of a degree and count counter-clockwise, so negating m_angle
    // makes the arc turn clockwise.
    painter.drawArc(box, -m_angle * 16, 100 * 16);
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}
