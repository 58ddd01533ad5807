#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

// Read access to a regular file. FIFOs, devices and folders are refused before the open, so
// nothing can block on them or make them react; the type is checked again on the descriptor in
// case the entry was swapped in between, and the open itself never waits (O_NONBLOCK).
class RegularFile {
public:
    enum class Links {
        follow, // a symbolic link to a regular file opens that file
        refuse, // a symbolic link counts as not a regular file and is never followed
    };

    // Where the type is first checked. A folder listing that reported a regular file saves a
    // look-up: the open cannot block and the descriptor is checked all the same.
    enum class Check { beforeOpen, listing };

    RegularFile() = default;
    RegularFile(const QByteArray &path, Links links, Check check = Check::beforeOpen);
    explicit RegularFile(const QString &path, Links links = Links::follow);
    RegularFile(RegularFile &&other) noexcept;
    RegularFile &operator=(RegularFile &&other) noexcept;
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;
    ~RegularFile();

    bool isOpen() const { return m_fd >= 0; }
    // Whether the entry itself could be looked at (it exists and its folder is searchable),
    // whatever it turned out to be.
    bool entryFound() const { return m_found; }
    // Why the file is not open: an errno value, or 0 when the entry is there but is not a regular
    // file (see mode()).
    int error() const { return m_error; }
    // The type bits of what was found when it was not a regular file.
    mode_t mode() const { return m_mode; }
    // A sentence for the user: the system's text for error(), or why the entry is not readable.
    QString errorString() const;

    // The size when the file was opened.
    qint64 size() const { return m_size; }

    // One read request (interrupted calls are repeated): bytes read, 0 at the end, -1 with errno.
    qint64 read(char *buffer, qint64 maxSize);
    // The same at a given offset, leaving the file position alone (safe from several threads).
    qint64 readAt(char *buffer, qint64 maxSize, qint64 offset) const;
    // Everything up to maxBytes (the whole file when negative); nullopt on a read error.
    std::optional<QByteArray> readAll(qint64 maxBytes = -1);

private:
    void open(const QByteArray &path, Links links, Check check);
    void close();

    int m_fd = -1;
    bool m_found = false;
    int m_error = 0;
    mode_t m_mode = 0;
    qint64 m_size = 0;
};
