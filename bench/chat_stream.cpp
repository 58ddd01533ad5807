// Streams a long chat answer from the real companion server (no token delay) through
// LocalAIService and prints the tokens per second the service sees and the main thread's CPU
// time per token. The client must never be the bottleneck: target >= 50,000 tokens/s.
//
// Usage: chat_stream [path-to-inkwright-server]   (default: <build>/bin/inkwright-server)

#include "Services/LocalAIService.h"
#include "Foundation/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

template<typename Condition>
bool spinUntil(Condition condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Four long sentences that all match the prompt: the built-in engine quotes them whole, one
// token per word, about 5,000 words each.
QString longDocument(int wordsPerSentence)
{
    QString text;
    for (int s = 0; s < 4; ++s) {
        text += QStringLiteral("Harbor record %1 lists").arg(s);
        for (int w = 0; w < wordsPerSentence; ++w)
            text += QStringLiteral(" w%1x%2").arg(s).arg(w);
        text += QStringLiteral(".\n\n");
    }
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    QStandardPaths::setTestModeEnabled(true);
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("INKWRIGHT_TOKEN_DELAY_MS", "0");
    qunsetenv("INKWRIGHT_UPSTREAM_URL");
    Settings::shared().reload();

    const QString server = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : QStringLiteral(INKWRIGHT_BUILD_BIN_DIR) + QStringLiteral("/inkwright-server");
    LocalAIService::Config config;
    config.serverPort = freePort();
    config.executableCandidates = QStringList{server};
    LocalAIService service(config);

    QElapsedTimer clock;
    clock.start();
    service.startServer();
    if (!spinUntil([&] { return service.isServerRunning() || service.serverStatus() != QStringLiteral("Starting\u2026"); },
                   30000)
        || !service.isServerRunning()) {
        std::printf("server did not start: %s\n", qPrintable(service.serverStatus()));
        return 1;
    }
    std::printf("server ready after %lld ms (health polled once a second)\n", clock.elapsed());

    const QString document = longDocument(5000);
    const int rounds = 5;
    double bestRate = 0;
    double totalRate = 0;
    double cpuPerToken = 0;
    qsizetype tokens = 0;
    // Display updates of the streamed answer, which the service throttles to one per 50 ms.
    QList<qint64> updateTimes;
    QList<double> updateGaps;
    QObject::connect(&service, &LocalAIService::messageContentChanged, &service,
                     [&](const QUuid &, const QString &) { updateTimes.append(clock.nsecsElapsed()); });
    for (int round = 0; round < rounds; ++round) {
        service.setChatMessages({});
        updateTimes.clear();
        const double cpuBefore = threadCpuSeconds();
        clock.restart();
        service.sendMessage(QStringLiteral("harbor record"), document, {}, {});
        if (!spinUntil([&] { return !service.isGenerating(); }, 60000)) {
            std::printf("answer did not end\n");
            return 1;
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const double cpu = threadCpuSeconds() - cpuBefore;
        // The last update comes when the answer ends, whenever that is.
        for (qsizetype i = 1; i + 1 < updateTimes.size(); ++i)
            updateGaps.append(double(updateTimes[i] - updateTimes[i - 1]) / 1e6);
        const QString answer = service.chatMessages().last().content;
        // The engine sends one token per word with the white space before it.
        tokens = answer.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size();
        const double rate = double(tokens) / seconds;
        bestRate = std::max(bestRate, rate);
        totalRate += rate;
        cpuPerToken += cpu / double(tokens);
        std::printf("round %d: %lld tokens in %.1f ms = %.0f tokens/s, main-thread CPU %.2f us/token\n", round + 1,
                    qlonglong(tokens), seconds * 1000, rate, cpu / double(tokens) * 1e6);
    }
    std::printf("\ntokens per answer: %lld\n", qlonglong(tokens));
    std::printf("mean: %.0f tokens/s (best %.0f), main-thread CPU %.2f us/token\n", totalRate / rounds, bestRate,
                cpuPerToken / rounds * 1e6);
    std::printf("target: >= 50000 tokens/s -> %s\n", totalRate / rounds >= 50000 ? "met" : "NOT met");
    std::sort(updateGaps.begin(), updateGaps.end());
    if (!updateGaps.isEmpty())
        std::printf("display updates while streaming: %lld gaps, min %.1f ms, median %.1f ms (throttle: 50 ms)\n",
                    qlonglong(updateGaps.size()), updateGaps.first(), updateGaps[updateGaps.size() / 2]);

    clock.restart();
    service.stopServer();
    std::printf("server stopped in %lld ms\n", clock.elapsed());
    return 0;
}
