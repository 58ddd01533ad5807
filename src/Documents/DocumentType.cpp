/*
 * Decides whether a file is edited as Markdown, as plain text or not at all. detect first asks
 * typeForExtension about the path's extension. Only when that settles nothing does it read the
 * start of a local file, which counts as text if those bytes hold no zero byte and decode as
 * UTF-8. MIME database answers for other extensions are cached in one table shared by all threads.
 * rawValue and fromRawValue convert the kind to and from its stored name.
 */
#include "DocumentType.h"

#include "Foundation/RegularFile.h"

#include <QHash>
#include <QMimeDatabase>
#include <QReadWriteLock>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>

namespace DocumentTypes {

QString rawValue(DocumentType type)
{
    switch (type) {
    case DocumentType::markdown:
        return QStringLiteral("markdown");
    case DocumentType::plainText:
        return QStringLiteral("plainText");
    }
    // Reached only for a value outside the enum, such as one cast from an integer, and gives an
    // empty string.
    return {};
}

std::optional<DocumentType> fromRawValue(const QString &raw)
{
    if (raw == QLatin1String("markdown"))
        return DocumentType::markdown;
    if (raw == QLatin1String("plainText"))
        return DocumentType::plainText;
    return std::nullopt;
}

namespace {
constexpr qsizetype kContentCheckBytes = 8192;

// The extension of the last path component.
QString pathExtension(const QUrl &url)
{
    QString path = url.isLocalFile() ? url.toLocalFile() : url.path(QUrl::FullyDecoded);
    // Trailing slashes are dropped so "/a/notes.md/" still yields "md"; the size check keeps a
    // lone "/" intact.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return fileNameExtension(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
}
} // namespace

QString fileNameExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at index 0 (".profile") or at the end ("name.") leaves no extension, and with no dot
    // lastIndexOf gives -1, which is rejected too.
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot + 1);
}

std::optional<DocumentType> typeForExtension(const QString &extension)
{
    const QString lower = extension.toLower();
    if (lower == QLatin1String("md") || lower == QLatin1String("markdown"))
        return DocumentType::markdown;
    // Checked before the cache, so an empty extension never reaches the MIME database or the
    // table.
    if (lower.isEmpty())
        return std::nullopt;
    // The MIME database serialises its callers behind one lock; scans ask about the same few
    // extensions thousands of times from several threads.
    static QReadWriteLock lock;
    static QHash<QString, bool> textByExtension;
    {
        QReadLocker locker(&lock);
        const auto found = textByExtension.constFind(lower);
        if (found != textByExtension.cend())
            return found.value() ? std::optional(DocumentType::plainText) : std::nullopt;
    }
    const QMimeDatabase database;
    // The name "x." plus the extension makes the database match on the extension alone, with no
    // file read.
    const QMimeType type = database.mimeTypeForFile(QLatin1String("x.") + lower, QMimeDatabase::MatchExtension);
    // An unknown extension gives the default type, which is not text. The answer, true or false,
    // is cached. Two threads that miss at once both ask and both insert the same value.
    const bool text = type.isValid() && !type.isDefault() && type.inherits(QStringLiteral("text/plain"));
    QWriteLocker locker(&lock);
    textByExtension.insert(lower, text);
    return text ? std::optional(DocumentType::plainText) : std::nullopt;
}

std::optional<DocumentType> detect(const QUrl &url)
{
    if (const std::optional<DocumentType> type = typeForExtension(pathExtension(url)))
        return type;
    if (looksLikeText(url))
        return DocumentType::plainText;
    return std::nullopt;
}

bool looksLikeText(QByteArrayView head)
{
    // Only the first 8192 bytes count. An empty head, or one holding any zero byte, is taken as
    // not text.
    head = head.first(std::min<qsizetype>(head.size(), kContentCheckBytes));
    if (head.isEmpty() || std::memchr(head.data(), 0, size_t(head.size())))
        return false;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoded string is not used; only the decoder's error flag decides.
    const QString decoded = decoder.decode(head);
    return !decoder.hasError();
}

bool looksLikeText(const QUrl &url)
{
    // Remote URLs are never read, so they never count as text.
    if (!url.isLocalFile())
        return false;
    RegularFile file(url.toLocalFile(), RegularFile::Links::follow);
    if (!file.isOpen())
        return false;
    // One read request, as much as it gives: the check decodes the bytes exactly as read.
    char buffer[kContentCheckBytes];
    const qint64 count = file.read(buffer, sizeof buffer);
    // A read that returns zero or less gives false without checking any bytes.
    return count > 0 && looksLikeText(QByteArrayView(buffer, count));
}

} // namespace DocumentTypes
