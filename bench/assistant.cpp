// Figures of the assistant transcript: opening a long conversation, scrolling it, and streaming
// an answer into its last bubble, with the main thread's longest stall and its CPU use. Each
// stall has a reference taken in the same run: a bare QTextBrowser scrolled the same way over
// the same conversation, and showing the same streamed answer.
#include "Assistant/ChatMarkdown.h"
#include "Assistant/ChatMessagesList.h"
#include "Assistant/ChatBubbleDelegate.h"
#include "Assistant/ChatTranscriptModel.h"
#include "Assistant/ProposalController.h"
#include "Services/LocalAIService.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Longest gap between the beats of a 1 ms timer, less the beat: how long the main thread was
// kept from its events. Also in main-thread CPU time, which the machine's other load does not
// stretch.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_beat.setTimerType(Qt::PreciseTimer);
        m_beat.setInterval(1);
        connect(&m_beat, &QTimer::timeout, this, [this] {
            const double now = double(m_clock.nsecsElapsed()) / 1e6;
            m_longest = std::max(m_longest, now - m_last - 1.0);
            m_last = now;
            const double cpu = threadCpuSeconds() * 1e3;
            m_longestCpu = std::max(m_longestCpu, cpu - m_lastCpu);
            m_lastCpu = cpu;
        });
        m_clock.start();
        m_lastCpu = threadCpuSeconds() * 1e3;
        m_beat.start();
    }
    void reset()
    {
        m_longest = 0;
        m_last = double(m_clock.nsecsElapsed()) / 1e6;
    }
    double longestMs() const { return std::max(0.0, m_longest); }
    double longestCpuMs() const { return m_longestCpu; }

private:
    QTimer m_beat;
    QElapsedTimer m_clock;
    double m_last = 0;
    double m_longest = 0;
    double m_lastCpu = 0;
    double m_longestCpu = 0;
};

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

// Longest wall and main-thread CPU time of one scroll step, one step per frame: from the end to
// the start by `down` pixels, back by `up`, and to the start again by `down`; the last pass is
// the warm one.
struct ScrollFigures {
    double coldMs = 0;
    double coldCpuMs = 0;
    double warmMs = 0;
    double warmCpuMs = 0;
    double warmMeanCpuMs = 0; // steadier than the longest on a busy machine
    int warmOver16 = 0;       // warm steps that took longer than a frame
    int steps = 0;
};

ScrollFigures scrollThrough(QScrollBar *bar, int down, int up)
{
    ScrollFigures figures;
    double stall = 0;
    double stallCpu = 0;
    double totalCpu = 0;
    int over16 = 0;
    const auto step = [&](int value) {
        QElapsedTimer frame;
        frame.start();
        const double cpu = threadCpuSeconds();
        bar->setValue(value);
        QApplication::processEvents();
        const double ms = double(frame.nsecsElapsed()) / 1e6;
        const double cpuMs = (threadCpuSeconds() - cpu) * 1e3;
        stall = std::max(stall, ms);
        stallCpu = std::max(stallCpu, cpuMs);
        totalCpu += cpuMs;
        over16 += ms > 16 ? 1 : 0;
        ++figures.steps;
    };
    for (int value = bar->maximum(); value > 0; value -= down)
        step(value);
    for (int value = 0; value < bar->maximum(); value += up)
        step(value);
    figures.coldMs = stall;
    figures.coldCpuMs = stallCpu;
    stall = stallCpu = totalCpu = 0;
    over16 = 0;
    const int warmFirst = figures.steps;
    for (int value = bar->maximum(); value > 0; value -= down)
        step(value);
    figures.warmMs = stall;
    figures.warmCpuMs = stallCpu;
    figures.warmMeanCpuMs = totalCpu / std::max(1, figures.steps - warmFirst);
    figures.warmOver16 = over16;
    return figures;
}

