/*
 * Exercises the supervision of the local server process. It covers the pure helpers of
 * ServerSupervisor (thread count, environment, output decoding, log format, executable search) and
 * the life cycle that LocalAIService drives through them: launch, health polling, stop, forced
 * kill, restart, port fallback and time-out. Each test gets a fresh temporary directory in init,
 * and cleanup stops whatever server m_service holds. Shell scripts written into that directory
 * stand in for the executable to record the environment, ignore signals or exit early; many exec
 * the real test server, so the recorded process id stays the server's. The same binary doubles as
 * a helper program, chosen in main by an environment variable, to show that the server dies when
 * its application is killed.
 */
#include "Services/LocalAIService.h"
#include "Services/ServerSupervisor.h"
#include "tst_serviceharness.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The status shown while a launch is under way; it ends in a single ellipsis character, not three
// dots.
const QString kStarting = QStringLiteral("Starting\u2026");

// A shell script standing in for the executable; it may exec the real server.
QString writeScript(const QString &path, const QByteArray &body)
{
    // The owner-execute bit is added to whatever permissions the new file got, so the service can
    // launch the script directly.
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

// Parses env output by splitting each line at its first '=', so values that contain '=' stay
// whole. Lines with no '=', or with '=' first, are skipped, such as the args:N line some scripts
// append.
QHash<QString, QString> readEnvironmentDump(const QString &path)
{
    QHash<QString, QString> env;
    for (const QByteArray &line : readAllOf(path).split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return env;
}

// The lines the service prints itself. The server's output is read on a thread of its own and may
// arrive at any moment, several lines in one chunk, and only a chunk's first line carries the
// "[Local AI Server] " prefix; so the service's lines are picked out rather than the server's dropped.
QStringList serviceLines(const QStringList &lines)
{
    // Exact lines the service prints, matched whole.
    static const QStringList fixed{"Started inkwright-server process. Polling health check...",
                                   "Local AI Server is fully ready. Fetching initial document suggestions...",
                                   "Local AI Server failed to respond to health check.",
                                   "Stopping Local AI Server subprocess...",
                                   "Local AI Server stopped."};
    // Lines with a variable tail, matched by their start.
    static const QStringList prefixes{"inkwright-server binary not found. Paths checked: ",
                                      "Failed to run inkwright-server: ", "Not starting inkwright-server: "};
    QStringList own;
    for (const QString &line : lines) {
        if (fixed.contains(line)
            || std::any_of(prefixes.begin(), prefixes.end(), [&](const QString &p) { return line.startsWith(p); }))
            own << line;
    }
    return own;
}

bool processExists(qint64 pid)
{
    // Signal 0 only tests whether the process exists and may be signalled; a failure means it is
    // gone or out of reach.
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    // A zombie that nobody has reaped yet has already ended.
    const QByteArray stat = readAllOf(QStringLiteral("/proc/%1/stat").arg(pid));
    // The state letter follows the last ')' and a space, since the command name in parentheses may
    // itself contain ')'. For example "123 (a)b) Z ..." gives Z. A stat file that cannot be read
    // yields no ')', and the process then counts as alive.
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) != "Z";
}

// A loopback port the test holds for the whole test: bound without SO_REUSEADDR, so no other
// program can take it, and not listening, so a connection is refused at once. A port that was
// merely free a moment ago may be taken by any server started meanwhile, which then answers.
class HeldPort {
public:
    // The address keeps port 0, so the kernel picks a free port, read back with getsockname. If
    // socket, bind or getsockname fails, m_port stays 0, which the tests check for before use.
    HeldPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~HeldPort()
    {
        // Closes only a socket still owned here; after a successful listenWith the QTcpServer owns
        // it.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;

    quint16 port() const { return m_port; }
    int fd() const { return m_fd; }
    QByteArray url() const { return "http://127.0.0.1:" + QByteArray::number(m_port); }

    // Starts listening and hands the socket to server.
    bool listenWith(QTcpServer &server)
    {
        // On success ownership moves to server and m_fd is cleared, so the destructor cannot close
        // a descriptor the server is using. On failure the socket stays here and is closed by the
        // destructor.
        if (m_fd < 0 || ::listen(m_fd, 16) != 0 || !server.setSocketDescriptor(m_fd))
            return false;
        m_fd = -1;
        return true;
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// Answers every HTTP request with 200; stands in for a local model server that the companion
// server forwards to.
class FakeUpstream : public QTcpServer {
public:
    // Every chunk read gets the same fixed reply, whose Content-Length of 11 is the length of the
    // JSON body, and then the connection is closed. Each socket deletes itself once disconnected.
    explicit FakeUpstream()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                                  "Connection: close\r\n\r\n{\"data\":[]}");
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
};
} // namespace

class TestLocalAIServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // HOME points at m_home for the whole run, as serverGetsTheEnvironmentOfTheSelectedModel
        // checks, so settings written by the tests stay out of the real home.
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
        qunsetenv("INKWRIGHT_UPSTREAM_URL");
    }

    void init()
    {
        // Replacing the pointer deletes the previous test's directory. Clearing the model
        // selection lets each test start from the service's choice when nothing is selected.
        m_dir = std::make_unique<QTemporaryDir>();
        qunsetenv("INKWRIGHT_UPSTREAM_URL");
        Settings::shared().remove(kAIModelSelectionKey);
    }

    void cleanup()
    {
        // Stopping here also covers tests that fail midway, so no server outlives its test.
        if (m_service)
            m_service->stopServer();
        m_service.reset();
        qunsetenv("INKWRIGHT_UPSTREAM_URL");
    }

    void threadCountStaysWithinFourToEight_data()
    {
        QTest::addColumn<int>("processors");
        QTest::addColumn<int>("threads");
        // Rows: 1 through 6 processors give 4, 9 gives 7, and 10 or more give 8.
        QTest::newRow("1") << 1 << 4;
        QTest::newRow("4") << 4 << 4;
        QTest::newRow("6") << 6 << 4;
        QTest::newRow("9") << 9 << 7;
        QTest::newRow("10") << 10 << 8;
        QTest::newRow("64") << 64 << 8;
    }
    void threadCountStaysWithinFourToEight()
    {
        QFETCH(int, processors);
        QFETCH(int, threads);
        QCOMPARE(ServerSupervisor::serverThreadCount(processors), threads);
    }

    void environmentAddsTheModelAndTheToken()
    {
        QProcessEnvironment base;
        base.insert("PATH", "/bin");
        // Values already in the base are overridden or removed: OMP_NUM_THREADS 99 becomes 4, and
        // the inherited INKWRIGHT_SERVER_PORT is dropped.
        base.insert("OMP_NUM_THREADS", "99");
        base.insert("INKWRIGHT_SERVER_PORT", "1");
        // Catalog entry 2 is the model whose id is qwen-2.5-14b-q4, with 32768 context tokens, as
        // checked below.
        const AIModelOption model = AIModelOption::catalog().at(2);
        const QProcessEnvironment onDefault = ServerSupervisor::serverEnvironment(base, model, 10, 23949, "t0k");
        QCOMPARE(onDefault.value("PATH"), QStringLiteral("/bin"));
        QCOMPARE(onDefault.value("RAYON_NUM_THREADS"), QStringLiteral("4"));
        QCOMPARE(onDefault.value("OMP_NUM_THREADS"), QStringLiteral("4"));
        QCOMPARE(onDefault.value("INKWRIGHT_MODEL_ID"), QStringLiteral("qwen-2.5-14b-q4"));
        QCOMPARE(onDefault.value("INKWRIGHT_CONTEXT_TOKENS"), QStringLiteral("32768"));
        // INKWRIGHT_THREADS follows the processor count of 10 passed in, giving 8 as in the
        // thread-count rows. The two other thread variables are fixed at 4.
        QCOMPARE(onDefault.value("INKWRIGHT_THREADS"), QStringLiteral("8"));
        QCOMPARE(onDefault.value("INKWRIGHT_API_TOKEN"), QStringLiteral("t0k"));
        // With port 23949 no port variable is set, while 40000 is passed on as
        // INKWRIGHT_SERVER_PORT.
        QVERIFY(!onDefault.contains("INKWRIGHT_SERVER_PORT"));
        QCOMPARE(ServerSupervisor::serverEnvironment(base, model, 10, 40000, "t").value("INKWRIGHT_SERVER_PORT"),
                 QStringLiteral("40000"));
    }

    void outputChunksAreDecodedWhole_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QVariant>("text"); // invalid: dropped
        // Rows: surrounding whitespace is trimmed; a chunk of several lines stays one entry; a
        // blank chunk decodes to an empty string, but an empty chunk decodes to nothing; a chunk
        // that cuts a multibyte character at either end is dropped whole.
        QTest::newRow("trimmed") << QByteArray("  listening on 127.0.0.1\n") << QVariant("listening on 127.0.0.1");
        QTest::newRow("two lines are one entry") << QByteArray("one\ntwo\n") << QVariant("one\ntwo");
        QTest::newRow("only blanks") << QByteArray(" \n ") << QVariant("");
        QTest::newRow("empty") << QByteArray() << QVariant();
        QTest::newRow("first half of a character") << QByteArray("caf\xc3") << QVariant();
        QTest::newRow("second half of a character") << QByteArray("\xa9 au lait") << QVariant();
        QTest::newRow("whole character") << QByteArray("caf\xc3\xa9") << QVariant("café");
    }
    void outputChunksAreDecodedWhole()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QVariant, text);
        const auto decoded = ServerSupervisor::decodeServerOutput(chunk);
        QCOMPARE(decoded.has_value(), text.isValid());
        // The text is compared only when a value came back.
        if (decoded)
            QCOMPARE(*decoded, text.toString());
    }

    void logEntriesAreTimeStampedLines()
    {
        // The log is removed first, so the pattern can anchor at the start of the file.
        QFile::remove(ServerSupervisor::serverLogPath());
        ServerSupervisor::appendServerLog("first");
        ServerSupervisor::appendServerLog("two\nlines");
        ServerSupervisor::appendServerLog("");
        const QString log = QString::fromUtf8(readAllOf(ServerSupervisor::serverLogPath()));
        // Each entry is a bracketed date and time to the second, a space, the text as given (inner
        // newlines included) and one newline. An empty entry still gets its stamp.
        const QRegularExpression entries(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] first\n)"
                                         R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] two\nlines\n)"
                                         R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \n$)");
        QVERIFY2(entries.match(log).hasMatch(), qPrintable(log));
    }

    void missingExecutableIsReported()
    {
        // A stale log is written first, to show that a launch removes it even when no executable
        // is found.
        QVERIFY(writeFile(ServerSupervisor::serverLogPath(), "old run"));
        const QStringList candidates{m_dir->path() + "/a/inkwright-server", m_dir->path() + "/b/inkwright-server"};
        // Both candidate paths lie in directories that do not exist.
        m_service = makeService(candidates);
        QSignalSpy statuses(m_service.get(), &LocalAIService::serverStatusChanged);
        StdoutCapture out;
        m_service->startServer();
        out.restore();
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Binary not found. Build server first."));
        QCOMPARE(statuses.count(), 2); // "Starting…", then the failure
        QVERIFY(!m_service->hasServerProcess());
        QVERIFY(!m_service->isServerRunning());
        // The paths checked are printed as a quoted, bracketed list in the order given.
        QVERIFY(out.lines().contains(QStringLiteral("inkwright-server binary not found. Paths checked: [\"%1\", \"%2\"]")
                                         .arg(candidates.at(0), candidates.at(1))));
        QVERIFY(!QFile::exists(ServerSupervisor::serverLogPath())); // removed at every launch
    }

    void defaultSearchLooksNextToTheApplicationFirst()
    {
        // There are four candidates: beside the running application first, then a libexec and a
        // bin location. The fourth is not checked here.
        const QStringList candidates = ServerSupervisor::defaultExecutableCandidates();
        QCOMPARE(candidates.size(), 4);
        QCOMPARE(candidates.at(0), QCoreApplication::applicationDirPath() + "/inkwright-server");
        QVERIFY(candidates.at(1).endsWith("/libexec/inkwright/inkwright-server"));
        QVERIFY(candidates.at(2).endsWith("/bin/inkwright-server"));
    }

    void launchFailureIsReported()
    {
        const QString notExecutable = m_dir->path() + "/inkwright-server";
        // A directory at the candidate path exists but cannot be executed, so the launch itself
        // fails rather than the search.
        QVERIFY(QDir().mkpath(notExecutable)); // exists, cannot run
        m_service = makeService(QStringList{notExecutable});
        StdoutCapture out;
        m_service->startServer();
        // The failure arrives asynchronously, so the status is waited on rather than read right
        // after startServer.
        QVERIFY(waitFor([&] { return m_service->serverStatus() != kStarting; }));
        out.restore();
        QVERIFY2(m_service->serverStatus().startsWith("Start failed: "), qPrintable(m_service->serverStatus()));
        // The prefix must be followed by a reason.
        QVERIFY(m_service->serverStatus().size() > QStringLiteral("Start failed: ").size());
        QVERIFY(out.text().contains("Failed to run inkwright-server: "));
        QVERIFY(!m_service->hasServerProcess());
    }

    void startsPollsAndRunsOnce()
    {
        m_service = makeService();
        QStringList seen;
        QObject context;
        // Every status change is recorded. The connection ends with context at the end of this
        // test, so the lambda cannot outlive seen.
        connect(m_service.get(), &LocalAIService::serverStatusChanged, &context, [&] { seen << m_service->serverStatus(); });
        StdoutCapture out;
        QVERIFY(startAndWait(*m_service));
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Running"));
        QCOMPARE(seen.first(), kStarting);
        QCOMPARE(seen.last(), QStringLiteral("Running"));
        const qint64 pid = m_service->serverProcessId();
        QVERIFY(processExists(pid));

        m_service->startServer(); // already running: nothing happens
        QCOMPARE(m_service->serverProcessId(), pid);
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Running"));

        // The server's start-up lines are printed and logged.
        QVERIFY(waitFor([&] { return out.text().contains("[Local AI Server] "); }));
        // The server's own output went to stdout prefixed with "[Local AI Server] ", as the wait
        // above requires.
        out.restore();
        const QStringList lines = out.lines();
        QVERIFY(lines.contains("Started inkwright-server process. Polling health check..."));
        QVERIFY(lines.contains("Local AI Server is fully ready. Fetching initial document suggestions..."));
        // A chunk is printed, then logged, on the reader's thread.
        const QRegularExpression entry(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \S)");
        // The entry must show a stamp followed by visible text, so a blank entry would not count.
        QVERIFY2(waitFor([&] { return entry.match(QString::fromUtf8(readAllOf(ServerSupervisor::serverLogPath()))).hasMatch(); }),
                 readAllOf(ServerSupervisor::serverLogPath()).constData());

        StdoutCapture stopping;
        QSignalSpy statuses(m_service.get(), &LocalAIService::serverStatusChanged);
        // The check right after relies on stopServer returning only once the process has ended.
        m_service->stopServer();
        QVERIFY(!processExists(pid));
        // Pending events are delivered so that a late status change from the exit would be
        // counted.
        QCoreApplication::processEvents();
        stopping.restore();
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Stopped"));
        QCOMPARE(statuses.count(), 1); // the exit the stop causes is not reported
        QVERIFY(!m_service->isServerRunning());
        QVERIFY(!m_service->hasServerProcess());
        // Only the service's own lines are compared, because server output may still arrive from
        // the reader thread.
        QCOMPARE(serviceLines(stopping.lines()), (QStringList{"Stopping Local AI Server subprocess...", "Local AI Server stopped."}));
    }

    void serverGetsTheEnvironmentOfTheSelectedModel()
    {
        const QString dump = m_dir->path() + "/env.txt";
        // The wrapper writes its environment and its argument count to the dump and then execs the
        // real server. The process id therefore stays the server's, and the dump shows what the
        // service passed.
        const QString script = writeScript(m_dir->path() + "/wrapper",
                                           "env > '" + dump.toUtf8() + "'\necho \"args:$#\" >> '" + dump.toUtf8()
                                               + "'\nexec '" + TestServer::binaryPath().toUtf8() + "'");
        // The selection is stored before the first start, so this launch picks it up.
        Settings::shared().setValue(kAIModelSelectionKey, "llama-3.2-3b-q4");
        m_service = makeService(QStringList{script});
        QVERIFY(startAndWait(*m_service));
        QCOMPARE(m_service->activeModel().id, QStringLiteral("llama-3.2-3b-q4"));
        QHash<QString, QString> env = readEnvironmentDump(dump);
        QCOMPARE(env.value("INKWRIGHT_MODEL_ID"), QStringLiteral("llama-3.2-3b-q4"));
        QCOMPARE(env.value("INKWRIGHT_CONTEXT_TOKENS"), QStringLiteral("8192"));
        QCOMPARE(env.value("RAYON_NUM_THREADS"), QStringLiteral("4"));
        QCOMPARE(env.value("OMP_NUM_THREADS"), QStringLiteral("4"));
        // The thread count follows this machine's processor count through serverThreadCount.
        QCOMPARE(env.value("INKWRIGHT_THREADS"), QString::number(ServerSupervisor::serverThreadCount(QThread::idealThreadCount())));
        QCOMPARE(env.value("INKWRIGHT_SERVER_PORT"), QString::number(m_service->serverPort()));
        // HOME shows that the service passes on its own environment, here the isolated home.
        QCOMPARE(env.value("HOME"), m_home.path()); // the application's own environment
        // No command-line arguments reach the server; everything goes through the environment.
        QVERIFY(readAllOf(dump).contains("args:0\n"));
        const QString firstToken = env.value("INKWRIGHT_API_TOKEN");
        // The token is 64 lowercase hexadecimal characters.
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(firstToken).hasMatch());

        // A new selection waits for the next start.
        Settings::shared().setValue(kAIModelSelectionKey, "qwen-2.5-14b-q4");
        m_service->startServer();
        QCOMPARE(m_service->activeModel().id, QStringLiteral("llama-3.2-3b-q4"));
        // Only a full stop and start reads the new selection and reruns the wrapper, whose dump is
        // then read again.
        m_service->stopServer();
        QVERIFY(startAndWait(*m_service));
        QCOMPARE(m_service->activeModel().id, QStringLiteral("qwen-2.5-14b-q4"));
        env = readEnvironmentDump(dump);
        QCOMPARE(env.value("INKWRIGHT_MODEL_ID"), QStringLiteral("qwen-2.5-14b-q4"));
        QCOMPARE(env.value("INKWRIGHT_CONTEXT_TOKENS"), QStringLiteral("32768"));
        QVERIFY(env.value("INKWRIGHT_API_TOKEN") != firstToken); // a fresh token per launch
    }

    void exitIsReportedWithItsStatus()
    {
        m_service = makeService();
        QVERIFY(startAndWait(*m_service));
        ::kill(pid_t(m_service->serverProcessId()), SIGKILL);
        // The server was killed with SIGKILL, signal 9, which the status reports as its code.
        QVERIFY(waitFor([&] { return !m_service->hasServerProcess(); }));
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Local AI exited (code 9)"));
        QVERIFY(!m_service->isServerRunning());

        // An exit before readiness is an exit, not a time-out; its output is logged.
        const QString script = writeScript(m_dir->path() + "/early", "echo 'cannot load model'\nexit 3");
        m_service = makeService(QStringList{script});
        m_service->startServer();
        QVERIFY(waitFor([&] { return m_service->serverStatus() != kStarting; }));
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Local AI exited (code 3)"));
        // Its last words reach the log even when the exit is reported before the output is read out.
        QVERIFY(waitFor([&] { return readAllOf(ServerSupervisor::serverLogPath()).endsWith("] cannot load model\n"); }));
        // A new start launches again.
        m_service->startServer();
        // A fresh launch shows the starting status at once.
        QCOMPARE(m_service->serverStatus(), kStarting);
        QVERIFY(waitFor([&] { return m_service->serverStatus() != kStarting; }));
    }

    void stopKillsAServerThatIgnoresTerminate()
    {
        // This "server" notes SIGTERM and runs on; only a kill ends it.
        const QString script = writeScript(m_dir->path() + "/stubborn",
                                           "trap 'echo ignoring TERM' TERM\necho deaf\nwhile :; do sleep 0.2; done");
        // The trap prints a line on SIGTERM and the loop keeps running, so only SIGKILL ends it.
        // The echo of deaf marks that the script is up.
        m_service = makeService(QStringList{script});
        m_service->startServer();
        QVERIFY(waitFor([&] { return readAllOf(ServerSupervisor::serverLogPath()).contains("deaf"); }));
        const qint64 pid = m_service->serverProcessId();
        m_service->stopServer();
        // The process is gone as soon as stopServer returns, whatever it did with SIGTERM.
        QVERIFY(!processExists(pid));
        // It was asked to stop first.
        QVERIFY(waitFor([&] { return readAllOf(ServerSupervisor::serverLogPath()).contains("ignoring TERM"); }));
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Stopped"));
    }

    void stopWithoutWaitingShowsProgressThenStartsAgain()
    {
        // This "server" ignores SIGTERM, so the stop must end with SIGKILL after its bounded wait;
        // none of it may hold the caller up.
        const QString script = writeScript(m_dir->path() + "/stubborn", "trap '' TERM\necho deaf\nexec sleep 60");
        // An empty TERM trap makes the shell ignore SIGTERM, and that ignored disposition survives
        // the exec into sleep.
        m_service = makeService(QStringList{script});
        m_service->startServer();
        QVERIFY(waitFor([&] { return readAllOf(ServerSupervisor::serverLogPath()).contains("deaf"); }));
        const qint64 pid = m_service->serverProcessId();
        QStringList seen;
        QObject context;
        connect(m_service.get(), &LocalAIService::serverStatusChanged, &context, [&] { seen << m_service->serverStatus(); });

        // The call returns at once with a future that finishes when the process has ended.
        QFuture<void> stopped = m_service->stopServerAsync();
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Stopping\u2026"));
        QVERIFY(!m_service->isServerRunning());
        QVERIFY(!stopped.isFinished());
        QVERIFY(processExists(pid)); // it ignored the request; the call returned all the same
        m_service->startServer();   // waits for the stop instead of seeing a running process
        // The process id stays the old one while the stop is still pending.
        QCOMPARE(m_service->serverProcessId(), pid);

        // The long wait allows for the service's bounded wait before it sends SIGKILL.
        QVERIFY(waitFor([&] { return stopped.isFinished(); }, 15000));
        QVERIFY(!processExists(pid));
        QVERIFY(waitFor([&] { return m_service->serverProcessId() != 0; }));
        QVERIFY(m_service->serverProcessId() != pid);
        // The first three status changes show the stop completing before the queued start begins.
        QCOMPARE(seen.mid(0, 3), (QStringList{"Stopping\u2026", "Stopped", kStarting}));
    }

    void restartBringsTheServerBackWithTheNewSelection()
    {
        m_service = makeService();
        QVERIFY(startAndWait(*m_service));
        const qint64 pid = m_service->serverProcessId();
        Settings::shared().setValue(kAIModelSelectionKey, "llama-3.2-3b-q4");
        // restartServer returns before the new server is ready, so isServerRunning is false right
        // after it.
        m_service->restartServer();
        QVERIFY(!m_service->isServerRunning());
        QVERIFY(waitFor([&] { return m_service->isServerRunning(); }));
        QVERIFY(m_service->serverProcessId() != pid);
        QVERIFY(!processExists(pid));
        QCOMPARE(m_service->activeModel().id, QStringLiteral("llama-3.2-3b-q4"));
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Running"));
    }

    void outputIsLoggedWhileTheMainThreadIsBusy()
    {
        // The second line comes 0.3 seconds after the first, by which time the test has stopped
        // processing events.
        const QString script = writeScript(m_dir->path() + "/chatty", "echo one\nsleep 0.3\necho two\nexec sleep 60");
        m_service = makeService(QStringList{script});
        m_service->startServer();
        QVERIFY(waitFor([&] { return readAllOf(ServerSupervisor::serverLogPath()).contains("] one\n"); }));
        // No event is processed from here on: the second line still reaches the log.
        QDeadlineTimer deadline(60000);
        // The loop yields instead of processing events, which proves the output is read and logged
        // off the main thread.
        while (!readAllOf(ServerSupervisor::serverLogPath()).contains("] two\n") && !deadline.hasExpired())
            QThread::yieldCurrentThread();
        QVERIFY(readAllOf(ServerSupervisor::serverLogPath()).contains("] two\n"));
    }

    void serverDiesWithTheApplication()
    {
        // An application that is killed outright cannot stop its server; the server must go too.
        QProcess helper;
        // This variable makes main run runServiceHelper instead of the tests.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("INKWRIGHT_TEST_SERVICE_HELPER", "1");
        helper.setProcessEnvironment(env);
        helper.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(helper.waitForStarted());
        QByteArray line;
        // Lines are read until one starts with "server ", or until the helper ends without
        // printing one.
        QVERIFY(waitFor([&] {
            while (helper.canReadLine() && !line.startsWith("server "))
                line = helper.readLine().trimmed();
            return line.startsWith("server ") || helper.state() == QProcess::NotRunning;
        }));
        QVERIFY2(line.startsWith("server "), line.constData());
        // Skips the seven characters of "server " to read the process id.
        const qint64 serverPid = line.mid(7).toLongLong();
        QVERIFY(processExists(serverPid));
        ::kill(pid_t(helper.processId()), SIGKILL);
        // Killing the helper outright gives it no chance to stop its server itself.
        QVERIFY(helper.waitForFinished());
        // The server must end within five seconds of its application.
        QVERIFY(waitFor([&] { return !processExists(serverPid); }, 5000));
    }

    // Another program (another user's server, say) holds the first-choice port: ours listens on a
    // free loopback port instead, with its own token, and nothing is sent to the other one.
    void anotherProgramOnThePortGetsAServerOnAFreePort_data()
    {
        // Two rows: a port that is merely bound, and one with a listening socket. Both must move
        // the service to another port.
        QTest::addColumn<bool>("listening");
        QTest::newRow("socket bound to the port") << false;
        QTest::newRow("program listening on the port") << true;
    }

    void anotherProgramOnThePortGetsAServerOnAFreePort()
    {
        QFETCH(bool, listening);
        // The holder sits in a unique_ptr so the port can be released midway through the test.
        auto holder = std::make_unique<HeldPort>();
        const quint16 first = holder->port();
        QVERIFY(first != 0);
        if (listening)
            QVERIFY(::listen(holder->fd(), 8) == 0);

        const QString dump = m_dir->path() + "/env.txt";
        const QString script = writeScript(m_dir->path() + "/wrapper", "env > '" + dump.toUtf8() + "'\nexec '"
                                                                             + TestServer::binaryPath().toUtf8() + "'");
        LocalAIService::Config config;
        // The held port is the service's first choice.
        config.serverPort = first;
        config.executableCandidates = QStringList{script};
        m_service = std::make_unique<LocalAIService>(config);
        StdoutCapture out;
        QVERIFY(startAndWait(*m_service));
        out.restore();
        const quint16 used = m_service->serverPort();
        QVERIFY(used != first);
        // The move is printed with both port numbers.
        QVERIFY2(out.lines().contains(QStringLiteral("Port %1 is in use by another program; inkwright-server will listen on port %2")
                                          .arg(first)
                                          .arg(used)),
                 qPrintable(out.text()));
        const QHash<QString, QString> env = readEnvironmentDump(dump);
        QCOMPARE(env.value("INKWRIGHT_SERVER_PORT"), QString::number(used));
        QCOMPARE(env.value("INKWRIGHT_API_TOKEN").size(), 64);

        // A chat answers there.
        m_service->sendMessage("Summarize the harbor notes", QString::fromUtf8(longDocument()), {}, {});
        // A chat through the fallback port must answer and use the document.
        QVERIFY(waitUntilIdle(*m_service, 60000));
        const QString answer = m_service->chatMessages().last().content;
        QVERIFY(!answer.isEmpty());
        QVERIFY2(m_service->contextStatus().startsWith("Using document"), qPrintable(answer));
        // Nobody knocked at the other program's door.
        if (listening) {
            // A zero-timeout poll returning 0 means no connection is waiting on the held socket.
            pollfd waiting{holder->fd(), POLLIN, 0};
            QCOMPARE(::poll(&waiting, 1, 0), 0);
        }

        // Once the port is free again, the next start takes it.
        m_service->stopServer();
        // Releasing the port after the stop lets the next start take the first choice again.
        holder.reset();
        QVERIFY(startAndWait(*m_service));
        QCOMPARE(m_service->serverPort(), first);
    }

    void startupTimesOutButLeavesTheProcess()
    {
        // The server stays "not ready" while its model server does not answer; the model server's
        // port is held here, so nothing can answer there before the time limit.
        HeldPort upstream;
        // The held port refuses connections, so the server's upstream never answers and readiness
        // cannot come.
        QVERIFY(upstream.port() != 0);
        qputenv("INKWRIGHT_UPSTREAM_URL", upstream.url());
        m_service = makeService(std::nullopt, 2);
        StdoutCapture out;
        m_service->startServer();
        QVERIFY(waitFor([&] { return m_service->serverStatus() != kStarting; }, 20000));
        out.restore();
        QVERIFY2(m_service->serverStatus() == QStringLiteral("Local AI startup timed out"),
                 qPrintable(m_service->serverStatus() + u'\n' + out.text()));
        QVERIFY(out.lines().contains("Local AI Server failed to respond to health check."));
        QVERIFY(!m_service->isServerRunning());
        // A time-out leaves the process running; it is not killed.
        QVERIFY(m_service->hasServerProcess());
        const qint64 pid = m_service->serverProcessId();
        m_service->startServer(); // the process still runs: nothing happens
        QCOMPARE(m_service->serverProcessId(), pid);
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Local AI startup timed out"));
    }

    void becomesRunningOnceTheServerIsReadyAndAsksForSuggestions()
    {
        HeldPort upstreamPort; // nobody answers there until the test says so
        QVERIFY(upstreamPort.port() != 0);
        qputenv("INKWRIGHT_UPSTREAM_URL", upstreamPort.url());
        const QString docPath = m_dir->path() + "/doc.md";
        QVERIFY(writeFile(docPath, longDocument()));
        m_service = makeService();
        // The active file is set before the start, so the suggestions fetched on readiness are for
        // this document.
        m_service->setActiveFile(QUrl::fromLocalFile(docPath));

        m_service->startServer();
        // The server answers "/health" with 503 while its model server is away.
        QVERIFY(waitFor([&] { return readAllOf(ServerSupervisor::serverLogPath()).contains("listening on"); }));
        // The server has printed that it is listening, yet the status is still starting because
        // its health check fails.
        QCOMPARE(m_service->serverStatus(), kStarting);
        QVERIFY(!m_service->isServerRunning());

        FakeUpstream upstream;
        // Listening on the held port hands it to the fake upstream, so a later health attempt can
        // succeed.
        QVERIFY(upstreamPort.listenWith(upstream));
        // Attempts are a second apart; the limit is generous for a loaded machine.
        QVERIFY(waitFor([&] { return m_service->isServerRunning(); }, 60000));
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Running"));
        // Readiness triggers a suggestion fetch for the active file.
        QVERIFY(waitFor([&] { return !m_service->suggestedContexts().isEmpty(); }));
    }

private:
    // m_home lasts for the whole run, while m_dir and m_service are replaced for each test.
    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalAIService> m_service;
};

// Helper mode: this program, started by serverDiesWithTheApplication, starts a server through
// its own service, prints the server's process id and waits to be killed.
static int runServiceHelper(int argc, char *argv[])
{
    // The helper has its own application and temporary home, and it exits with 1 if the server
    // does not start.
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    isolateHome(home.path());
    auto service = makeService();
    if (!startAndWait(*service))
        return 1;
    // The id is flushed at once so the parent can read it while this process keeps running.
    std::printf("server %lld\n", service->serverProcessId());
    std::fflush(stdout);
    // The event loop runs until the process is killed.
    return app.exec();
}

int main(int argc, char *argv[])
{
    // The helper is chosen before any test object exists, so a helper run never executes tests.
    if (qEnvironmentVariableIsSet("INKWRIGHT_TEST_SERVICE_HELPER"))
        return runServiceHelper(argc, argv);
    QCoreApplication app(argc, argv);
    TestLocalAIServer test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localaiserver.moc"
