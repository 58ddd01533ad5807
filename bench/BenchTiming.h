#pragma once

// Timing helpers shared by the benchmark programs.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

template <typename Container>
double median(Container values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median wall time of runs calls of f, in nanoseconds.
template <typename F>
double medianNs(int runs, F &&f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        f();
        times.push_back(double(timer.nsecsElapsed()));
    }
    return median(times);
}

template <typename F>
double medianSeconds(int runs, F &&f)
{
    return medianNs(runs, std::forward<F>(f)) / 1e9;
}

// The longest time the main thread's event loop did not come round, seen by a timer that should
// fire every intervalMs; the gap up to the moment longestMs() is asked counts too.
class GapWatch {
public:
    explicit GapWatch(int intervalMs = 5)
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(intervalMs);
        QObject::connect(&m_ticker, &QTimer::timeout, &m_ticker, [this] { tick(); });
        m_sinceTick.start();
        m_ticker.start();
    }
    double longestMs()
    {
        tick();
        return m_longest;
    }

private:
    void tick()
    {
        const double gap = m_sinceTick.nsecsElapsed() / 1e6;
        // BENCH_GAP_LOG=ms prints each longer gap with its end on the monotonic clock, to find
        // the stall in a profile recorded with that clock (perf record -k mono).
        static const double logAbove = qEnvironmentVariableIntValue("BENCH_GAP_LOG");
        if (logAbove > 0 && gap > logAbove) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::fprintf(stderr, "gap %.1f ms ending at %ld.%06ld\n", gap, long(now.tv_sec), now.tv_nsec / 1000);
        }
        m_longest = std::max(m_longest, gap);
        m_sinceTick.restart();
    }
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    double m_longest = 0;
};

// This process's resident memory in KiB (VmRSS), 0 when it cannot be read.
inline long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}
