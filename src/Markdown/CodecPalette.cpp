/*
 * Builds the colour roles that the Markdown style pass paints with. light and dark are fixed sets.
 * fromPalette starts from one of them and takes the text, label, link and background roles from a
 * widget palette, while orange and marker keep the fixed values. current uses the application
 * palette when a GUI application is running, and the light set otherwise, for example in a process
 * that only has a core application.
 */
#include "CodecPalette.h"

#include <QGuiApplication>

namespace {
// Replaces the alpha rather than scaling it, so a text colour that is already translucent still
// ends up at exactly the given alpha.
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}
QColor markerColor()
{
    return QColor::fromRgbF(0.76f, 0.60f, 0.28f, 1.0f);
}
} // namespace

CodecPalette CodecPalette::light()
{
    CodecPalette p;
    p.text = QColor(0, 0, 0, 217);
    p.secondaryLabel = QColor(0, 0, 0, 128);
    p.quaternaryLabel = QColor(0, 0, 0, 26);
    p.orange = QColor(255, 149, 0);
    p.link = QColor(0, 104, 218);
    p.controlBackground = QColor(255, 255, 255);
    p.marker = markerColor();
    return p;
}

CodecPalette CodecPalette::dark()
{
    CodecPalette p;
    p.text = QColor(255, 255, 255, 217);
    p.secondaryLabel = QColor(255, 255, 255, 140);
    p.quaternaryLabel = QColor(255, 255, 255, 26);
    p.orange = QColor(255, 159, 10);
    p.link = QColor(65, 156, 255);
    p.controlBackground = QColor(30, 30, 30);
    p.marker = markerColor();
    return p;
}

CodecPalette CodecPalette::fromPalette(const QPalette &palette)
{
    // lightness runs from 0 to 255. A window such as (30, 30, 30) falls below 128 and is treated
    // as dark, so its secondary labels get alpha 0.55 rather than 0.5.
    const bool isDark = palette.color(QPalette::Window).lightness() < 128;
    CodecPalette p = isDark ? dark() : light();
    const QColor text = palette.color(QPalette::Text);
    p.text = text;
    p.secondaryLabel = withAlpha(text, isDark ? 0.55 : 0.5);
    p.quaternaryLabel = withAlpha(text, 0.1);
    p.link = palette.color(QPalette::Link);
    p.controlBackground = palette.color(QPalette::Base);
    return p;
}

CodecPalette CodecPalette::current()
{
    // qobject_cast is null when there is no application instance or only a core one. Reading
    // QGuiApplication::palette is skipped in that case.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return fromPalette(QGuiApplication::palette());
    return light();
}
