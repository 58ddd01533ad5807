#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <functional>

// The user info of "EditorTextSelectionChanged". "text" is always a String. The Markdown of the
// selection is worked out only when someone asks for it: the formatted editor puts a provider
// under "sourceTextProvider" instead of a "sourceText" String, so that selecting a large
// document costs no serialisation per selection change. Read both keys through sourceText().
namespace EditorSelection {

inline const QString SourceTextProviderKey = QStringLiteral("sourceTextProvider");

struct SourceTextProvider {
    std::function<QString()> resolve;
};

// User info for a selection with a lazily computed source text.
QVariantMap userInfo(const QString &text, std::function<QString()> sourceText);
// "text" when it is a String, else "" (no selection).
QString text(const QVariantMap &info);
// "sourceText" when it is a String, else the provider's answer, else text(info).
QString sourceText(const QVariantMap &info);

} // namespace EditorSelection

Q_DECLARE_METATYPE(EditorSelection::SourceTextProvider)
