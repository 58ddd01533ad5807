/*
 * Runs the local AI server as a child process, from launch to exit. start() reads the stored
 * model, launch() picks the first existing executable and a loopback port, spawn() starts the
 * process with a fresh token in its environment, and pollHealth() asks the CompanionClient for
 * health until it answers 200 or the deadline passes. Standard output and error go through one
 * pipe, read by a detached thread that logs each chunk and, through the shared OutputLink, queues
 * outputDrained() back here. Ids from m_nextTaskId let stale health polls and stale drained
 * notices be ignored. An exit is reported once the exit code and either the drained notice or the
 * grace timer are in; stop() blocks, while stopAsync() returns a future completed by finishStop(),
 * which restarts the server if start() came in the meantime.
 */
#include "ServerSupervisor.h"

#include "CompanionClient.h"
#include "LocalAIServiceConfig.h"
#include "ServiceLog.h"
#include "SessionStore.h"
#include "Foundation/Settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QPromise>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTcpServer>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

// File name looked up in each candidate folder.
const QString kServerName = QStringLiteral("inkwright-server");
constexpr int kPollPauseMs = 1000;
// Bounds each blocking wait in stop() as well as the async kill timer.
constexpr int kStopWaitMs = 5000;
// After the process has exited, how long its output may take to be read to its end before the
// exit is reported anyway (a child of the server may hold the pipe open).
constexpr int kDrainGraceMs = 1000;

// reportExit() compares the status with this text, so a stopped status is never replaced by an
// exit message.
QString stoppedText() { return ServerSupervisor::tr("Stopped"); }
QString startingText() { return ServerSupervisor::tr("Starting\u2026"); }

QString freshToken()
{
    // 256 bits from the system's cryptographic source.
    QByteArray bytes(32, Qt::Uninitialized);
    // Fills the 32 bytes as eight quint32 values; the hex form is 64 characters.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(bytes.data()),
                                         reinterpret_cast<quint32 *>(bytes.data() + bytes.size()));
    return QString::fromLatin1(bytes.toHex());
}

QString quotedList(const QStringList &paths)
{
    QStringList quoted;
    for (const QString &path : paths)
        quoted << u'"' + path + u'"';
    // {"/a", "/b"} becomes ["/a", "/b"], with each path in double quotes.
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

} // namespace

// Shared by the supervisor and the output reader of one process: the reader tells the
// supervisor, while it exists, that the output has been read to its end.
struct ServerSupervisor::OutputLink {
    // Guards owner against being cleared by the destructor while a reader thread queues a call.
    QMutex lock;
    // Null once the supervisor is destroyed; reader threads then queue nothing.
    ServerSupervisor *owner = nullptr;
};

// m_link is shared with reader threads, so it outlives the supervisor while a thread is still
// reading.
ServerSupervisor::ServerSupervisor(CompanionClient &client, const LocalAIServiceConfig &config, QObject *parent)
    : QObject(parent), m_client(client), m_config(config), m_status(stoppedText()),
      m_link(std::make_shared<OutputLink>())
{
    m_link->owner = this;
    m_exitGrace.setSingleShot(true);
    m_exitGrace.setInterval(kDrainGraceMs);
    // When output is not drained in time after an exit, the grace timer reports the exit anyway.
    connect(&m_exitGrace, &QTimer::timeout, this, &ServerSupervisor::reportExit);
    m_killTimer.setSingleShot(true);
    m_killTimer.setInterval(kStopWaitMs);
    // Escalates an async stop to kill() if the process has not exited within kStopWaitMs;
    // finishStop() stops this timer.
    connect(&m_killTimer, &QTimer::timeout, this, [this] {
        if (m_process)
            m_process->kill();
    });
}

ServerSupervisor::~ServerSupervisor()
{
    {
        QMutexLocker locker(&m_link->lock);
        m_link->owner = nullptr;
    }
    if (m_process) {
        // Disconnected so the exit is not reported during destruction; stop() then blocks until
        // the process ends or both waits run out.
        m_process->disconnect(this);
        stop();
    }
}

// ---------------------------------------------------------------------------------------------
// Executable and environment

