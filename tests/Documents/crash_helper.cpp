// Saves ever newer generations of one document through the store until it is killed.
#include "Documents/DocumentStore.h"
#include "GrowingText.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QUrl>

#include <cstdio>
#include <signal.h>
#include <sys/prctl.h>

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    const QUrl url = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]));
    DocumentStore &store = DocumentStore::shared();
    store.setAutosaveDelayForTesting(1);

    const DocumentLoadResult current = DocumentStore::loadSync(url);
    qint64 generation = current.ok ? std::max<qint64>(growingTextGeneration(current.text), 0) : 0;

    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // Bounded, in case nobody kills it.
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        ++generation;
        store.scheduleSave(growingText(generation), url);
        // Mix debounced autosaves with immediate saves and flushes.
        if (generation % 5 == 0)
            store.saveNow(url).waitForFinished();
        else if (generation % 7 == 0)
            store.flushAll().waitForFinished();
    }
    return 0;
}
