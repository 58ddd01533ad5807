#pragma once

// Shared by the service tests: an isolated home for each test program and a capture of the
// lines the service prints on standard output.

#include "Services/Settings.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

// Points HOME and the XDG folders into dir and re-reads the settings from there.
inline void isolateHome(const QTemporaryDir &dir)
{
    QStandardPaths::setTestModeEnabled(true);
    const QString home = dir.path();
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (home + "/cache").toUtf8());
    Settings::shared().reload();
}

// Redirects standard output into a file while it lives.
class StdoutCapture {
public:
    StdoutCapture()
    {
        m_file.open();
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }

    // Everything printed so far.
    QString text()
    {
        std::fflush(stdout);
        QFile reader(m_file.fileName());
        reader.open(QIODevice::ReadOnly);
        return QString::fromUtf8(reader.readAll());
    }
    QStringList lines() { return text().split(u'\n', Qt::SkipEmptyParts); }

    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

inline QByteArray readAllOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

#include "Services/LocalAIService.h"
#include "support/TestServer.h"

#include <QSignalSpy>

#include <memory>

// A service of its own on a free loopback port, launching the real server binary (or the given
// candidates).
inline std::unique_ptr<LocalAIService> makeService(const std::optional<QStringList> &candidates = std::nullopt,
                                                   int startupTimeLimitSeconds = 600)
{
    LocalAIService::Config config;
    config.serverPort = TestServer::freePort();
    config.executableCandidates = candidates ? *candidates : QStringList{TestServer::binaryPath()};
    config.startupTimeLimitSeconds = startupTimeLimitSeconds;
    return std::make_unique<LocalAIService>(config);
}

// Processes events until condition() holds (the way QTRY_VERIFY does); false on timeout.
template<typename Condition>
bool waitFor(Condition condition, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

// Starts the service's server and waits until it is running; the server paces tokens by delayMs.
inline bool startAndWait(LocalAIService &service, int delayMs = 0)
{
    qputenv("INKWRIGHT_TOKEN_DELAY_MS", QByteArray::number(delayMs));
    service.startServer();
    waitFor([&] { return service.isServerRunning() || service.serverStatus() != QStringLiteral("Starting\u2026"); });
    return service.isServerRunning();
}

// Waits until no answer is being generated.
inline bool waitUntilIdle(LocalAIService &service, int timeoutMs = 20000)
{
    return waitFor([&] { return !service.isGenerating(); }, timeoutMs);
}

// A document with enough sentences that the built-in engine answers with many tokens.
inline QByteArray longDocument()
{
    QByteArray text = "# Harbor notes\n\n";
    for (int i = 0; i < 40; ++i)
        text += "The harbor master keeps the lighthouse log number " + QByteArray::number(i)
                + " and records every ship that passes the northern breakwater at night.\n\n";
    return text;
}

// Text whose UTF-8 form passes the server's 32 MiB body limit (it answers 413). Three-byte
// characters keep the UTF-16 copy small.
inline const QString &oversizedText()
{
    static const QString text(11300000, QChar(0x4E2D));
    return text;
}
