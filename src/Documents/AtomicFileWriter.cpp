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
constexpr int kTagLength = int(sizeof kTag) - 1;
constexpr int kRandomLength = 6;
// Room for the leading dot, the tag and the random part within one file name.
constexpr int kMaxBaseLength = NAME_MAX - 1 - kTagLength - kRandomLength;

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

// ".<name>.inkwright-save-"; a long name is cut (on a character boundary) so that the whole
// temporary name still fits in a directory entry.
QByteArray temporaryPrefix(const QByteArray &name)
{
    QByteArray base = name;
    if (base.size() > kMaxBaseLength) {
        qsizetype cut = kMaxBaseLength;
        while (cut > 0 && (uchar(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.truncate(cut);
    }
    return '.' + base + kTag;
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

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(std::min<qsizetype>(size, qsizetype(1) << 30)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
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
