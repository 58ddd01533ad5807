/*
 * Supplies the window's fixed colours. The two surface colours each pick their light or dark
 * member by comparing the palette's window and text lightness; the gold accent and the segment
 * fill are constants. The prominent-button style sheet is built from the gold, with hover and
 * pressed shades derived from it.
 */
#include "Color.h"

namespace Color {

namespace {
struct Appearance {
    QColor light;
    QColor dark;
    // Each surface pair is a function-local static, built once on first use.
    QColor resolve(const QPalette &appearance) const { return isDark(appearance) ? dark : light; }
};

const Appearance &editorBackgroundPair()
{
    static const Appearance pair{QColor(Qt::white), QColor::fromRgbF(0.12f, 0.12f, 0.14f)};
    return pair;
}

const Appearance &chromeBackgroundPair()
{
    static const Appearance pair{QColor::fromRgbF(0.94f, 0.93f, 0.89f), QColor::fromRgbF(0.08f, 0.08f, 0.10f)};
    return pair;
}
} // namespace

bool isDark(const QPalette &appearance)
{
    // The test is relative, not a threshold. Example: window lightness 42 against text lightness
    // 232 counts as dark. Equal lightness counts as light.
    return appearance.color(QPalette::Window).lightness() < appearance.color(QPalette::WindowText).lightness();
}

QColor editorBackground(const QPalette &appearance)
{
    return editorBackgroundPair().resolve(appearance);
}

QColor chromeBackground(const QPalette &appearance)
{
    return chromeBackgroundPair().resolve(appearance);
}

QColor accentGold()
{
    static const QColor color = QColor::fromRgbF(0.76f, 0.60f, 0.28f);
    return color;
}

QColor selectedSegmentFill()
{
    static const QColor color = QColor::fromRgbF(0.027f, 0.067f, 0.137f);
    return color;
}

QColor secondary(const QPalette &appearance)
{
    QColor color = appearance.color(QPalette::WindowText);
    // The palette's own alpha is overwritten, so the result is always 0.55 opaque.
    color.setAlphaF(0.55f);
    return color;
}

QString prominentButtonStyle(const QPalette &appearance, int horizontalPadding)
{
    const QColor gold = accentGold();
    // The hover shade is lighter(110), 10% lighter than the gold; the pressed shade is
    // darker(115). A disabled button takes the secondary colour as fill and the palette's base
    // colour as text.
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                          " padding: 6px %2px; font-weight: 600; }"
                          "QPushButton:hover { background: %3; }"
                          "QPushButton:pressed { background: %4; }"
                          "QPushButton:disabled { background: %5; color: %6; }")
        .arg(gold.name())
        .arg(horizontalPadding)
        .arg(gold.lighter(110).name(), gold.darker(115).name(), secondary(appearance).name(),
             appearance.color(QPalette::Base).name());
}

} // namespace Color
