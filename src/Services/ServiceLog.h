#pragma once

#include <QString>

namespace ServiceLog {

// Writes one line to standard output, at once (the server's output and the service's own
// messages interleave there). Safe from any thread.
void printLine(const QString &line);

} // namespace ServiceLog
