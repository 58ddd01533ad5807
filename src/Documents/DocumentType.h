#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// The kind of an editable file. A file that is not edited has no DocumentType (nullopt).
enum class DocumentType { markdown, plainText };

namespace DocumentTypes {
QString rawValue(DocumentType type); // "markdown" / "plainText"
std::optional<DocumentType> fromRawValue(const QString &raw);

// By extension ("md", "markdown"), then the MIME database by extension, then the first
// 8192 bytes. Only regular files are opened.
std::optional<DocumentType> detect(const QUrl &url);
bool looksLikeText(const QUrl &url);
} // namespace DocumentTypes
