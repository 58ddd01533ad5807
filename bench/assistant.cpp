// Figures of the assistant transcript: opening a long conversation, scrolling it, and streaming
// an answer into its last bubble, with the main thread's longest stall and its CPU use.
#include "Assistant/ChatMarkdown.h"
#include "Assistant/ChatMessagesList.h"
#include "Assistant/ChatBubbleDelegate.h"
#include "Assistant/ChatTranscriptModel.h"
#include "Assistant/ProposalController.h"
#include "Services/LocalAIService.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

// Longest stretch the main thread spent between waking up and waiting again.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        auto *dispatcher = QAbstractEventDispatcher::instance();
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] {
            if (!m_busy) {
                m_busy = true;
                m_clock.restart();
            }
        });
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            if (m_busy) {
                m_longest = std::max(m_longest, double(m_clock.nsecsElapsed()) / 1e6);
                m_busy = false;
            }
        });
        m_clock.start();
    }
    void reset() { m_longest = 0; }
    double longestMs() const { return m_longest; }

private:
    QElapsedTimer m_clock;
    bool m_busy = false;
    double m_longest = 0;
};

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString answerText(int i)
{
    QString text = QStringLiteral("Here is what I found about part %1 of the document.\n\n").arg(i);
    text += QStringLiteral("The harbor master keeps the **lighthouse log** and records every ship that passes the "
                           "northern breakwater at night; see [the notes](https://example.com/notes/%1).\n\n").arg(i);
    text += QStringLiteral("- first point with `inline code`\n- second point\n- [x] a done task\n\n");
    if (i % 3 == 0)
        text += QStringLiteral("```cpp\nint main() {\n    return %1;\n}\n```\n\n").arg(i);
    if (i % 5 == 0)
        text += QStringLiteral("| ship | time |\n|---|---|\n| Aurora | 21:40 |\n| Borealis | 23:05 |\n\n");
    if (i % 7 == 0)
        text += QStringLiteral("> A quoted line from the log.\n\n");
    text += QStringLiteral("That is all for now.");
    return text;
}

void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = 500;

    QList<ChatMessage> messages;
    for (int i = 0; i < count; ++i)
        messages << ChatMessage::make(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                      i % 2 ? answerText(i) : QStringLiteral("Question %1: what does the log say about the night shift?").arg(i));

    // Reference: rendering every message eagerly (cmark-gfm, then a laid-out QTextDocument).
    const ChatTheme theme = ChatTheme::from(app.palette());
    QElapsedTimer clock;
    clock.start();
    for (const ChatMessage &message : messages)
        ChatMarkdown::renderHtml(message.content);
    const double cmarkMs = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    for (const ChatMessage &message : messages) {
        QTextDocument document;
        document.setHtml(ChatMarkdown::styledHtml(message.content, theme));
        document.setTextWidth(340);
        document.size();
    }
    const double eagerMs = double(clock.nsecsElapsed()) / 1e6;

    LocalAIService service;
    ProposalController proposals(&service);
    ChatMessagesList list(&service, &proposals);
    list.resize(400, 800);
    list.show();
    settle(100);
    StallMeter meter;

    // Opening: the conversation arrives and the first screen is painted.
    clock.restart();
    service.setChatMessages(messages);
    list.view()->viewport()->repaint();
    QApplication::processEvents();
    const double openMs = double(clock.nsecsElapsed()) / 1e6;
    settle(1500); // the idle layout of the rows out of view

    // Scrolling from the end to the start and back, one wheel step per frame.
    meter.reset();
    QScrollBar *bar = list.view()->verticalScrollBar();
    int steps = 0;
    for (int value = bar->maximum(); value > 0; value -= 120, ++steps) {
        bar->setValue(value);
        QApplication::processEvents();
    }
    for (int value = 0; value < bar->maximum(); value += 360) {
        bar->setValue(value);
        QApplication::processEvents();
    }
    const double scrollStall = meter.longestMs();

    // Streaming 1,000 tokens a second into the last answer for three seconds.
    QList<ChatMessage> withAnswer = service.chatMessages();
    withAnswer << ChatMessage::make(QStringLiteral("user"), QStringLiteral("Tell me more."))
               << ChatMessage::make(QStringLiteral("assistant"), QString());
    service.setChatMessages(withAnswer);
    settle(200);
    const QUuid answerId = withAnswer.last().id;
    QString answer;
    int tokens = 0;
    const int renderBefore = list.view()->bubbleDelegate()->renderCount();
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    feeder.setInterval(10);
    QElapsedTimer streamClock;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const qint64 due = streamClock.elapsed();
        while (tokens < due) {
            answer += tokens % 40 == 39 ? QStringLiteral("\n\n") : QStringLiteral(" word%1").arg(tokens % 97);
            ++tokens;
        }
        service.updateMessage(answerId, answer);
    });
    meter.reset();
    const double cpuBefore = threadCpuSeconds();
    streamClock.start();
    feeder.start();
    settle(3000);
    feeder.stop();
    const double streamSeconds = double(streamClock.nsecsElapsed()) / 1e9;
    const double cpu = (threadCpuSeconds() - cpuBefore) / streamSeconds * 100.0;
    const double streamStall = meter.longestMs();
    const int renders = list.view()->bubbleDelegate()->renderCount() - renderBefore;

    std::printf("assistant transcript, %d messages, bubble width 400 px\n", count);
    std::printf("  reference: cmark-gfm over all messages            %8.1f ms\n", cmarkMs);
    std::printf("  reference: render + lay out all messages eagerly  %8.1f ms\n", eagerMs);
    std::printf("  open (model, layout, first screen painted)        %8.1f ms   target <= 200 ms\n", openMs);
    std::printf("  scroll %d steps: longest main-thread stall        %8.1f ms   target <= 16 ms\n", steps, scrollStall);
    std::printf("  stream %d tokens in %.1f s (%.0f tokens/s):\n", tokens, streamSeconds, tokens / streamSeconds);
    std::printf("    longest main-thread stall                        %8.1f ms   target <= 16 ms\n", streamStall);
    std::printf("    main-thread CPU (feeding, model and rendering)   %8.1f %%    target <= 30 %% of one core\n", cpu);
    std::printf("    re-renders of the streamed bubble                %8d\n", renders);
    return 0;
}
