#pragma once

#include <QFuture>
#include <QString>
#include <QUrl>

// Reads a file that the user attaches as context: regular files only, strict UTF-8, at most
// maxBytes, always off the calling thread (a FIFO or a huge file must never stall the window).
namespace ContextFileReader {
inline constexpr qint64 maxBytes = 1024 * 1024;

struct Result {
    QUrl url;
    bool ok = false;
    QString text;
    QString error; // why the file was refused, when !ok
};

Result readSync(const QUrl &url, qint64 limit = maxBytes);
QFuture<Result> read(const QUrl &url, qint64 limit = maxBytes);
} // namespace ContextFileReader
