// Prints the companion server that the application would start when run from this program's
// folder: the first candidate that exists, as the service picks it.

#include "Services/LocalAIService.h"
#include "Services/ServerSupervisor.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    for (const QString &candidate : ServerSupervisor::defaultExecutableCandidates()) {
        if (QFileInfo::exists(candidate)) {
            std::printf("%s\n", qPrintable(candidate));
            return 0;
        }
    }
    return 1;
}
