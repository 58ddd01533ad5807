/*
 * Builds fingerprints: stat fills in the size and the nanosecond modification time, keeping the
 * default "missing" fingerprint when stat fails, and hashOf hashes text with a fixed seed.
 */
#include "DocumentFingerprint.h"

#include <QFile>
#include <QHash>

#include <sys/stat.h>

DocumentFingerprint DocumentFingerprint::stat(const QString &path)
{
    DocumentFingerprint fingerprint;
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return fingerprint;
    fingerprint.exists = true;
    fingerprint.size = qint64(info.st_size);
    // For example, 2 s plus 5 ns gives 2000000005.
    fingerprint.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return fingerprint;
}

size_t DocumentFingerprint::hashOf(QStringView text)
{
    // Fixed seed: fingerprints are compared within one run only.
    return qHash(text, size_t(0x51ED2701));
}
