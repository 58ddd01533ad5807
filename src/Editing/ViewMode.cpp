/*
 * Maps view modes to and from their stored raw strings and to display text, and picks the modes a
 * document kind offers. It also reads and writes the view mode and the editor font size in the
 * shared settings. Both readers fall back to a default on a missing or unreadable value, so
 * callers never get an empty result.
 */
#include "ViewMode.h"

#include "Foundation/Settings.h"

#include <QCoreApplication>

#include <cmath>

namespace ViewModes {

QString rawValue(ViewMode mode)
{
    switch (mode) {
    case ViewMode::editor:
        return QStringLiteral("editor");
    case ViewMode::rawMarkdown:
        return QStringLiteral("rawMarkdown");
    case ViewMode::split:
        return QStringLiteral("split");
    case ViewMode::plainText:
        return QStringLiteral("plainText");
    }
    // Reached only for a value outside the enumerators; callers then get an empty string.
    return {};
}

std::optional<ViewMode> fromRawValue(const QString &raw)
{
    // A linear search over the four cases with a case-sensitive compare: "Editor" matches nothing
    // and yields nullopt.
    for (ViewMode mode : allCases()) {
        if (rawValue(mode) == raw)
            return mode;
    }
    return std::nullopt;
}

QList<ViewMode> allCases()
{
    return {ViewMode::editor, ViewMode::rawMarkdown, ViewMode::split, ViewMode::plainText};
}

QList<ViewMode> offered(std::optional<DocumentType> type)
{
    // An empty optional never equals an enumerator, so an unknown kind gets plain text alone.
    if (type == DocumentType::markdown)
        return {ViewMode::editor, ViewMode::rawMarkdown, ViewMode::split};
    return {ViewMode::plainText};
}

ViewMode effective(ViewMode stored, const QList<ViewMode> &offered)
{
    // An empty list keeps the stored mode rather than calling first() on nothing. Example: a
    // stored split with {plainText} offered gives plainText.
    if (offered.contains(stored) || offered.isEmpty())
        return stored;
    return offered.first();
}

ViewMode stored()
{
    // A raw value that names no mode reads as editor; the setting itself is left as it was.
    return fromRawValue(Settings::shared().string(SettingsKey)).value_or(ViewMode::editor);
}

void store(ViewMode mode)
{
    Settings::shared().setValue(SettingsKey, rawValue(mode));
}

QString label(ViewMode mode)
{
    switch (mode) {
    case ViewMode::editor:
        return QCoreApplication::translate("ViewMode", "Editor");
    case ViewMode::rawMarkdown:
        return QCoreApplication::translate("ViewMode", "Markdown");
    case ViewMode::split:
        return QCoreApplication::translate("ViewMode", "Split");
    case ViewMode::plainText:
        return QCoreApplication::translate("ViewMode", "Plain Text");
    }
    return {};
}

QString symbol(ViewMode mode)
{
    switch (mode) {
    case ViewMode::editor:
        return QStringLiteral("doc.richtext");
    case ViewMode::rawMarkdown:
        return QStringLiteral("chevron.left.forwardslash.chevron.right");
    case ViewMode::split:
        return QStringLiteral("rectangle.split.2x1");
    case ViewMode::plainText:
        return QStringLiteral("doc.plaintext");
    }
    return {};
}

QString toolTip(ViewMode mode)
{
    switch (mode) {
    case ViewMode::editor:
        return QCoreApplication::translate("ViewMode", "Edit the document directly without Markdown syntax");
    case ViewMode::rawMarkdown:
        return QCoreApplication::translate("ViewMode", "Edit the Markdown source");
    case ViewMode::split:
        return QCoreApplication::translate("ViewMode", "Show source and formatted editor side by side");
    case ViewMode::plainText:
        return QCoreApplication::translate("ViewMode", "Edit the plain-text document");
    }
    return {};
}

QString identitySuffix(ViewMode mode, bool rightSide)
{
    switch (mode) {
    case ViewMode::editor:
        return QStringLiteral("-editor");
    case ViewMode::rawMarkdown:
        return QStringLiteral("-raw-markdown-editor");
    case ViewMode::plainText:
        return QStringLiteral("-plain-text-editor");
    case ViewMode::split:
        // Split is the only mode with two editors, so only here does rightSide change the suffix.
        return rightSide ? QStringLiteral("-split-formatted-editor") : QStringLiteral("-split-markdown-editor");
    }
    return {};
}

} // namespace ViewModes

namespace EditorFontSize {

double stored()
{
    bool ok = false;
    const double size = Settings::shared().value(SettingsKey).toDouble(&ok);
    // Example: unparseable text, NaN, infinity, 0 or -3 all give defaultSize 17, while 55 comes
    // back as it is, above maximum.
    if (!ok || !std::isfinite(size) || size <= 0)
        return defaultSize;
    return size;
}

void store(double size)
{
    Settings::shared().setValue(SettingsKey, size);
}

double increased(double size)
{
    // Only the starting value is checked: 39.5 becomes 40.5, past maximum, while 40 stays 40.
    return size < maximum ? size + 1 : size;
}

double decreased(double size)
{
    return size > minimum ? size - 1 : size;
}

QString label(double size)
{
    // trunc drops the fraction, so 17.9 shows as "17pt".
    return QString::number(qint64(std::trunc(size))) + QStringLiteral("pt");
}

} // namespace EditorFontSize
