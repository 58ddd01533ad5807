/*
 * Opens a path read-only as a regular file, or records why it could not. An optional stat or lstat
 * refuses non-regular entries before the open, and fstat on the descriptor checks the type again.
 * A failure leaves errno in m_error or the entry's type bits in m_mode, which errorString() turns
 * into a sentence. An open object reads through its descriptor until close(), which the destructor
 * and move assignment call.
 */
#include "RegularFile.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

RegularFile::RegularFile(const QByteArray &path, Links links, Check check)
{
    open(path, links, check);
}

RegularFile::RegularFile(const QString &path, Links links)
{
    open(QFile::encodeName(path), links, Check::beforeOpen);
}

// The moved-from object keeps no descriptor, so its destructor closes nothing.
RegularFile::RegularFile(RegularFile &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_found(other.m_found), m_error(other.m_error), m_mode(other.m_mode), m_size(other.m_size)
{
}

RegularFile &RegularFile::operator=(RegularFile &&other) noexcept
{
    if (this != &other) {
        // Closes this object's own descriptor before taking the other's, so it is not leaked.
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_found = other.m_found;
        m_error = other.m_error;
        m_mode = other.m_mode;
        m_size = other.m_size;
    }
    return *this;
}

RegularFile::~RegularFile()
{
    close();
}

void RegularFile::open(const QByteArray &path, Links links, Check check)
{
    const bool follow = links == Links::follow;
    if (check == Check::beforeOpen) {
        struct stat before {};
        // With follow, stat looks through a link. With refuse, lstat reports the link itself, and
        // its type stops the open.
        if ((follow ? ::stat(path.constData(), &before) : ::lstat(path.constData(), &before)) != 0) {
            m_error = errno;
            return;
        }
        m_found = true;
        if (!S_ISREG(before.st_mode)) {
            m_mode = before.st_mode;
            return;
        }
    }
    // O_NOFOLLOW makes the open fail with ELOOP when a link replaced the entry. O_NONBLOCK keeps
    // the open of a FIFO from waiting for a writer.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.constData(), flags);
    // Only a missing entry or folder means the entry itself could not be looked at.
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR))
        m_found = true;
    if (fd < 0) {
        // A symbolic link put in place since the check.
        if (!follow && errno == ELOOP) {
            m_mode = S_IFLNK;
            return;
        }
        m_error = errno;
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        m_error = errno;
        ::close(fd);
        return;
    }
    // A FIFO, device or folder reached without the check, or swapped in after it, is closed here.
    // It is reported by its type, with m_error left at 0.
    if (!S_ISREG(info.st_mode)) {
        m_mode = info.st_mode;
        ::close(fd);
        return;
    }
    // m_size is only the size at open time, and readAll copes with a file that changed since.
    m_fd = fd;
    m_size = info.st_size;
}

void RegularFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd); // nothing was written: an error on close loses nothing
    m_fd = -1;
}

QString RegularFile::errorString() const
{
    if (isOpen())
        return {};
    if (m_error != 0)
        return qt_error_string(m_error);
    // A folder gets the system's text for EISDIR. Any other type gets a general sentence.
    if (S_ISDIR(m_mode))
        return qt_error_string(EISDIR);
    return QCoreApplication::translate("RegularFile", "The file is not a regular file.");
}

qint64 RegularFile::read(char *buffer, qint64 maxSize)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t count;
    do {
        // Only EINTR is retried. A short count is returned as is, so callers loop for more.
        count = ::read(m_fd, buffer, size_t(maxSize));
    } while (count < 0 && errno == EINTR);
    return count;
}

qint64 RegularFile::readAt(char *buffer, qint64 maxSize, qint64 offset) const
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t count;
    do {
        count = ::pread(m_fd, buffer, size_t(maxSize), off_t(offset));
    } while (count < 0 && errno == EINTR);
    return count;
}

std::optional<QByteArray> RegularFile::readAll(qint64 maxBytes)
{
    if (m_fd < 0)
        return std::nullopt;
    // A negative maxBytes leaves qsizetype's range as the only limit.
    const qint64 limit = maxBytes < 0 ? std::numeric_limits<qsizetype>::max() : maxBytes;
    QByteArray bytes;
    // One byte more than the size, so that the end is seen without growing the buffer.
    bytes.resize(std::min(m_size, limit) + 1);
    qint64 used = 0;
    // Stops at limit even with bytes left, so a longer file comes back cut short.
    while (used < limit) {
        // Grows a file that became longer than its opened size. For example, a 10-byte file starts
        // with 11 bytes of buffer, and if those fill, the buffer grows to min(22 + 4096, limit) =
        // 4118.
        if (used == bytes.size())
            bytes.resize(std::min<qint64>(used * 2 + 4096, limit));
        const qint64 count = read(bytes.data() + used, std::min<qint64>(bytes.size() - used, limit - used));
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        used += count;
    }
    // Drops the spare byte and any unfilled growth room.
    bytes.truncate(used);
    return bytes;
}