QStringList ServerSupervisor::defaultExecutableCandidates()
{
    QStringList candidates;
    const QString appDir = QCoreApplication::applicationDirPath();
    if (!appDir.isEmpty()) {
        // Checked in this order: beside the application, then in a libexec folder one level up,
        // then the development folders.
        candidates << appDir + u'/' + kServerName;
        candidates << QDir::cleanPath(appDir + QStringLiteral("/../libexec/inkwright/") + kServerName);
    }
    // Development folders fixed at build time: the build tree this library was built in, then
    // the source tree's default build folder.
    candidates << QStringLiteral(INKWRIGHT_BUILD_BIN_DIR) + u'/' + kServerName;
    candidates << QStringLiteral(INKWRIGHT_SOURCE_DIR) + QStringLiteral("/build/bin/") + kServerName;
    return candidates;
}

QStringList ServerSupervisor::executableCandidates() const
{
    // A configured list replaces the defaults entirely.
    return m_config.executableCandidates ? *m_config.executableCandidates : defaultExecutableCandidates();
}

int ServerSupervisor::serverThreadCount(int processors)
{
    // Clamped to 4..8: 4 processors give 4, 8 give 6, 16 give 8.
    return std::min(std::max(processors - 2, 4), 8);
}

QProcessEnvironment ServerSupervisor::serverEnvironment(const QProcessEnvironment &base, const AIModelOption &model,
                                                        int processors, quint16 port, const QString &token)
{
    // Built on a copy of base; the model, context size, thread counts and token are always set,
    // overriding any inherited values.
    QProcessEnvironment environment = base;
    environment.insert(QStringLiteral("RAYON_NUM_THREADS"), QStringLiteral("4"));
    environment.insert(QStringLiteral("OMP_NUM_THREADS"), QStringLiteral("4"));
    environment.insert(QStringLiteral("INKWRIGHT_MODEL_ID"), model.id);
    environment.insert(QStringLiteral("INKWRIGHT_CONTEXT_TOKENS"), QString::number(model.contextTokens));
    environment.insert(QStringLiteral("INKWRIGHT_THREADS"), QString::number(serverThreadCount(processors)));
    // The server listens on the default port by itself; an inherited override would send it
    // somewhere the service does not look.
    if (port == LocalAIServiceConfig::defaultServerPort)
        environment.remove(QStringLiteral("INKWRIGHT_SERVER_PORT"));
    else
        environment.insert(QStringLiteral("INKWRIGHT_SERVER_PORT"), QString::number(port));
    // spawn() hands the same token to the client, so client and server hold the same value.
    environment.insert(QStringLiteral("INKWRIGHT_API_TOKEN"), token);
    return environment;
}

// ---------------------------------------------------------------------------------------------
// Output and log

QString ServerSupervisor::serverLogPath()
{
    const QString base = SessionStore::dataDirectory();
    // An empty data directory means no server log.
    return base.isEmpty() ? QString() : base + QStringLiteral("/server.log");
}

