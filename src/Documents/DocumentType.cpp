#include "DocumentType.h"

#include <QFile>
#include <QMimeDatabase>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DocumentTypes {

QString rawValue(DocumentType type)
{
    switch (type) {
    case DocumentType::markdown:
        return QStringLiteral("markdown");
    case DocumentType::plainText:
        return QStringLiteral("plainText");
    }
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
// The text after the last dot of the last path component; a leading dot (".profile") or a
// trailing one ("name.") gives no extension.
QString pathExtension(const QUrl &url)
{
    QString path = url.isLocalFile() ? url.toLocalFile() : url.path(QUrl::FullyDecoded);
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot + 1);
}
} // namespace

std::optional<DocumentType> detect(const QUrl &url)
{
    const QString extension = pathExtension(url).toLower();
    if (extension == QLatin1String("md") || extension == QLatin1String("markdown"))
        return DocumentType::markdown;
    if (!extension.isEmpty()) {
        const QMimeDatabase database;
        const QMimeType type = database.mimeTypeForFile(QLatin1String("x.") + extension, QMimeDatabase::MatchExtension);
        if (type.isValid() && !type.isDefault() && type.inherits(QStringLiteral("text/plain")))
            return DocumentType::plainText;
    }
    if (looksLikeText(url))
        return DocumentType::plainText;
    return std::nullopt;
}

bool looksLikeText(const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    const QByteArray path = QFile::encodeName(url.toLocalFile());
    // Only regular files are opened: a FIFO or a device could block or react to the open. The
    // check is repeated on the open descriptor in case the file was swapped in between, and
    // O_NONBLOCK keeps even that open from waiting for a FIFO's writer.
    struct stat before {};
    if (::stat(path.constData(), &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    bool text = false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[8192];
        ssize_t count;
        do {
            count = ::read(fd, buffer, sizeof buffer);
        } while (count < 0 && errno == EINTR);
        if (count > 0 && !memchr(buffer, 0, size_t(count))) {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString decoded = decoder.decode(QByteArrayView(buffer, count));
            text = !decoder.hasError();
        }
    }
    ::close(fd);
    return text;
}

} // namespace DocumentTypes
