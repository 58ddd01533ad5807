#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <functional>

// The user info of "EditorTextSelectionChanged". Both the text of the selection and its Markdown
// are worked out only when someone asks for them: the formatted editor puts providers under
// "textProvider" and "sourceTextProvider" instead of "text" and "sourceText" Strings, so that
// selecting a large document (Ctrl+A) costs nothing proportional to its length. Read the keys
// through text() and sourceText(); hasText() tells whether there is a selection without asking.
namespace EditorSelection {

inline const QString TextProviderKey = QStringLiteral("textProvider");
inline const QString SourceTextProviderKey = QStringLiteral("sourceTextProvider");

struct SourceTextProvider {
    std::function<QString()> resolve;
};

// User info for a selection with a lazily computed source text.
QVariantMap userInfo(const QString &text, std::function<QString()> sourceText);
// User info for a selection whose text and source text are both computed when asked for (each at
// most once).
QVariantMap lazyUserInfo(std::function<QString()> text, std::function<QString()> sourceText);
// Whether the info describes a selection: a non-empty "text" String or a text provider.
bool hasText(const QVariantMap &info);
// "text" when it is a String, else the text provider's answer, else "" (no selection).
QString text(const QVariantMap &info);
// "sourceText" when it is a String, else the provider's answer, else text(info).
QString sourceText(const QVariantMap &info);

} // namespace EditorSelection

Q_DECLARE_METATYPE(EditorSelection::SourceTextProvider)
