#pragma once

// Shared by the service tests: a service on its own port, waiting for it, and documents to feed it.
// The isolated home and the capture of standard output come from support/TestHome.h.

#include "Services/LocalAIService.h"
#include "Services/SessionStore.h"
#include "support/TestHome.h"
#include "support/TestServer.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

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

// Writes a document into folder and gives its address.
inline QUrl writeDocument(const QString &folder, const QString &name, const QByteArray &text)
{
    const QString path = folder + u'/' + name;
    writeFile(path, text);
    return QUrl::fromLocalFile(path);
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