// Runs the event loop for ms, sleeping while there is nothing to do.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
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

    // Opening: the conversation arrives and the first screen is painted.
    clock.restart();
    service.setChatMessages(messages);
    list.view()->viewport()->repaint();
    QApplication::processEvents();
    const double openMs = double(clock.nsecsElapsed()) / 1e6;
    settle(1500); // the idle layout of the rows out of view

    // Scrolling from the end to the start and back, one wheel step per frame.
    const ScrollFigures scroll = scrollThrough(list.view()->verticalScrollBar(), 120, 360);

    // Reference: a bare QTextBrowser holding the same conversation, scrolled the same way.
    ScrollFigures bareScroll;
    {
        QString html;
        for (const ChatMessage &message : messages)
            html += message.role == QLatin1String("user") ? QStringLiteral("<p><b>You</b></p><p>%1</p>").arg(message.content.toHtmlEscaped())
                                                          : QStringLiteral("<p><b>Inkwright</b></p>") + ChatMarkdown::styledHtml(message.content, theme);
        QTextBrowser browser;
        browser.resize(400, 800);
        browser.setHtml(html);
        browser.show();
        settle(1500);
        bareScroll = scrollThrough(browser.verticalScrollBar(), 120, 360);
    }

    // Streaming 1,000 tokens a second into the last answer for three seconds, handed to the
    // service the way the chat streamer does: the text so far, at most once per 50 ms.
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
    feeder.setInterval(50);
    QElapsedTimer streamClock;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const qint64 due = streamClock.elapsed();
        while (tokens < due) {
            answer += tokens % 40 == 39 ? QStringLiteral("\n\n") : QStringLiteral(" word%1").arg(tokens % 97);
            ++tokens;
        }
        service.updateMessage(answerId, answer);
    });
    StallMeter meter;
    const double cpuBefore = threadCpuSeconds();
    streamClock.start();
    feeder.start();
    settle(3000);
    feeder.stop();
    const double streamSeconds = double(streamClock.nsecsElapsed()) / 1e9;
    const double cpu = (threadCpuSeconds() - cpuBefore) / streamSeconds * 100.0;
    const double streamStall = meter.longestMs();
    const double streamStallCpu = meter.longestCpuMs();
    const int renders = list.view()->bubbleDelegate()->renderCount() - renderBefore;

    // Reference: the same feeding into a service that no view shows.
    LocalAIService bare;
    bare.setChatMessages(withAnswer);
    QString bareAnswer;
    int bareTokens = 0;
    QTimer bareFeeder;
    bareFeeder.setTimerType(Qt::PreciseTimer);
    bareFeeder.setInterval(50);
    QElapsedTimer bareClock;
    QObject::connect(&bareFeeder, &QTimer::timeout, [&] {
        while (bareTokens < bareClock.elapsed()) {
            bareAnswer += bareTokens % 40 == 39 ? QStringLiteral("\n\n") : QStringLiteral(" word%1").arg(bareTokens % 97);
            ++bareTokens;
        }
        bare.updateMessage(answerId, bareAnswer);
    });
    list.hide();
    const double bareCpuBefore = threadCpuSeconds();
    bareClock.start();
    bareFeeder.start();
    settle(3000);
    bareFeeder.stop();
    const double bareCpu = (threadCpuSeconds() - bareCpuBefore) / (double(bareClock.nsecsElapsed()) / 1e9) * 100.0;

    // Reference: a bare QTextBrowser showing the same answer, rendered again at every update.
    double bareStreamStall = 0;
    double bareStreamStallCpu = 0;
    {
        QTextBrowser browser;
        browser.resize(400, 800);
        browser.show();
        settle(200);
        QString text;
        int browserTokens = 0;
        QTimer browserFeeder;
        browserFeeder.setTimerType(Qt::PreciseTimer);
        browserFeeder.setInterval(50);
        QElapsedTimer browserClock;
        QObject::connect(&browserFeeder, &QTimer::timeout, [&] {
            while (browserTokens < browserClock.elapsed()) {
                text += browserTokens % 40 == 39 ? QStringLiteral("\n\n") : QStringLiteral(" word%1").arg(browserTokens % 97);
                ++browserTokens;
            }
            browser.setHtml(ChatMarkdown::styledHtml(text, theme));
        });
        StallMeter browserMeter;
        browserClock.start();
        browserFeeder.start();
        settle(3000);
        browserFeeder.stop();
        bareStreamStall = browserMeter.longestMs();
        bareStreamStallCpu = browserMeter.longestCpuMs();
    }

    std::printf("assistant transcript, %d messages, bubble width 400 px\n", count);
    std::printf("  reference: cmark-gfm over all messages            %8.1f ms\n", cmarkMs);
    std::printf("  reference: render + lay out all messages eagerly  %8.1f ms\n", eagerMs);
    std::printf("  open (model, layout, first screen painted)        %8.1f ms   target <= 200 ms\n", openMs);
    std::printf("  scroll, first pass: longest main-thread stall     %8.1f ms   target <= 16 ms\n", scroll.coldMs);
    std::printf("     the same step in main-thread CPU time           %8.1f ms\n", scroll.coldCpuMs);
    std::printf("     reference: a bare QTextBrowser, same steps      %8.1f ms   (CPU %.1f ms)\n", bareScroll.coldMs, bareScroll.coldCpuMs);
    std::printf("  scroll, second pass: longest main-thread stall    %8.1f ms   target <= 16 ms\n", scroll.warmMs);
    std::printf("     the same step in main-thread CPU time           %8.1f ms   (%d steps in all)\n", scroll.warmCpuMs, scroll.steps);
    std::printf("     reference: a bare QTextBrowser, same steps      %8.1f ms   (CPU %.1f ms, %d steps)\n", bareScroll.warmMs, bareScroll.warmCpuMs, bareScroll.steps);
    std::printf("     mean main-thread CPU of a step                   %8.2f ms   (bare QTextBrowser %.2f ms)\n", scroll.warmMeanCpuMs, bareScroll.warmMeanCpuMs);
    std::printf("     steps longer than 16 ms                          %8d      (bare QTextBrowser %d)\n", scroll.warmOver16, bareScroll.warmOver16);
    std::printf("  stream %d tokens in %.1f s (%.0f tokens/s):\n", tokens, streamSeconds, tokens / streamSeconds);
    std::printf("    longest main-thread stall                        %8.1f ms   target <= 16 ms\n", streamStall);
    std::printf("       the same in main-thread CPU time              %8.1f ms\n", streamStallCpu);
    std::printf("    reference: a bare QTextBrowser showing the answer %8.1f ms   (CPU %.1f ms)\n", bareStreamStall, bareStreamStallCpu);
    std::printf("    longest render on the main thread (its CPU)      %8.1f ms\n", list.view()->bubbleDelegate()->longestRenderMs());
    std::printf("    longest re-render of the streamed bubble on a worker thread (its CPU) %8.1f ms\n",
                list.view()->bubbleDelegate()->longestBackgroundRenderMs());
    std::printf("    main-thread CPU (feeding, model and rendering)   %8.1f %%    target <= 30 %% of one core\n", cpu);
    std::printf("    reference: the same feeding with no view          %8.1f %%\n", bareCpu);
    std::printf("    so rendering and the view take                   %8.1f %%\n", cpu - bareCpu);
    std::printf("    re-renders of the streamed bubble                %8d\n", renders);
    std::printf("  (figures taken on a shared machine; load average at the time affects them)\n");
    return 0;
}
