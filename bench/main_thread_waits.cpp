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
#include <ctime>
#include <sys/resource.h>
#include <atomic>
#include <condition_variable>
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
    double longestWait = 0;    // off the CPU while blocked (a lock, a futex, a page fault's lock)
    int blocked = 0;           // renders that blocked at all
    double longestPreempt = 0; // off the CPU only because other threads had the cores
};

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Context switches of this thread: voluntary (it blocked) and involuntary (it was preempted).
std::pair<long, long> switches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

// A lock taken in the order asked for: a thread that takes it again at once, as the parsing
// worker does, cannot keep the renders waiting for ever (std::mutex makes no such promise).
class TurnLock {
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        const unsigned long ticket = m_next++;
        m_turn.wait(guard, [&] { return m_serving == ticket; });
    }
    void unlock()
    {
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            ++m_serving;
        }
        m_turn.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    unsigned long m_next = 0;
    unsigned long m_serving = 0;
};

Renders renderChat(int runs, TurnLock *turns = nullptr)
{
    const ChatTheme theme = ChatTheme::from(QApplication::palette());
    const QString text = answer();
    std::vector<double> ms;
    Renders result;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        const auto [voluntaryBefore, involuntaryBefore] = switches();
        const double cpuBefore = threadCpuMs();
        clock.start();
        {
            std::unique_lock<TurnLock> turn;
            if (turns)
                turn = std::unique_lock<TurnLock>(*turns);
            ChatMarkdown::styledHtml(text + QString::number(i), theme);
        }
        const double wall = double(clock.nsecsElapsed()) / 1e6;
        const double offCpu = std::max(0.0, wall - (threadCpuMs() - cpuBefore));
        const auto [voluntary, involuntary] = switches();
        ms.push_back(wall);
        if (voluntary > voluntaryBefore) {
            ++result.blocked;
            result.longestWait = std::max(result.longestWait, offCpu);
        } else if (involuntary > involuntaryBefore) {
            result.longestPreempt = std::max(result.longestPreempt, offCpu);
        }
    }
    std::sort(ms.begin(), ms.end());
    result.longest = ms.back();
    result.p99 = ms[size_t(double(ms.size() - 1) * 0.99)];
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QApplication app(argc, argv);
    // Each figure shows as it is measured, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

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
    // Each of these renders waits for the rest of a 3 MB parse: a few are enough.
    TurnLock turns;
    stop = false;
    std::thread locked([&] {
        while (!stop) {
            const std::lock_guard<TurnLock> turn(turns);
            MarkdownSourceMap::renderedMeaning(big);
        }
    });
    QThread::msleep(50);
    const Renders taking = renderChat(runs / 20, &turns);
    stop = true;
    locked.join();
    const auto print = [](const char *what, const Renders &r, const char *target) {
        std::printf("  %s: longest %7.2f ms, p99 %6.2f ms%s\n"
                    "      longest wait (blocked, off the CPU) %7.2f ms in %d of the renders; longest preemption %6.2f ms\n",
                    what, r.longest, r.p99, target, r.longestWait, r.blocked, r.longestPreempt);
    };
    print("chat render while a 3 MB document parses", loaded, "  (target: longest wait <= 4 ms)");
    print("the same with parses taking turns through one lock (as before)", taking, "");
    print("reference: the same renders, no parse running", alone, "");
    std::printf("  (a preemption is the machine's other load taking the core; no thread of ours is waited for)\n");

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
