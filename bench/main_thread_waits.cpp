// The main thread's waits on other threads: rendering a chat answer while a 3 MB document is
// parsed on a worker, and switching the assistant to a document with a 500-message session.
// Each figure is printed with its reference from the same run.
#include "Assistant/ChatMarkdown.h"
#include "Markdown/MarkdownSourceMap.h"
#include "Services/LocalAIService.h"
#include "Services/SessionStore.h"

#include "BenchTiming.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

QString answer()
{
    QString text = QStringLiteral("Here is what I would change, with ~~old~~ text struck and a link to "
                                  "www.example.com:\n\n");
    for (int i = 0; i < 6; ++i)
        text += QStringLiteral("- point %1 with **bold** and `code`\n").arg(i);
    text += QStringLiteral("\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```cpp\nint main() { return 0; }\n```\n");
    return text;
}

QString document(qsizetype bytes)
{
    const QString piece = QStringLiteral(
        "# Heading\n\nA paragraph with *emphasis*, ~~struck~~ words and www.example.com in it, long "
        "enough to look like prose that someone wrote.\n\n- a list\n- of items\n\n> a quote\n\n");
    return piece.repeated(int(bytes / piece.size()) + 1);
}

// Runs the event loop until condition() holds or timeoutMs passed.
template<typename Condition>
void waitFor(Condition condition, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Renders {
    double longest = 0;
    double p99 = 0;
};

Renders renderChat(int runs, std::mutex *turns = nullptr)
{
    const ChatTheme theme = ChatTheme::from(QApplication::palette());
    const QString text = answer();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        {
            std::unique_lock<std::mutex> turn;
            if (turns)
                turn = std::unique_lock<std::mutex>(*turns);
            ChatMarkdown::styledHtml(text + QString::number(i), theme);
        }
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms.back(), ms[size_t(double(ms.size() - 1) * 0.99)]};
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QApplication app(argc, argv);

    std::printf("Main-thread waits\n");
    // 1. A chat answer rendered on the main thread while a document is parsed on a worker.
    const int runs = 400;
    const Renders alone = renderChat(runs);
    const QString big = document(3 * 1024 * 1024);
    std::atomic<bool> stop{false};
    std::atomic<int> parses{0};
    std::thread worker([&] {
        while (!stop) {
            MarkdownSourceMap::renderedMeaning(big);
            ++parses;
        }
    });
    QThread::msleep(50); // the worker is inside its first parse
    const Renders loaded = renderChat(runs);
    stop = true;
    worker.join();
    // As parses were before: every parse, the worker's and the render's, took one lock in turn.
    std::mutex turns;
    stop = false;
    std::thread locked([&] {
        while (!stop) {
            const std::lock_guard<std::mutex> turn(turns);
            MarkdownSourceMap::renderedMeaning(big);
        }
    });
    QThread::msleep(50);
    const Renders taking = renderChat(runs / 4, &turns);
    stop = true;
    locked.join();
    std::printf("  chat render while a 3 MB document parses: longest %7.2f ms, p99 %6.2f ms  (target <= 4 ms)\n",
                loaded.longest, loaded.p99);
    std::printf("  the same with parses taking turns through one lock (as before): longest %7.2f ms, p99 %6.2f ms\n",
                taking.longest, taking.p99);
    std::printf("  reference: the same renders, no parse running: longest %7.2f ms, p99 %6.2f ms\n",
                alone.longest, alone.p99);

    // 2. Switching the assistant to a document whose session holds 500 messages.
    const QString docs = home.path() + QStringLiteral("/docs");
    QDir().mkpath(docs);
    for (const char *name : {"/a.md", "/b.md"}) {
        QFile file(docs + QLatin1String(name));
        if (file.open(QIODevice::WriteOnly))
            file.write("# Notes\n\nSome text.\n");
    }
    const QUrl a = QUrl::fromLocalFile(docs + QStringLiteral("/a.md"));
    const QUrl b = QUrl::fromLocalFile(docs + QStringLiteral("/b.md"));
    LocalAIService service;
    QList<ChatMessage> conversation;
    for (int i = 0; i < 500; ++i)
        conversation.append(ChatMessage::make(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                              QStringLiteral("Message %1: ").arg(i) + answer()));
    service.setChatMessages(conversation);
    service.saveSession(a).waitForFinished();
    // From B (empty) to A (500 messages), A's last write already on disk.
    std::vector<double> onMain, untilShown;
    for (int i = 0; i < 9; ++i) {
        service.setActiveFile(b);
        waitFor([&] { return service.chatMessages().isEmpty(); });
        service.sessionWritesDone().waitForFinished();
        waitFor([] { return false; }, 20);
        QElapsedTimer clock;
        clock.start();
        service.setActiveFile(a);
        onMain.push_back(double(clock.nsecsElapsed()) / 1e6);
        waitFor([&] { return service.chatMessages().size() == 500; });
        untilShown.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    const QString history = *SessionStore::sessionDirectory(a) + QStringLiteral("/chat_history.json");
    // What the switch did on the main thread before: read the file and decode its messages.
    const double bareRead = medianNs(9, [&] {
        QFile file(history);
        if (file.open(QIODevice::ReadOnly)) {
            QList<ChatMessage> messages;
            for (const QJsonValue &value : QJsonDocument::fromJson(file.readAll()).array())
                if (auto message = ChatMessage::fromJson(value.toObject()))
                    messages.append(*message);
        }
    }) / 1e6;
    std::printf("  session switch, 500 messages: main thread %6.2f ms (target <= 16 ms), shown after %6.2f ms"
                " (median of 9)\n", median(onMain), median(untilShown));
    std::printf("  reference: a bare read and decode of its chat_history.json (%lld KB), as the switch did on the main thread before: %6.2f ms\n",
                QFileInfo(history).size() / 1024, bareRead);
    service.setActiveFile(std::nullopt);
    service.sessionWritesDone().waitForFinished();
    return 0;
}
