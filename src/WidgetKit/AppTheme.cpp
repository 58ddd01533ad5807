/*
 * Maps the three themes to and from the strings kept in the settings, reads the stored choice, and
 * installs a palette for it on the whole application. rawValue alone spells the strings, and
 * fromRawValue finds a theme by comparing against rawValue over allCases, so both must list every
 * theme. Light and dark get hand-built palettes with greyed disabled text, while system clears the
 * application palette back to the platform's.
 */
#include "AppTheme.h"

#include "Foundation/Settings.h"

#include <QApplication>

namespace AppThemes {

QString rawValue(AppTheme theme)
{
    switch (theme) {
    case AppTheme::light:
        return QStringLiteral("Light");
    case AppTheme::dark:
        return QStringLiteral("Dark");
    // System breaks out of the switch to the shared return below. A value outside the enum reaches
    // that same return and also gives "System".
    case AppTheme::system:
        break;
    }
    return QStringLiteral("System");
}

std::optional<AppTheme> fromRawValue(const QString &raw)
{
    // The comparison is exact: "dark" or " Dark" match no theme and give nullopt.
    for (AppTheme theme : allCases()) {
        if (raw == rawValue(theme))
            return theme;
    }
    return std::nullopt;
}

QList<AppTheme> allCases()
{
    return {AppTheme::system, AppTheme::light, AppTheme::dark};
}

AppTheme stored()
{
    // Whatever string the setting holds, anything other than the three raw values falls back to
    // system.
    return fromRawValue(Settings::shared().string(SettingsKey)).value_or(AppTheme::system);
}

QPalette lightPalette()
{
    QPalette p;
    const QColor window(0xEC, 0xEC, 0xEC);
    const QColor text(0x1D, 0x1D, 0x1F);
    const QColor disabledText(0x9A, 0x9A, 0x9A);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(0xF5, 0xF5, 0xF5));
    p.setColor(QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xF0));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x8A, 0x8A, 0x8E));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0xF4, 0xF4, 0xF4));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Midlight, QColor(0xE3, 0xE3, 0xE3));
    p.setColor(QPalette::Mid, QColor(0xB8, 0xB8, 0xB8));
    p.setColor(QPalette::Dark, QColor(0x9F, 0x9F, 0x9F));
    p.setColor(QPalette::Shadow, QColor(0x76, 0x76, 0x76));
    p.setColor(QPalette::Highlight, QColor(0x30, 0x7F, 0xE0));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x1A, 0x5F, 0xB4));
    p.setColor(QPalette::LinkVisited, QColor(0x6B, 0x3F, 0xA0));
    // A setColor call without a colour group sets every group, so the Disabled overrides must come
    // after those calls. If they came first, they would be overwritten. Only these three text
    // roles differ when disabled.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    return p;
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x2A, 0x2A, 0x2D);
    const QColor text(0xE8, 0xE8, 0xEA);
    const QColor disabledText(0x78, 0x78, 0x7C);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x22));
    p.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x2A));
    p.setColor(QPalette::ToolTipBase, QColor(0x3A, 0x3A, 0x3E));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x8E, 0x8E, 0x93));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x36, 0x36, 0x3A));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(0xFF, 0x6B, 0x6B));
    p.setColor(QPalette::Light, QColor(0x4A, 0x4A, 0x4E));
    p.setColor(QPalette::Midlight, QColor(0x3E, 0x3E, 0x42));
    p.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x34));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1B));
    p.setColor(QPalette::Shadow, QColor(0x0C, 0x0C, 0x0E));
    p.setColor(QPalette::Highlight, QColor(0x2F, 0x6F, 0xC8));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x6C, 0xA8, 0xF0));
    p.setColor(QPalette::LinkVisited, QColor(0xB0, 0x8C, 0xE8));
    // The same ordering as the light palette: the Disabled text colours are set last so the
    // all-group calls above do not replace them.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    return p;
}

void apply(AppTheme theme)
{
    // The new palette replaces the application's palette as a whole, not role by role.
    switch (theme) {
    case AppTheme::light:
        QApplication::setPalette(lightPalette());
        break;
    case AppTheme::dark:
        QApplication::setPalette(darkPalette());
        break;
    case AppTheme::system:
        // A palette with no roles set resolves entirely to the platform's own palette.
        QApplication::setPalette(QPalette());
        break;
    }
}

} // namespace AppThemes