void ServerSupervisor::appendServerLog(const QString &line)
{
    const QString base = SessionStore::dataDirectory();
    if (base.isEmpty())
        return;
    // Each line reopens the file in append mode, creating the folder if needed, and is prefixed
    // with a local timestamp in brackets.
    QDir().mkpath(base);
    QFile file(base + QStringLiteral("/server.log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    file.write((u'[' + stamp + QStringLiteral("] ") + line + u'\n').toUtf8());
}

std::optional<QString> ServerSupervisor::decodeServerOutput(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return std::nullopt;
    // Stateless: each chunk is decoded alone, and a chunk the decoder flags as invalid is dropped
    // whole instead of being logged in part.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(chunk);
    if (decoder.hasError())
        return std::nullopt;
    // Trimming drops the trailing newline; a chunk holding several lines is logged as one entry.
    return text.trimmed();
}

void ServerSupervisor::handleServerOutput(const QByteArray &chunk)
{
    // Runs on the reader thread and touches no member state.
    const auto text = decodeServerOutput(chunk);
    if (!text)
        return;
    ServiceLog::printLine(QStringLiteral("[Local AI Server] ") + *text);
    appendServerLog(*text);
}

// ---------------------------------------------------------------------------------------------
// Start

void ServerSupervisor::setStatus(const QString &status)
{
    m_status = status;
    emit statusChanged(status);
}

void ServerSupervisor::start()
{
    // A start during an async stop is deferred; finishStop() runs it once the old process is gone.
    if (m_stopping) {
        m_startAfterStop = true;
        return;
    }
    // Nothing to do while a process is starting or running.
    if (m_process && m_process->state() != QProcess::NotRunning)
        return;
    m_model = AIModelOption::resolveStoredSelection(Settings::shared());
    emit modelChosen(m_model);
    // Clears an exited process before the new launch, so its late signals change nothing.
    forgetProcess();
    emit runningChanged(false);
    cancelStartup();
    setStatus(startingText());
    launch();
}

void ServerSupervisor::forgetProcess()
{
    m_exitGrace.stop();
    if (m_process) {
        // Its exit, if not yet seen, must not touch the state of a newer start.
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    m_exitCode.reset();
    m_client.setToken(QString());
}

void ServerSupervisor::launch()
{
    // The log is deleted on each launch, so it holds only this run's output.
    const QString logPath = serverLogPath();
    if (!logPath.isEmpty())
        QFile::remove(logPath);

    const QStringList candidates = executableCandidates();
    QString executable;
    for (const QString &candidate : candidates) {
        if (QFileInfo::exists(candidate)) {
            executable = candidate;
            break;
        }
    }
    if (executable.isEmpty()) {
        setStatus(tr("Binary not found. Build server first."));
        ServiceLog::printLine(QStringLiteral("inkwright-server binary not found. Paths checked: ")
                                  + quotedList(candidates));
        return;
    }

    // The configured port comes first. Another program may hold it (another user's server, say):
    // whatever it is, it is not ours and is sent nothing; ours listens on a free loopback port.
    const quint16 port = portToListenOn();
    // 0 means neither the configured port nor any free port could be bound.
    if (port == 0) {
        const QString text = tr("Port %1 is in use by another program").arg(m_config.serverPort);
        setStatus(text);
        ServiceLog::printLine(QStringLiteral("Not starting inkwright-server: ") + text);
        return;
    }
    if (port != m_config.serverPort)
        ServiceLog::printLine(QStringLiteral("Port %1 is in use by another program; inkwright-server will listen on port %2")
                                      .arg(m_config.serverPort)
                                      .arg(port));
    // Task ids and generations come from one counter, so no two are equal.
    const quint64 taskId = ++m_nextTaskId;
    m_startupTaskId = taskId;
    spawn(executable, taskId, port);
}

bool ServerSupervisor::canListenOn(quint16 port)
{
    // The same bind and listen as the server's (with SO_REUSEADDR, so that connections of an
    // earlier server of ours that linger in TIME_WAIT do not count).
    QTcpServer probe;
    // The probe closes when it goes out of scope, freeing the port for the server.
    return probe.listen(QHostAddress::LocalHost, port);
}

quint16 ServerSupervisor::portToListenOn() const
{
    if (canListenOn(m_config.serverPort))
        return m_config.serverPort;
    QTcpServer probe;
    // Port 0 lets the system choose a free port, which is read back before the probe closes.
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

void ServerSupervisor::spawn(const QString &executable, quint64 taskId, quint16 port)
{
    // Standard output and standard error share one pipe that a thread of its own reads.
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of other children; the server gets the write end only through
    // dup2. On failure m_startupTaskId is cleared, so no health poll follows.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_startupTaskId = 0;
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        setStatus(tr("Start failed: ") + error);
        ServiceLog::printLine(QStringLiteral("Failed to run inkwright-server: ") + error);
        return;
    }
    const int readFd = pipeFds[0];
    const int writeFd = pipeFds[1];

    const QString token = freshToken();
    auto *process = new QProcess(this);
    process->setProgram(executable);
    process->setArguments({});
    // QProcess reads nothing itself; the dup2 calls in the modifier put the pipe on the child's
    // standard output and error.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setProcessEnvironment(serverEnvironment(QProcessEnvironment::systemEnvironment(), m_model,
                                                     QThread::idealThreadCount(), port, token));
    // Taken before fork, so the child can compare it with its own parent.
    const pid_t parent = getpid();
    process->setChildProcessModifier([parent, writeFd] {
        // The server must not outlive the application, even when the application crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() ran, the death signal would never come, so the child
        // exits instead.
        if (::getppid() != parent)
            ::_exit(1);
        ::dup2(writeFd, STDOUT_FILENO);
        ::dup2(writeFd, STDERR_FILENO);
    });

    m_process = process;
    m_generation = ++m_nextTaskId;
    // Reset for each process, since the drained notice belongs to one generation.
    m_drained = false;
    m_exitCode.reset();
    m_client.setToken(token);
    m_client.setPort(port);
    // Each handler receives its own process, so it can compare it with m_process and ignore a
    // replaced one.
    connect(process, &QProcess::started, this, [this, process, taskId] { onStarted(process, taskId); });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            launchFailed(process, process->errorString());
    });
    connect(process, &QProcess::finished, this,
            [this, process](int exitCode, QProcess::ExitStatus) { onFinished(process, exitCode); });

    process->start();
    ::close(writeFd); // the child holds its own copies; EOF comes once they are all closed

    const std::shared_ptr<OutputLink> link = m_link;
    const quint64 generation = m_generation;
    // Detached: the thread lives until the pipe reaches EOF and holds its own copy of the link.
    std::thread([readFd, link, generation] {
        QByteArray buffer(64 * 1024, Qt::Uninitialized);
        while (true) {
            // Blocks until output arrives; the loop ends on EOF or on any error except EINTR.
            const ssize_t n = ::read(readFd, buffer.data(), size_t(buffer.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            handleServerOutput(QByteArray(buffer.constData(), n));
        }
        ::close(readFd);
        // The lock is held while queueing, so the destructor cannot clear owner in between; the
        // queued call runs outputDrained() on the supervisor's thread.
        QMutexLocker locker(&link->lock);
        if (ServerSupervisor *owner = link->owner)
            QMetaObject::invokeMethod(owner, [owner, generation] { owner->outputDrained(generation); },
                                      Qt::QueuedConnection);
    }).detach();
}

void ServerSupervisor::launchFailed(QProcess *process, const QString &error)
{
    // A failure of a replaced process is ignored.
    if (process != m_process)
        return;
    m_process->disconnect(this);
    m_process->deleteLater();
    m_process = nullptr;
    m_client.setToken(QString());
    m_startupTaskId = 0;
    setStatus(tr("Start failed: ") + error);
    ServiceLog::printLine(QStringLiteral("Failed to run inkwright-server: ") + error);
}

void ServerSupervisor::onStarted(QProcess *process, quint64 taskId)
{
    if (process != m_process || m_startupTaskId != taskId)
        return;
    emit runningChanged(false);
    setStatus(startingText());
    ServiceLog::printLine(QStringLiteral("Started inkwright-server process. Polling health check..."));
    // With a limit of 60 seconds, the deadline is now plus 60000 ms.
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + qint64(m_config.startupTimeLimitSeconds) * 1000;
    pollHealth(taskId, process, deadline);
}

qint64 ServerSupervisor::processId() const
{
    return m_process ? m_process->processId() : 0;
}

// ---------------------------------------------------------------------------------------------
// Health

void ServerSupervisor::pollHealth(quint64 taskId, QPointer<QProcess> process, qint64 deadlineMs)
{
    // The QPointer is null once the process object has been deleted.
    const bool running = process && process->state() != QProcess::NotRunning;
    if (m_startupTaskId != taskId)
        return; // cancelled: no further change
    // An exited process ends polling without a status change; onFinished() reports the exit.
    if (!running || QDateTime::currentMSecsSinceEpoch() >= deadlineMs) {
        m_startupTaskId = 0;
        if (running) {
            emit runningChanged(false);
            setStatus(tr("Local AI startup timed out"));
            ServiceLog::printLine(QStringLiteral("Local AI Server failed to respond to health check."));
        }
        return;
    }
    m_client.health(true, [this, taskId, process, deadlineMs](int status) {
        if (m_startupTaskId != taskId)
            return;
        if (status != 200) {
            // Any status other than 200 retries after kPollPauseMs while the deadline allows.
            QTimer::singleShot(kPollPauseMs, Qt::PreciseTimer, this,
                               [this, taskId, process, deadlineMs] { pollHealth(taskId, process, deadlineMs); });
            return;
        }
        // Clearing the task id marks startup as over.
        m_startupTaskId = 0;
        emit runningChanged(true);
        setStatus(tr("Running"));
        ServiceLog::printLine(QStringLiteral("Local AI Server is fully ready. Fetching initial document suggestions..."));
        emit ready();
    });
}

// ---------------------------------------------------------------------------------------------
// Exit

void ServerSupervisor::onFinished(QProcess *process, int exitCode)
{
    if (process != m_process)
        return;
    // Kept until reportExit(); outputDrained() reads it to decide whether the exit can be
    // reported.
    m_exitCode = exitCode;
    // The exit is reported after the output has been read to its end, so that the log holds
    // the server's last words when the status says it exited.
    if (m_drained)
        reportExit();
    else
        m_exitGrace.start();
}

void ServerSupervisor::outputDrained(quint64 generation)
{
    // A notice from an earlier process's reader is ignored.
    if (generation != m_generation)
        return;
    m_drained = true;
    if (m_exitCode)
        reportExit();
}

void ServerSupervisor::reportExit()
{
    // The grace timer and outputDrained() may both arrive; forgetProcess() clears m_process and
    // the code, so the second call does nothing.
    if (!m_process || !m_exitCode)
        return;
    const int exitCode = *m_exitCode;
    cancelStartup();
    forgetProcess();
    emit runningChanged(false);
    // A status already at Stopped is left as it is.
    if (m_status != stoppedText())
        setStatus(tr("Local AI exited (code %1)").arg(exitCode));
}

// ---------------------------------------------------------------------------------------------
// Stop

void ServerSupervisor::stop()
{
    cancelStartup();
    if (QProcess *process = m_process) {
        if (!m_stopping)
            ServiceLog::printLine(QStringLiteral("Stopping Local AI Server subprocess..."));
        // This exit is ours: it must not be reported as one.
        process->disconnect(this);
        m_client.dropIdleConnections();
        process->terminate();
        // Application exit (or a test): a bounded wait is all that blocks here.
        if (!process->waitForFinished(kStopWaitMs)) {
            process->kill();
            process->waitForFinished(kStopWaitMs);
        }
        // finishStop() forgets the process and completes any pending async stop.
        finishStop();
    } else {
        m_client.setToken(QString());
        emit runningChanged(false);
        setStatus(stoppedText());
        // An async stop whose process is already gone is completed here.
        if (m_stopping)
            finishStop();
    }
}

QFuture<void> ServerSupervisor::stopAsync()
{
    cancelStartup();
    // Repeated calls during one stop share the same future.
    if (m_stopping)
        return m_stopDone->future();
    if (!m_process) {
        m_client.setToken(QString());
        emit runningChanged(false);
        setStatus(stoppedText());
        return QtFuture::makeReadyFuture();
    }
    m_stopping = true;
    m_stopDone = std::make_shared<QPromise<void>>();
    m_stopDone->start();
    QFuture<void> done = m_stopDone->future();
    QProcess *process = m_process;
    ServiceLog::printLine(QStringLiteral("Stopping Local AI Server subprocess..."));
    process->disconnect(this);
    // After the disconnect above, only finishStop() reacts to this exit; onFinished() does not
    // run.
    connect(process, &QProcess::finished, this, &ServerSupervisor::finishStop);
    m_client.dropIdleConnections();
    emit runningChanged(false);
    setStatus(tr("Stopping\u2026"));
    if (process->state() == QProcess::NotRunning) {
        // A process that has already exited still finishes on a later event loop turn, after the
        // future has been returned.
        QTimer::singleShot(0, this, &ServerSupervisor::finishStop);
    } else {
        process->terminate();
        m_killTimer.start();
    }
    return done;
}

void ServerSupervisor::finishStop()
{
    m_killTimer.stop();
    if (m_process) {
        forgetProcess();
        emit runningChanged(false);
        setStatus(stoppedText());
        ServiceLog::printLine(QStringLiteral("Local AI Server stopped."));
    }
    // Read before clearing, so the restart happens only after the stop state is reset and start()
    // does not defer again.
    const bool startNext = m_startAfterStop;
    m_stopping = false;
    m_startAfterStop = false;
    // Exchanged out, so the promise is finished only once.
    if (const std::shared_ptr<QPromise<void>> done = std::exchange(m_stopDone, nullptr))
        done->finish();
    if (startNext)
        start();
}
