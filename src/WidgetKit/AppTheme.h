#pragma once

#include <QList>
#include <QPalette>
#include <QString>

#include <optional>

// The colour theme, stored by its raw value under "appTheme".
enum class AppTheme { system, light, dark };

namespace AppThemes {
inline const QString SettingsKey = QStringLiteral("appTheme");

QString rawValue(AppTheme theme); // "System", "Light", "Dark"
// Exactly the three raw values, case-sensitive and untrimmed; anything else gives nullopt.
std::optional<AppTheme> fromRawValue(const QString &raw);
QList<AppTheme> allCases();
inline QString id(AppTheme theme) { return rawValue(theme); }

// The stored theme; a missing or unknown value reads as system.
AppTheme stored();

QPalette lightPalette();
QPalette darkPalette();
// The application palette for a theme; system gives back the platform's own palette.
void apply(AppTheme theme);
} // namespace AppThemes
