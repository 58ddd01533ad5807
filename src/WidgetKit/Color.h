#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

// The window's own colours. The two surface colours follow the light or dark appearance,
// which is read from the palette they are drawn with.
namespace Color {
// Dark when the palette's window colour is darker than its text.
bool isDark(const QPalette &appearance);

QColor editorBackground(const QPalette &appearance);
QColor chromeBackground(const QPalette &appearance);
QColor accentGold();
QColor selectedSegmentFill();

// The platform's secondary text colour: the window text at half strength.
QColor secondary(const QPalette &appearance);

// The style sheet of a prominent push button filled with the accent gold.
QString prominentButtonStyle(const QPalette &appearance, int horizontalPadding = 16);
} // namespace Color
