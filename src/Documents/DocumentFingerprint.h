#pragma once

#include <QMetaType>
#include <QString>
#include <QStringView>

// What a file on disk looked like when it was last read or written: enough to tell that
// another program changed it since. The content hash covers the decoded text, so a file that
// was only touched (same text, new time) does not count as changed.
struct DocumentFingerprint {
    bool exists = false;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    size_t contentHash = 0;
    bool hasHash = false;

    // The file's metadata now (no hash); exists is false for a missing file.
    static DocumentFingerprint stat(const QString &path);
    static size_t hashOf(QStringView text);

    // Same size and modification time (or both missing): the cheap test before hashing.
    bool sameMetadata(const DocumentFingerprint &other) const
    {
        return exists == other.exists && (!exists || (size == other.size && modifiedNs == other.modifiedNs));
    }
};

Q_DECLARE_METATYPE(DocumentFingerprint)
