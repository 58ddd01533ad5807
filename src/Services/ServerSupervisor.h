#pragma once

#include "AIModelOption.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

class CompanionClient;
struct LocalAIServiceConfig;
class QProcess;

// The companion server process: where its executable is, launching it with the chosen model,
// printing and logging its output (read on a thread of its own, one chunk at a time), polling it
// until it is ready, noticing its exit and stopping it. It reports the server's state by signals
// (the service publishes it as isServerRunning, serverStatus and activeModel). Nothing here waits
// on the main thread but stop(), which is for application exit.
class ServerSupervisor : public QObject {
    Q_OBJECT
public:
    ServerSupervisor(CompanionClient &client, const LocalAIServiceConfig &config, QObject *parent = nullptr);
    ~ServerSupervisor() override;

    // Starts the server unless a process of ours runs; during an asynchronous stop the start
    // runs once the stop is done.
    void start();
    // SIGTERM, at most 5 s of waiting, then SIGKILL; returns once the process has exited.
    void stop();
    // The same without waiting: serverStatus reads "Stopping…" until the process has exited.
    QFuture<void> stopAsync();
    void cancelStartup() { m_startupTaskId = 0; }

    bool hasProcess() const { return m_process != nullptr; }
    qint64 processId() const;
    QStringList executableCandidates() const;

    static QStringList defaultExecutableCandidates();
    static int serverThreadCount(int processors);
    static QProcessEnvironment serverEnvironment(const QProcessEnvironment &base, const AIModelOption &model,
                                                 int processors, quint16 port, const QString &token);
    // Whether a server could listen on 127.0.0.1:port now.
    static bool canListenOn(quint16 port);
    static QString serverLogPath();
    static void appendServerLog(const QString &line);
    static std::optional<QString> decodeServerOutput(const QByteArray &chunk);
    // Prints and logs one chunk of the server's output.
    static void handleServerOutput(const QByteArray &chunk);

signals:
    // The model a start launches the server with, read from the settings at every start.
    void modelChosen(const AIModelOption &model);
    // Every report of whether the server answers; sent also when the value stays the same.
    void runningChanged(bool running);
    // Every change of the status line ("Starting…", "Running", "Stopped", a failure).
    void statusChanged(const QString &status);
    // The first successful health check of a launch.
    void ready();

private:
    struct OutputLink;

    void setStatus(const QString &status);
    void launch();
    // The configured port when it is free, else a free loopback port; 0 when there is none.
    quint16 portToListenOn() const;
    void spawn(const QString &executable, quint64 taskId, quint16 port);
    void launchFailed(QProcess *process, const QString &error);
    void onStarted(QProcess *process, quint64 taskId);
    void onFinished(QProcess *process, int exitCode);
    void outputDrained(quint64 generation);
    void reportExit();
    void pollHealth(quint64 taskId, QPointer<QProcess> process, qint64 deadlineMs);
    void finishStop();
    void forgetProcess();

    CompanionClient &m_client;
    const LocalAIServiceConfig &m_config;
    AIModelOption m_model;
    // What statusChanged last reported.
    QString m_status;

    QProcess *m_process = nullptr;
    quint64 m_generation = 0; // of m_process, for its output reader
    bool m_drained = false;
    std::optional<int> m_exitCode;
    QTimer m_exitGrace;
    std::shared_ptr<OutputLink> m_link;

    quint64 m_nextTaskId = 0;
    quint64 m_startupTaskId = 0; // 0: no start-up poll

    bool m_stopping = false;
    bool m_startAfterStop = false;
    QTimer m_killTimer;
    std::shared_ptr<class QPromise<void>> m_stopDone;
};
