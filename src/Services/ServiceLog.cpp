/*
 * Encodes the line as UTF-8, adds a newline and flushes standard output at once.
 */
#include "ServiceLog.h"

#include <QByteArray>

#include <cstdio>

void ServiceLog::printLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}
