#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Replaces a file in one step: the bytes go to a hidden temporary file in the same folder, which
// is synced and renamed over the target, so a crash leaves either the old or the new content.
// The temporary file is named ".<name>.inkwright-save-XXXXXX": hidden, so the project tree and
// the context builder never list it, and recognisable, so a copy left by a killed process can be
// removed the next time the same file is saved or loaded. The replacement keeps the file's mode,
// and its owner and group where the process may set them. A file with other hard links is
// rewritten in place instead, after a copy of its old content was put beside it
// (".<name>.inkwright-backup-XXXXXX", removed once the write succeeded).
class AtomicFileWriter {
public:
    // Writes bytes to path (through a symbolic link to its target, keeping the link and the
    // target's permissions). Returns the error message on failure; the target is then untouched.
    static std::optional<QString> write(const QString &path, const QByteArray &bytes);

    // Whether a write of path could be done by this process: the file (if it exists) is writable
    // and so is its folder, where the temporary file or the backup goes. Access rules, not
    // permission bits, decide: root may write a file of mode 0444, not an immutable one.
    static bool canWrite(const QString &path);

    // Removes temporary files that an interrupted write of path left behind.
    static void removeLeftovers(const QString &path);
};
