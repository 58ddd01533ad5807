#pragma once

#include "Documents/DocumentType.h"

#include <QList>
#include <QString>

#include <optional>

// How the editor area shows a document; stored by its raw value under "editorViewModeV2".
enum class ViewMode { editor, rawMarkdown, split, plainText };

namespace ViewModes {
inline const QString SettingsKey = QStringLiteral("editorViewModeV2");

QString rawValue(ViewMode mode);
std::optional<ViewMode> fromRawValue(const QString &raw);
QList<ViewMode> allCases();

// Markdown offers editor, raw and split; anything else (or an unknown kind) plain text alone.
QList<ViewMode> offered(std::optional<DocumentType> type);
// The stored mode when offered, else the first offered one.
ViewMode effective(ViewMode stored, const QList<ViewMode> &offered);

// The stored mode; missing or unknown reads as editor.
ViewMode stored();
void store(ViewMode mode);

QString label(ViewMode mode);
QString symbol(ViewMode mode);
QString toolTip(ViewMode mode);
// The suffix of an editor's identity; split has two editors (left raw, right formatted).
QString identitySuffix(ViewMode mode, bool rightSide = false);
} // namespace ViewModes

// The editor font size, stored under "editorFontSize".
namespace EditorFontSize {
inline const QString SettingsKey = QStringLiteral("editorFontSize");
constexpr double defaultSize = 17;
constexpr double minimum = 10;
constexpr double maximum = 40;

// A stored value that is not a finite number above 0 reads as the default; others are kept,
// also outside the bounds.
double stored();
void store(double size);
// One step up or down, only from inside the bounds; the result is not rounded.
double increased(double size);
double decreased(double size);
// The label of the size: the whole points, then "pt".
QString label(double size);
} // namespace EditorFontSize
