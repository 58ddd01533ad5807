#include "ContextFileReader.h"

#include "Documents/DocumentStore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QtConcurrent>

namespace ContextFileReader {

Result readSync(const QUrl &url, qint64 limit)
{
    Result result{url, false, {}, {}};
    const QFileInfo info(url.toLocalFile());
    if (!info.exists()) {
        result.error = QCoreApplication::translate("ContextFileReader", "The file does not exist.");
        return result;
    }
    if (!info.isFile()) {
        result.error = QCoreApplication::translate("ContextFileReader", "It is not a regular file.");
        return result;
    }
    if (info.size() > limit) {
        result.error = QCoreApplication::translate("ContextFileReader", "The file is larger than %1 MB.")
                           .arg(double(limit) / (1024 * 1024));
        return result;
    }
    // The store's reader opens without blocking and checks the type on the descriptor, so a file
    // swapped for a FIFO after the check above still cannot hang the read.
    DocumentLoadResult load = DocumentStore::loadSync(url);
    if (!load.ok) {
        result.error = load.errorMessage;
        return result;
    }
    // It may have grown since it was measured.
    if (load.text.size() > limit) {
        result.error = QCoreApplication::translate("ContextFileReader", "The file is larger than %1 MB.")
                           .arg(double(limit) / (1024 * 1024));
        return result;
    }
    result.ok = true;
    result.text = std::move(load.text);
    return result;
}

QFuture<Result> read(const QUrl &url, qint64 limit)
{
    return QtConcurrent::run([url, limit] { return readSync(url, limit); });
}

} // namespace ContextFileReader
