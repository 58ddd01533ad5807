// The companion server process of LocalAIService: search, launch, log, health poll, exit, stop.
#include "LocalAIService.h"

#include "Documents/DocumentStore.h"
#include "LocalAIServiceInternal.h"
#include "Foundation/Settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

const QString kServerName = QStringLiteral("inkwright-server");
// After a health check that is not ready, the poll waits this long before asking again, so each
// round takes up to the 500 ms request limit plus this pause.
constexpr int kPollPauseMs = 1000;
// stopServer waits this long after terminate and, if needed, as long again after kill, so a stop
// can block the calling thread for up to 10 seconds.
constexpr int kStopWaitMs = 5000;

QString freshToken()
{
    // 256 bits from the system's cryptographic source.
    QByteArray bytes(32, Qt::Uninitialized);
    // generate fills the range as eight 32-bit words, which covers all 32 bytes because the byte
    // count is a multiple of four.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(bytes.data()),
                                         reinterpret_cast<quint32 *>(bytes.data() + bytes.size()));
    // Hex encoding turns the 32 bytes into 64 characters drawn only from 0-9 and a-f, which can go
    // into an environment variable as they are.
    return QString::fromLatin1(bytes.toHex());
}

QString quotedList(const QStringList &paths)
{
    QStringList quoted;
    for (const QString &path : paths)
        quoted << u'"' + path + u'"';
    // For the paths /a and /b the result is ["/a", "/b"], used only in the not-found message.
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Executable and environment

QStringList LocalAIService::defaultExecutableCandidates()
{
    QStringList candidates;
    const QString appDir = QCoreApplication::applicationDirPath();
    if (!appDir.isEmpty()) {
        candidates << appDir + u'/' + kServerName;
        // cleanPath resolves the "..", so an application folder /opt/app/bin gives
        // /opt/app/libexec/inkwright/inkwright-server.
        candidates << QDir::cleanPath(appDir + QStringLiteral("/../libexec/inkwright/") + kServerName);
    }
    // Development folders fixed at build time: the build tree this library was built in, then
    // the source tree's default build folder.
    candidates << QStringLiteral(INKWRIGHT_BUILD_BIN_DIR) + u'/' + kServerName;
    // The order matters: launchServerProcess takes the first path that exists, so an installed
    // copy beside the application wins over development builds.
    candidates << QStringLiteral(INKWRIGHT_SOURCE_DIR) + QStringLiteral("/build/bin/") + kServerName;
    return candidates;
}

QStringList LocalAIService::executableCandidates() const
{
    // A configured list replaces the defaults entirely and is not merged with them; an empty list
    // means no path is ever found.
    return m_config.executableCandidates ? *m_config.executableCandidates : defaultExecutableCandidates();
}

int LocalAIService::serverThreadCount(int processors)
{
    // The count is clamped to between 4 and 8: 2 processors give 4, 9 give 7, and 16 give 8.
    return std::min(std::max(processors - 2, 4), 8);
}

QProcessEnvironment LocalAIService::serverEnvironment(const QProcessEnvironment &base, const AIModelOption &model,
                                                      int processors, quint16 port, const QString &token)
{
    QProcessEnvironment environment = base;
    // These two are fixed at 4 whatever the processor count; only INKWRIGHT_THREADS follows
    // serverThreadCount.
    environment.insert(QStringLiteral("RAYON_NUM_THREADS"), QStringLiteral("4"));
    environment.insert(QStringLiteral("OMP_NUM_THREADS"), QStringLiteral("4"));
    environment.insert(QStringLiteral("INKWRIGHT_MODEL_ID"), model.id);
    environment.insert(QStringLiteral("INKWRIGHT_CONTEXT_TOKENS"), QString::number(model.contextTokens));
    environment.insert(QStringLiteral("INKWRIGHT_THREADS"), QString::number(serverThreadCount(processors)));
    // The server listens on the default port by itself; an inherited override would send it
    // somewhere the service does not look.
    if (port == defaultServerPort)
        environment.remove(QStringLiteral("INKWRIGHT_SERVER_PORT"));
    else
        environment.insert(QStringLiteral("INKWRIGHT_SERVER_PORT"), QString::number(port));
    // A new token is made for each spawn, so a server from an earlier start cannot be addressed
    // with it.
    environment.insert(QStringLiteral("INKWRIGHT_API_TOKEN"), token);
    return environment;
}

// ---------------------------------------------------------------------------------------------
// Log

QString LocalAIService::serverLogPath()
{
    const QString base = dataDirectory();
    // An empty data directory gives an empty path, and launchServerProcess then removes no log.
    return base.isEmpty() ? QString() : base + QStringLiteral("/server.log");
}

void LocalAIService::appendServerLog(const QString &line)
{
    const QString base = dataDirectory();
    if (base.isEmpty())
        return;
    // The folder is created and the file opened and closed again for every line, so each line is
    // on disk before the next one arrives.
    QDir().mkpath(base);
    QFile file(base + QStringLiteral("/server.log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    file.write((u'[' + stamp + QStringLiteral("] ") + line + u'\n').toUtf8());
}

std::optional<QString> LocalAIService::decodeServerOutput(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return std::nullopt;
    // Being stateless, the decoder sees each chunk alone: a chunk that is not complete UTF-8 by
    // itself, for example one that ends in the middle of a character, makes hasError true and is
    // dropped whole.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(chunk);
    if (decoder.hasError())
        return std::nullopt;
    return text.trimmed();
}

void LocalAIService::handleServerOutput(const QByteArray &chunk)
{
    const auto text = decodeServerOutput(chunk);
    if (!text)
        return;
    // The console line has a prefix; the log file gets the same text without it but with a time
    // stamp.
    printLine(QStringLiteral("[Local AI Server] ") + *text);
    appendServerLog(*text);
}

// ---------------------------------------------------------------------------------------------
// Start

void LocalAIService::startServer()
{
    // Only a live process stops the call; a process object that has already exited falls through
    // and is forgotten below.
    if (m_serverProcess && m_serverProcess->state() != QProcess::NotRunning)
        return;
    // The model is read from the settings on each start, so a changed selection takes effect at
    // the next start.
    setActiveModel(AIModelOption::resolveStoredSelection(Settings::shared()));
    forgetServerProcess();
    setIsServerRunning(false);
    // Zeroing the task id makes any probe or health poll still under way from an earlier start
    // find a mismatch and stop.
    cancelStartupTask();
    setServerStatus(LocalAIText::starting());
    launchServerProcess();
}

void LocalAIService::forgetServerProcess()
{
    if (m_serverProcess) {
        // Its exit, if not yet seen, must not touch the state of a newer start.
        m_serverProcess->disconnect(this);
        // deleteLater rather than delete, because this can run inside the process's own finished
        // signal through handleServerExit.
        m_serverProcess->deleteLater();
        m_serverProcess = nullptr;
    }
    m_token.clear();
}

void LocalAIService::cancelStartupTask()
{
    // Task ids come from ++m_nextTaskId and so start at 1; 0 therefore never matches a live task.
    m_startupTaskId = 0;
}

void LocalAIService::launchServerProcess()
{
    const QString logPath = serverLogPath();
    // Removing the old log means the file holds only the output of this start.
    if (!logPath.isEmpty())
        QFile::remove(logPath);

    const QStringList candidates = executableCandidates();
    QString executable;
    for (const QString &candidate : candidates) {
        // Only existence is checked; a path that exists but cannot be run is reported later as a
        // start failure.
        if (QFileInfo::exists(candidate)) {
            executable = candidate;
            break;
        }
    }
    if (executable.isEmpty()) {
        setServerStatus(QStringLiteral("Binary not found. Build server first."));
        printLine(QStringLiteral("inkwright-server binary not found. Paths checked: ") + quotedList(candidates));
        return;
    }

    // Something that already answers on the port is not ours: we would talk to it instead of
    // our own server, so neither launch nor send it anything.
    const quint64 taskId = ++m_nextTaskId;
    // This task id is carried through the probe, the spawn and every health poll, and each step
    // checks it before acting.
    m_startupTaskId = taskId;
    QNetworkRequest probe = makeRequest(QStringLiteral("/health"), LocalAIText::healthTimeoutMs, false);
    // The Authorization value that makeRequest may set is replaced by an empty one, so the token
    // is not sent to whatever holds the port.
    probe.setRawHeader("Authorization", QByteArray());
    QNetworkReply *reply = m_network->get(probe);
    connect(reply, &QNetworkReply::finished, this, [this, reply, taskId, executable] {
        reply->deleteLater();
        if (m_startupTaskId != taskId)
            return;
        // Any HTTP status, even 401 or 404, means a program answers on the port; a refused
        // connection or a timeout gives no status, so the launch goes ahead.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            m_startupTaskId = 0;
            const QString status = QStringLiteral("Port %1 is in use by another program").arg(m_config.serverPort);
            setServerStatus(status);
            printLine(QStringLiteral("Not starting inkwright-server: ") + status);
            return;
        }
        spawnServerProcess(executable, taskId);
    });
}

void LocalAIService::spawnServerProcess(const QString &executable, quint64 taskId)
{
    m_token = freshToken();
    auto *process = new QProcess(this);
    process->setProgram(executable);
    process->setArguments({});
    // Merging the channels lets the server's error output arrive through readyReadStandardOutput
    // and reach the console and the log.
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessEnvironment(serverEnvironment(QProcessEnvironment::systemEnvironment(), m_activeModel,
                                                     QThread::idealThreadCount(), m_config.serverPort, m_token));
    // The parent's id is read here, before the fork, so that the child can compare it after the
    // fork.
    const pid_t parent = getpid();
    process->setChildProcessModifier([parent] {
        // The server must not outlive the application, even when the application crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // This runs in the child between fork and exec: if the application died before prctl took
        // effect, no death signal would ever come, so the child exits at once instead.
        if (::getppid() != parent)
            ::_exit(1);
    });
    connect(process, &QProcess::readyReadStandardOutput, this,
            [this, process] { handleServerOutput(process->readAllStandardOutput()); });

    process->start();
    // On failure no exit handler is connected yet; the token and task id are dropped, and
    // m_serverProcess keeps whatever it held before.
    if (!process->waitForStarted()) {
        const QString error = process->errorString();
        process->disconnect(this);
        process->deleteLater();
        m_token.clear();
        m_startupTaskId = 0;
        setServerStatus(QStringLiteral("Start failed: ") + error);
        printLine(QStringLiteral("Failed to run inkwright-server: ") + error);
        return;
    }

    m_serverProcess = process;
    setIsServerRunning(false);
    setServerStatus(LocalAIText::starting());
    printLine(QStringLiteral("Started inkwright-server process. Polling health check..."));
    // The exit handler is connected only after a successful start, so the failure path above needs
    // no handling of a finished signal.
    connect(process, &QProcess::finished, this,
            [this, process](int exitCode, QProcess::ExitStatus) { handleServerExit(process, exitCode); });
    // The deadline is in milliseconds since the epoch; the cast to qint64 keeps a large limit in
    // seconds from overflowing int when multiplied by 1000.
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + qint64(m_config.startupTimeLimitSeconds) * 1000;
    pollServerHealth(taskId, process, deadline);
}

// ---------------------------------------------------------------------------------------------
// Health

void LocalAIService::checkServerHealth(std::function<void(bool)> done)
{
    QNetworkReply *reply = m_network->get(makeRequest(QStringLiteral("/health"), LocalAIText::healthTimeoutMs, false));
    connect(reply, &QNetworkReply::finished, this, [reply, done] {
        reply->deleteLater();
        // A reply without a status, such as a timeout after 500 ms, converts to 0, so only a real
        // 200 counts as ready.
        done(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200);
    });
}

void LocalAIService::pollServerHealth(quint64 taskId, QPointer<QProcess> process, qint64 deadlineMs)
{
    // process is a QPointer, so a process already forgotten and deleted reads as null and counts
    // as not running.
    const bool running = process && process->state() != QProcess::NotRunning;
    if (m_startupTaskId != taskId)
        return; // cancelled: no further change
    // When the process has exited, the poll ends quietly because handleServerExit reports the
    // exit; only a timeout with the process still alive sets a status here.
    if (!running || QDateTime::currentMSecsSinceEpoch() >= deadlineMs) {
        m_startupTaskId = 0;
        if (running) {
            setIsServerRunning(false);
            setServerStatus(QStringLiteral("Local AI startup timed out"));
            printLine(QStringLiteral("Local AI Server failed to respond to health check."));
        }
        return;
    }
    checkServerHealth([this, taskId, process, deadlineMs](bool ready) {
        if (m_startupTaskId != taskId)
            return;
        if (!ready) {
            // Not ready: one more round after the pause, with the same deadline and task id, so a
            // cancel or a newer start still stops the chain.
            QTimer::singleShot(kPollPauseMs, Qt::PreciseTimer, this,
                               [this, taskId, process, deadlineMs] { pollServerHealth(taskId, process, deadlineMs); });
            return;
        }
        m_startupTaskId = 0;
        setIsServerRunning(true);
        setServerStatus(LocalAIText::running());
        printLine(QStringLiteral("Local AI Server is fully ready. Fetching initial document suggestions..."));
        // After the server first becomes ready, the active document is loaded and suggestions are
        // asked for it; a failed load asks nothing.
        if (const auto url = m_activeFileURL) {
            DocumentStore::load(*url).then(this, [this, url](const DocumentLoadResult &result) {
                if (result.ok)
                    fetchSuggestions(result.text, url);
            });
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Exit and stop

void LocalAIService::handleServerExit(QProcess *process, int exitCode)
{
    // An exit of a process that is no longer the current one, for example one replaced by a newer
    // start, changes nothing.
    if (process != m_serverProcess)
        return;
    // Output still buffered when the process ended is read before the process is forgotten.
    handleServerOutput(process->readAllStandardOutput());
    cancelStartupTask();
    forgetServerProcess();
    setIsServerRunning(false);
    // A status already set to Stopped is kept; any other exit is reported with its exit code.
    if (m_serverStatus != LocalAIText::stopped())
        setServerStatus(QStringLiteral("Local AI exited (code %1)").arg(exitCode));
}

qint64 LocalAIService::serverProcessId() const
{
    // 0 means no server process is held.
    return m_serverProcess ? m_serverProcess->processId() : 0;
}

void LocalAIService::stopServer()
{
    cancelStartupTask();
    cancelSuggestionsTask();
    if (m_generation)
        cancelGeneration();
    if (QProcess *process = m_serverProcess) {
        printLine(QStringLiteral("Stopping Local AI Server subprocess..."));
        // This exit is ours: it must not be reported as one.
        disconnect(process, &QProcess::finished, this, nullptr);
        // Idle keep-alive connections would hold the server's shutdown until they time out.
        m_network->clearConnectionCache();
        process->terminate();
        // Both waits block the calling thread; kill follows only if terminate has not ended the
        // process within 5 seconds.
        if (!process->waitForFinished(kStopWaitMs)) {
            process->kill();
            process->waitForFinished(kStopWaitMs);
        }
        // The output reader is still connected at this point, so the last output is drained and
        // logged before forgetProcess removes it.
        handleServerOutput(process->readAllStandardOutput());
        forgetServerProcess();
        setIsServerRunning(false);
        setServerStatus(LocalAIText::stopped());
        printLine(QStringLiteral("Local AI Server stopped."));
    } else {
        // With no process there is nothing to stop, but a start still at its probe stage was
        // cancelled above, and the state is reset to Stopped.
        m_token.clear();
        setIsServerRunning(false);
        setServerStatus(LocalAIText::stopped());
    }
}
