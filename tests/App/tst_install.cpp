/*
 * Runs cmake --install once into a temporary prefix in initTestCase, and every later test reads
 * from that prefix, so all of them depend on that install succeeding. The data-driven tests check
 * which files land where and whether they carry the executable bit, then run the desktop-entry and
 * metainfo validators found on PATH against the installed files. The last test copies a probe into
 * the installed bin folder and checks that the server path it prints is the installed one. Every
 * external program goes through run(), which merges stdout and stderr so that a failure message
 * carries the program's whole output.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// Installs the build into a temporary prefix and checks what a desktop expects of it.
class TestInstall : public QObject {
    Q_OBJECT
private slots:
    // Qt Test skips the remaining tests when initTestCase fails, so a broken install stops the run
    // here.
    void initTestCase()
    {
        QVERIFY(m_prefix.isValid());
        // The cmake command and the build directory come from preprocessor macros given at compile
        // time.
        const Result install = run(QStringLiteral(INKWRIGHT_CMAKE_COMMAND),
                                   {QStringLiteral("--install"), QStringLiteral(INKWRIGHT_BUILD_DIR),
                                    QStringLiteral("--prefix"), m_prefix.path()});
        QVERIFY2(install.exitCode == 0, install.output.constData());
    }

    void installsTheDesktopLayout_data()
    {
        QTest::addColumn<QString>("relative");
        // The expected value of isExecutable: data files must not carry the bit, and programs
        // must.
        QTest::addColumn<bool>("executable");
        QTest::newRow("application") << "bin/inkwright" << true;
        QTest::newRow("server") << "libexec/inkwright/inkwright-server" << true;
        QTest::newRow("desktop file") << "share/applications/inkwright.desktop" << false;
        QTest::newRow("icon") << "share/icons/hicolor/scalable/apps/inkwright.svg" << false;
        QTest::newRow("metainfo") << "share/metainfo/inkwright.metainfo.xml" << false;
    }
    void installsTheDesktopLayout()
    {
        QFETCH(QString, relative);
        QFETCH(bool, executable);
        const QFileInfo info(m_prefix.filePath(relative));
        // isFile is false both for a missing path and for a directory; the message names the path
        // that failed.
        QVERIFY2(info.isFile(), qPrintable(relative));
        QCOMPARE(info.isExecutable(), executable);
    }

    void desktopFilesPassTheirValidators_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("desktop entry") << "desktop-file-validate"
                                       << QStringList{m_prefix.filePath("share/applications/inkwright.desktop")};
        QTest::newRow("metainfo") << "appstream-util"
                                  << QStringList{"validate-relax", "--nonet",
                                                 m_prefix.filePath("share/metainfo/inkwright.metainfo.xml")};
    }
    void desktopFilesPassTheirValidators()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        // findExecutable returns an empty string when the tool is not on PATH, which makes a
        // missing validator a failure rather than a skip.
        const QString program = QStandardPaths::findExecutable(tool);
        QVERIFY2(!program.isEmpty(), qPrintable(tool + " is missing; scripts/deps.sh installs it"));
        const Result result = run(program, arguments);
        QVERIFY2(result.exitCode == 0, result.output.constData());
        // desktop-file-validate reports warnings without failing.
        QVERIFY2(!result.output.contains("error") && !result.output.contains("warning"), result.output.constData());
    }

    void installedApplicationFindsTheInstalledServer()
    {
        // The probe stands in for the application in the installed bin folder.
        const QString probe = m_prefix.filePath(QStringLiteral("bin/server_lookup_probe"));
        // QFile::copy does not overwrite, so this fails if a probe is already in bin.
        QVERIFY(QFile::copy(QStringLiteral(INKWRIGHT_LOOKUP_PROBE), probe));
        const Result result = run(probe, {});
        QCOMPARE(result.exitCode, 0);
        const QString expected = QFileInfo(m_prefix.filePath("libexec/inkwright/inkwright-server")).absoluteFilePath();
        // The probe's output is trimmed of its trailing newline and compared with the cleaned
        // absolute path.
        QCOMPARE(QString::fromLocal8Bit(result.output).trimmed(), QDir::cleanPath(expected));
    }

private:
    struct Result {
        // Stays -1 when the process did not finish or crashed.
        int exitCode = -1;
        QByteArray output;
    };
    static Result run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        // waitForFinished also returns false when the program never started, so a missing program
        // is reported here too; 120000 ms is two minutes.
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
            return {-1, program.toLocal8Bit() + " did not finish: " + process.readAll()};
        return {process.exitCode(), process.readAll()};
    }

    // Lives as long as the test object and is removed with it, so every test sees the same
    // installed tree.
    QTemporaryDir m_prefix;
};

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
