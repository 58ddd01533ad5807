// Real application processes under the offscreen platform, each test with its own HOME and
// runtime folder: one instance per user, later launches hand their files over and exit 0.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>
#include <memory>

namespace {

class App {
public:
    App(const QString &program, const QProcessEnvironment &env, const QStringList &arguments = {},
        const QString &workingFolder = {})
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        if (!workingFolder.isEmpty())
            m_process.setWorkingDirectory(workingFolder);
        QObject::connect(&m_process, &QProcess::readyRead, &m_process, [this] { m_output += m_process.readAll(); });
    }
    ~App()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void start() { m_process.start(); }
    bool showedWindow() const { return m_output.contains("Main window shown"); }
    bool finished() const { return m_process.state() == QProcess::NotRunning; }
    QProcess &process() { return m_process; }
    QByteArray output() const { return m_output; }

private:
    QProcess m_process;
    QByteArray m_output;
};

constexpr int kStartTimeoutMs = 60000;

} // namespace

class TestInkwrightApp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_app = qEnvironmentVariable("INKWRIGHT_TEST_BIN_DIR") + "/inkwright";
        QVERIFY2(QFileInfo(m_app).isExecutable(), qPrintable("not built: " + m_app));
    }

    void init()
    {
        QVERIFY(m_home.emplace().isValid());
        const QString home = m_home->path();
        m_env = QProcessEnvironment::systemEnvironment();
        for (const QString &name : m_env.keys()) {
            if (name.startsWith("INKWRIGHT_") || name.startsWith("QT_"))
                m_env.remove(name);
        }
        m_env.insert("HOME", home);
        m_env.insert("XDG_CONFIG_HOME", home + "/config");
        m_env.insert("XDG_DATA_HOME", home + "/data");
        m_env.insert("XDG_CACHE_HOME", home + "/cache");
        m_env.insert("XDG_RUNTIME_DIR", home + "/runtime");
        QVERIFY(QDir().mkpath(home + "/runtime"));
        QVERIFY(QFile::setPermissions(home + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_env.insert("QT_QPA_PLATFORM", "offscreen");
        // No companion server: these instances never talk to it, and other tests use its port.
        m_env.insert("INKWRIGHT_TEST_RUN", "");
        QVERIFY(QDir().mkpath(home + "/notes"));
        QFile note(home + "/notes/handed.md");
        QVERIFY(note.open(QIODevice::WriteOnly));
        note.write("# Handed over\n");
    }

    // The second launch comes after the first is up; it hands over a relative file name and ends.
    // After the first is killed, its stale lock does not stop the next launch.
    void staggeredLaunchesAndAStaleLock()
    {
        App first(m_app, m_env);
        first.start();
        QTRY_VERIFY2_WITH_TIMEOUT(first.showedWindow() || first.finished(), first.output().constData(), kStartTimeoutMs);
        QVERIFY2(first.showedWindow(), first.output().constData());

        App second(m_app, m_env, {"handed.md"}, m_home->path() + "/notes");
        second.start();
        QTRY_VERIFY_WITH_TIMEOUT(second.finished(), kStartTimeoutMs);
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process().exitCode(), 0);
        QVERIFY2(!second.showedWindow(), second.output().constData());
        // The first instance opened the file: it is the active file of the stored workspace.
        QTRY_VERIFY_WITH_TIMEOUT(settingsText().contains("handed.md"), 20000);
        QVERIFY(!first.finished());

        ::kill(pid_t(first.process().processId()), SIGKILL);
        QVERIFY(first.process().waitForFinished(10000));
        QVERIFY(QFileInfo::exists(lockPath()));

        App third(m_app, m_env);
        third.start();
        QTRY_VERIFY2_WITH_TIMEOUT(third.showedWindow() || third.finished(), third.output().constData(), kStartTimeoutMs);
        QVERIFY2(third.showedWindow(), third.output().constData());
        ::kill(pid_t(third.process().processId()), SIGTERM);
        QVERIFY(third.process().waitForFinished(20000));
        QCOMPARE(third.process().exitCode(), 0);
        // A clean exit leaves no lock behind.
        QVERIFY(!QFileInfo::exists(lockPath()));
    }

    // Two launches at the same moment: exactly one becomes the instance, the other exits 0.
    void simultaneousLaunches()
    {
        App a(m_app, m_env);
        App b(m_app, m_env, {m_home->path() + "/notes/handed.md"});
        a.start();
        b.start();
        QTRY_VERIFY_WITH_TIMEOUT(a.finished() || b.finished(), kStartTimeoutMs);
        App &ended = a.finished() ? a : b;
        App &running = a.finished() ? b : a;
        QCOMPARE(ended.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(ended.process().exitCode() == 0, ended.output().constData());
        QVERIFY2(!ended.showedWindow(), ended.output().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(running.showedWindow() || running.finished(), running.output().constData(), kStartTimeoutMs);
        QVERIFY2(running.showedWindow(), running.output().constData());
        // Whichever became the instance, the file is open in it.
        QTRY_VERIFY_WITH_TIMEOUT(settingsText().contains("handed.md"), 20000);
        ::kill(pid_t(running.process().processId()), SIGTERM);
        QVERIFY(running.process().waitForFinished(20000));
        QCOMPARE(running.process().exitCode(), 0);
    }

    // A thousand files named at launch all open, the last one active, and the instance still
    // answers a terminate signal at once.
    void aThousandFilesAtLaunch()
    {
        const QString notes = m_home->path() + "/notes";
        QStringList names;
        for (int i = 0; i < 1000; ++i) {
            names.append(QStringLiteral("n%1.md").arg(i, 4, 10, QLatin1Char('0')));
            QFile file(notes + '/' + names.last());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("# Note\n");
        }
        App app(m_app, m_env, names, notes);
        app.start();
        QTRY_VERIFY2_WITH_TIMEOUT(app.showedWindow() || app.finished(), app.output().constData(), kStartTimeoutMs);
        QVERIFY2(app.showedWindow(), app.output().constData());
        // Every file is in the stored open files, and the last one is the active file.
        QTRY_VERIFY_WITH_TIMEOUT(settingsText().count("/notes/n") == 1001, 60000);
        QVERIFY(settingsText().contains("lastActiveFileURL=" + (notes + "/n0999.md").toUtf8()));
        ::kill(pid_t(app.process().processId()), SIGTERM);
        QVERIFY(app.process().waitForFinished(20000));
        QCOMPARE(app.process().exitCode(), 0);
    }

private:
    QString lockPath() const { return m_home->path() + QStringLiteral("/runtime/inkwright-%1.lock").arg(::getuid()); }

    QByteArray settingsText() const
    {
        QFile file(m_home->path() + "/config/Inkwright/Inkwright.conf");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString m_app;
    std::optional<QTemporaryDir> m_home;
    QProcessEnvironment m_env;
};

QTEST_GUILESS_MAIN(TestInkwrightApp)
#include "tst_inkwrightapp.moc"
