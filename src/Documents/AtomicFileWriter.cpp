#include "AtomicFileWriter.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kTag[] = ".inkwright-save-";
constexpr char kBackupTag[] = ".inkwright-backup-";
constexpr int kRandomLength = 6;

QString errnoText(int code)
{
    return qt_error_string(code);
}

// The file that a write of path replaces: symbolic links are followed, also to a target that
// does not exist yet, so the link itself stays.
QString finalPath(const QString &path)
{
    QString result = path;
    QFileInfo info(path);
    for (int hops = 0; info.isSymLink() && hops < 40; ++hops) {
        result = info.symLinkTarget();
        info.setFile(result);
    }
    return result;
}

struct SplitPath {
    QByteArray folder; // with a trailing slash, or empty for the current folder
    QByteArray name;
};

SplitPath split(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    const qsizetype slash = encoded.lastIndexOf('/');
    return {encoded.left(slash + 1), encoded.mid(slash + 1)};
}

// ".<name><tag>"; a long name is cut (on a character boundary) so that the whole hidden name,
// random part included, still fits in a directory entry.
QByteArray hiddenPrefix(const QByteArray &name, const char *tag)
{
    const qsizetype tagLength = qsizetype(strlen(tag));
    const qsizetype maxBaseLength = NAME_MAX - 1 - tagLength - kRandomLength;
    QByteArray base = name;
    if (base.size() > maxBaseLength) {
        qsizetype cut = maxBaseLength;
        while (cut > 0 && (uchar(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.truncate(cut);
    }
    return '.' + base + tag;
}

// ".<name>.inkwright-save-"
QByteArray temporaryPrefix(const QByteArray &name)
{
    return hiddenPrefix(name, kTag);
}

bool isRandomPart(const char *text, qsizetype length)
{
    if (length != kRandomLength)
        return false;
    for (qsizetype i = 0; i < length; ++i) {
        const char c = text[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

QByteArray randomPart()
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray part(kRandomLength, Qt::Uninitialized);
    for (char &c : part)
        c = alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet) - 1)];
    return part;
}

// Writes everything, from the file's own offset or, with at, from that offset on.
bool writeAll(int fd, const char *data, qsizetype size, std::optional<off_t> at = std::nullopt)
{
    while (size > 0) {
        const size_t chunk = size_t(std::min<qsizetype>(size, qsizetype(1) << 30));
        const ssize_t written = at ? ::pwrite(fd, data, chunk, *at) : ::write(fd, data, chunk);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
        if (at)
            *at += written;
    }
    return true;
}

std::optional<QByteArray> readAllFrom(int fd, qint64 expected)
{
    QByteArray bytes;
    bytes.reserve(qsizetype(std::max<qint64>(expected, 0)) + 1);
    char buffer[1 << 16];
    off_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (count == 0)
            return bytes;
        bytes.append(buffer, count);
        offset += count;
    }
}

// Sets the file's content to bytes in place; false with errno on failure.
bool replaceContent(int fd, const QByteArray &bytes)
{
    return writeAll(fd, bytes.constData(), bytes.size(), off_t(0)) && ::ftruncate(fd, off_t(bytes.size())) == 0
        && ::fsync(fd) == 0;
}

// Final paths already cleaned in this process: leftovers come from processes that died, so one
// pass per file is enough and a save does not list its folder every time.
QMutex g_mutex;
QSet<QByteArray> g_cleaned;
// Temporary files that a write in this process is using right now (a load on another thread must
// not take them for leftovers).
QSet<QByteArray> g_inFlight;

// Removes every regular file in folder whose name is prefix plus a random part.
void removeMatching(const QByteArray &folder, const QByteArray &prefix)
{
    DIR *dir = ::opendir(folder.isEmpty() ? "." : folder.constData());
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const qsizetype length = qsizetype(strlen(entry->d_name));
        if (length <= prefix.size() || memcmp(entry->d_name, prefix.constData(), size_t(prefix.size())) != 0)
            continue;
        if (!isRandomPart(entry->d_name + prefix.size(), length - prefix.size()))
            continue;
        {
            QMutexLocker lock(&g_mutex);
            if (g_inFlight.contains(folder + entry->d_name))
                continue;
        }
        struct stat info {};
        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

} // namespace

namespace {

// For a file with several names: a copy of the old content goes beside it first (synced), then
// the file itself is rewritten, and the copy is removed once that succeeded. A failed rewrite
// puts the old content back; only if that fails too is the copy left, and named in the message.
std::optional<QString> writeInPlace(const SplitPath &parts, const struct stat &existing, const QByteArray &bytes)
{
    const QByteArray targetBytes = parts.folder + parts.name;
    const int fd = ::open(targetBytes.constData(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errnoText(errno);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != existing.st_dev || opened.st_ino != existing.st_ino
        || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return errnoText(EAGAIN);
    }
    std::optional<QByteArray> old = readAllFrom(fd, opened.st_size);
    if (!old) {
        const int code = errno;
        ::close(fd);
        return errnoText(code);
    }

    const QByteArray prefix = parts.folder + hiddenPrefix(parts.name, kBackupTag);
    QByteArray backup;
    int backupFd = -1;
    for (int attempt = 0; attempt < 100 && backupFd < 0; ++attempt) {
        backup = prefix + randomPart();
        backupFd = ::open(backup.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (backupFd < 0 && errno != EEXIST)
            break;
    }
    if (backupFd < 0) {
        const int code = errno;
        ::close(fd);
        return errnoText(code);
    }
    const bool backedUp = writeAll(backupFd, old->constData(), old->size()) && ::fsync(backupFd) == 0;
    const int backupError = errno;
    if (::close(backupFd) != 0 || !backedUp) {
        ::unlink(backup.constData());
        ::close(fd);
        return errnoText(backedUp ? EIO : backupError);
    }

    // Room for the new text is claimed first, so a full disk fails before anything is changed.
    if (bytes.size() > old->size()) {
        const int code = ::posix_fallocate(fd, 0, off_t(bytes.size()));
        if (code != 0 && code != EOPNOTSUPP && code != EINVAL) {
            ::unlink(backup.constData());
            ::close(fd);
            return errnoText(code);
        }
    }
    if (replaceContent(fd, bytes)) {
        ::close(fd);
        ::unlink(backup.constData());
        return std::nullopt;
    }
    const int code = errno;
    const bool restored = replaceContent(fd, *old);
    ::close(fd);
    if (restored) {
        ::unlink(backup.constData());
        return errnoText(code);
    }
    return QCoreApplication::translate("AtomicFileWriter", "%1 The previous content is kept in %2.")
        .arg(errnoText(code), QFile::decodeName(backup));
}

} // namespace

bool AtomicFileWriter::canWrite(const QString &path)
{
    const SplitPath parts = split(finalPath(path));
    if (parts.name.isEmpty())
        return false;
    const QByteArray target = parts.folder + parts.name;
    if (::access(target.constData(), F_OK) == 0 && ::access(target.constData(), W_OK) != 0)
        return false;
    return ::access(parts.folder.isEmpty() ? "." : parts.folder.constData(), W_OK | X_OK) == 0;
}

void AtomicFileWriter::removeLeftovers(const QString &path)
{
    const QString target = finalPath(path);
    const SplitPath parts = split(target);
    if (parts.name.isEmpty())
        return;
    removeMatching(parts.folder, temporaryPrefix(parts.name));
    QMutexLocker lock(&g_mutex);
    g_cleaned.insert(QFile::encodeName(target));
}

std::optional<QString> AtomicFileWriter::write(const QString &path, const QByteArray &bytes)
{
    const QString target = finalPath(path);
    const SplitPath parts = split(target);
    if (parts.name.isEmpty())
        return errnoText(EISDIR);
    const QByteArray targetBytes = parts.folder + parts.name;
    {
        bool cleaned;
        {
            QMutexLocker lock(&g_mutex);
            cleaned = g_cleaned.contains(targetBytes);
        }
        if (!cleaned)
            removeLeftovers(target);
    }

    // The new file gets the permissions of the one it replaces.
    struct stat existing {};
    const bool exists = ::stat(targetBytes.constData(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return errnoText(EISDIR);
    if (exists && ::access(targetBytes.constData(), W_OK) != 0)
        return errnoText(errno);
    // A replacement would split a file with other names from them: it is written in place.
    if (exists && S_ISREG(existing.st_mode) && existing.st_nlink > 1)
        return writeInPlace(parts, existing, bytes);

    const QByteArray prefix = parts.folder + temporaryPrefix(parts.name);
    QByteArray temporary;
    int fd = -1;
    auto release = [&] {
        QMutexLocker lock(&g_mutex);
        g_inFlight.remove(temporary);
    };
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = prefix + randomPart();
        {
            // Registered before it exists, so that no cleanup can see it unregistered.
            QMutexLocker lock(&g_mutex);
            g_inFlight.insert(temporary);
        }
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            const int code = errno;
            release();
            if (code != EEXIST)
                return errnoText(code);
        }
    }
    if (fd < 0)
        return errnoText(EEXIST);

    auto fail = [&](int code) -> std::optional<QString> {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.constData());
        release();
        return errnoText(code);
    };
    // Owner and group stay where the process may set them (before the mode: a change of owner
    // clears the set-id bits); otherwise the file becomes the writer's, as any new file would.
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0)
            (void)::fchown(fd, uid_t(-1), existing.st_gid);
    }
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0)
        return fail(errno);
    if (!writeAll(fd, bytes.constData(), bytes.size()))
        return fail(errno);
    // Synced before the rename, so a crash of the machine cannot leave an empty file in place.
    if (::fsync(fd) != 0)
        return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return fail(errno);
    if (::rename(temporary.constData(), targetBytes.constData()) != 0)
        return fail(errno);
    release();
    return std::nullopt;
}
