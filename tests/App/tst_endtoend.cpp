/*
 * Launches the built application under a private Xvfb display, with a fresh HOME and XDG folders
 * and every INKWRIGHT_ and QT_ variable removed. The test waits for the app to print "Main window
 * shown", then looks in /proc for its single inkwright-server child. It then sends SIGTERM and
 * checks for a zero exit and that the server ended too. initTestCase must run first to set both
 * program paths, and it skips the test when Xvfb is absent.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace {

// The children of a process whose command name starts with the given text.
QList<pid_t> childrenNamed(pid_t parent, const QString &name)
{
    QList<pid_t> found;
    // Lists every numeric entry of /proc; a process can exit between listing and opening, so
    // failed opens are skipped.
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLocal8Bit(stat.readAll());
        // The command name sits between the first '(' and the last ')', so a name containing ')'
        // still parses. After ") " come the state and then the parent pid. "123 (inkwright-serve)
        // S 100 ..." gives comm "inkwright-serve" and rest[1] "100".
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < 0)
            continue;
        const QString comm = text.mid(open + 1, close - open - 1);
        const QStringList rest = text.mid(close + 2).split(' ');
        // The kernel truncates command names to 15 characters, so "inkwright-server" appears as
        // "inkwright-serve"; hence the prefix test rather than equality.
        if (rest.size() > 1 && rest[1].toInt() == parent && name.startsWith(comm))
            found.append(pid);
    }
    return found;
}

// Gone, or a zombie waiting for whoever inherited it.
bool processEnded(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    // The state letter follows ") "; an unreadable stat file means the pid is gone, and 'Z' means
    // it exited but was not yet reaped.
    return close >= 0 && text.size() > close + 2 && text.at(close + 2) == 'Z';
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString binDir = qEnvironmentVariable("INKWRIGHT_TEST_BIN_DIR");
        m_app = binDir + "/inkwright";
        QVERIFY2(QFileInfo(m_app).isExecutable(), qPrintable("not built: " + m_app));
        QVERIFY2(QFileInfo(binDir + "/inkwright-server").isExecutable(), "inkwright-server is not built");
        m_xvfb = QStandardPaths::findExecutable("Xvfb");
        if (m_xvfb.isEmpty())
            QSKIP("Xvfb is not installed (package xvfb)");
    }

    void startsShowsItsWindowAndQuitsCleanlyOnSigterm()
    {
        QProcess xvfb;
        xvfb.setProgram(m_xvfb);
        // -displayfd 1 makes Xvfb write its display number and a newline to stdout; the loop reads
        // until that newline, 10 s, or Xvfb exiting.
        xvfb.setArguments({"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
        xvfb.start();
        QVERIFY(xvfb.waitForStarted(5000));
        QByteArray display;
        QElapsedTimer waited;
        waited.start();
        while (!display.contains('\n') && waited.elapsed() < 10000 && xvfb.state() == QProcess::Running) {
            xvfb.waitForReadyRead(500);
            display += xvfb.readAllStandardOutput();
        }
        QVERIFY2(display.contains('\n'), "Xvfb named no display");

        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // INKWRIGHT_TEST_RUN among them: the app must start as a user starts it.
        for (const QString &name : env.keys()) {
            if (name.startsWith("INKWRIGHT_") || name.startsWith("QT_"))
                env.remove(name);
        }
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/config");
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.insert("XDG_CACHE_HOME", home.path() + "/cache");
        env.insert("XDG_RUNTIME_DIR", home.path() + "/runtime");
        QDir().mkpath(home.path() + "/runtime");
        // Owner-only access, as the XDG runtime folder requires.
        QFile::setPermissions(home.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // trimmed() drops the newline, so "0\n" becomes ":0".
        env.insert("DISPLAY", ":" + display.trimmed());
        env.insert("QT_QPA_PLATFORM", "xcb");

        QProcess app;
        app.setProcessEnvironment(env);
        // Merged channels let the marker be found whether the app prints it to stdout or stderr.
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(m_app, {});
        QVERIFY(app.waitForStarted(5000));
        const pid_t appPid = pid_t(app.processId());

        QByteArray output;
        waited.restart();
        while (!output.contains("Main window shown") && waited.elapsed() < 60000 && app.state() == QProcess::Running) {
            app.waitForReadyRead(200);
            output += app.readAll();
        }
        QVERIFY2(output.contains("Main window shown"), output.constData());

        QList<pid_t> servers;
        waited.restart();
        // The server may start after the window appears, so /proc is polled about every 100 ms for
        // up to 60 s.
        while (servers.isEmpty() && waited.elapsed() < 60000) {
            servers = childrenNamed(appPid, "inkwright-server");
            if (servers.isEmpty())
                app.waitForReadyRead(100);
        }
        output += app.readAll();
        QVERIFY2(servers.size() == 1, output.constData());

        ::kill(appPid, SIGTERM);
        QVERIFY2(app.waitForFinished(60000), "the application did not exit after SIGTERM");
        output += app.readAll();
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        QVERIFY2(processEnded(servers.first()), "the companion server outlived the application");

        xvfb.terminate();
        if (!xvfb.waitForFinished(5000))
            xvfb.kill();
    }

private:
    QString m_app;
    QString m_xvfb;
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
