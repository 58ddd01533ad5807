/*
 * Loads named SVG symbols from the resource tree, renders each at a device-pixel size and
 * recolours it, caching every result by name, colour, side and ratio. Every lookup goes through
 * resourcePath, which registers the resources once, and icon builds on pixmap at ratios 1 and 2.
 */
#include "SymbolIcon.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

// Outside any namespace, as the resource initialiser requires. Referencing it keeps the
// resources of the static library in the final binary.
static void initSymbolResources()
{
    Q_INIT_RESOURCE(symbols);
}

namespace SymbolIcon {

namespace {
QString resourcePath(const QString &name)
{
    // The lambda runs only on the first call, so the resources are registered before any path is
    // used.
    static const bool initialised = [] {
        initSymbolResources();
        return true;
    }();
    Q_UNUSED(initialised);
    return QStringLiteral(":/symbols/") + name;
}
} // namespace

bool exists(const QString &name)
{
    return QFile::exists(resourcePath(name));
}

QPixmap pixmap(const QString &name, const QColor &color, int side, qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(name, color.name(QColor::HexArgb)).arg(side).arg(devicePixelRatio);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;

    // A side of 13 at ratio 2 gives a 26-pixel bitmap; qMax keeps it at least 1 pixel for a zero
    // side or ratio.
    const int device = qMax(1, qRound(side * devicePixelRatio));
    QPixmap image(device, device);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(resourcePath(name));
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, device, device));
        // Keep the symbol's shape, take the colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    // With the ratio set, the 26-pixel bitmap draws as 13 logical pixels.
    image.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, image);
    return image;
}

QIcon icon(const QString &name, const QColor &color, int side)
{
    QIcon result;
    result.addPixmap(pixmap(name, color, side, 1.0));
    result.addPixmap(pixmap(name, color, side, 2.0));
    return result;
}

} // namespace SymbolIcon
