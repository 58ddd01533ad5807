#pragma once

#include <QByteArrayView>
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

// The text after the last dot of a file name; none for ".profile" or "name.".
QString fileNameExtension(const QString &fileName);
// The first two steps of detect, without I/O: the kind that a file-name extension (without its
// dot, any case) settles, or nullopt when only the content can tell.
std::optional<DocumentType> typeForExtension(const QString &extension);
// The content rule of looksLikeText on bytes already read from the start of a file (at most
// the first 8192 of them count).
bool looksLikeText(QByteArrayView head);
} // namespace DocumentTypes
