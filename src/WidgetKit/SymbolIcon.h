#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// Symbol images from the application's resources (":/symbols/<name>"), drawn in one colour.
namespace SymbolIcon {
bool exists(const QString &name);
// A square pixmap of the symbol, side in logical pixels, tinted with the colour.
QPixmap pixmap(const QString &name, const QColor &color, int side, qreal devicePixelRatio = 1.0);
QIcon icon(const QString &name, const QColor &color, int side);
} // namespace SymbolIcon
