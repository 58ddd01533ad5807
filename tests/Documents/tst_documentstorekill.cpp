#include "Documents/DocumentStore.h"
#include "GrowingText.h"
#include "support/TestHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <signal.h>

class TestDocumentStoreKill : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
    }

    // A process that keeps saving a growing document is killed at random moments; after every
    // kill the file must hold one complete text saved earlier, never older than the last one seen,
    // and the folder must show nothing else: a temporary file left by the kill is hidden, and the
    // next load or save removes it. INKWRIGHT_KILL_ROUNDS sets the number of kills (100 by default;
    // a long run needs a longer QTEST_FUNCTION_TIMEOUT too).
    void fileIsAlwaysOneCompleteText()
    {
        const QString helper = QCoreApplication::applicationDirPath() + "/document_store_crash_helper";
        QVERIFY2(QFileInfo(helper).isExecutable(), qPrintable(helper));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("growing.md");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(growingText(0).toUtf8());
        }
        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo("seed %u", seed);
        QRandomGenerator rng(seed);
        qint64 last = 0;
        const int rounds = qEnvironmentVariableIsSet("INKWRIGHT_KILL_ROUNDS")
            ? qEnvironmentVariableIntValue("INKWRIGHT_KILL_ROUNDS")
            : 100;
        QVERIFY(rounds > 0);
        const QDir folder(dir.path());
        int leftovers = 0;
        for (int round = 0; round < rounds; ++round) {
            QProcess process;
            process.setProgram(helper);
            process.setArguments({path});
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QSignalSpy finished(&process, &QProcess::finished);
            process.start();
            QVERIFY(process.waitForStarted(5000));
            QVERIFY(process.waitForReadyRead(10000));
            const qint64 pid = process.processId();
            QTimer::singleShot(int(rng.bounded(20)), &process, [pid] { ::kill(pid_t(pid), SIGKILL); });
            QVERIFY(finished.wait(10000));
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);

            QCOMPARE(folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"growing.md"});
            const QStringList hidden = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            for (const QString &name : hidden) {
                if (name == "growing.md")
                    continue;
                QVERIFY2(name.startsWith(".growing.md.inkwright-save-"), qPrintable(name));
                ++leftovers;
            }
            const DocumentLoadResult loaded = DocumentStore::loadSync(QUrl::fromLocalFile(path));
            QVERIFY2(loaded.ok, qPrintable(QStringLiteral("round %1: %2").arg(round).arg(loaded.errorMessage)));
            const qint64 generation = growingTextGeneration(loaded.text);
            QVERIFY2(generation >= last, qPrintable(QStringLiteral("round %1: generation %2 after %3")
                                                        .arg(round).arg(generation).arg(last)));
            QVERIFY2(loaded.text == growingText(generation),
                     qPrintable(QStringLiteral("round %1: generation %2 is torn").arg(round).arg(generation)));
            last = generation;
            // The load removed what the kill left.
            QCOMPARE(folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"growing.md"});
        }
        qInfo("%d kills, last generation on disk %lld, %d hidden temporary files removed afterwards, 0 stray files",
              rounds, last, leftovers);
        QVERIFY(last > 0);
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestDocumentStoreKill)
#include "tst_documentstorekill.moc"
