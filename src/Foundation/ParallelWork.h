#pragma once

#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Runs work(0) ... work(count - 1) on the calling thread and on up to maxThreads - 1 pool threads
// that are free (all cores when maxThreads is 0), and returns when all have run. Pool threads join only if idle and the caller works too, so a
// call from a pool thread (nested, or with the pool busy) never waits for a thread that cannot
// come: QtConcurrent::blockingMap in Qt 6.4 can.
inline void parallelFor(qsizetype count, const std::function<void(qsizetype)> &work, int maxThreads = 0)
{
    if (count <= 0)
        return;
    struct State {
        std::atomic<qsizetype> next{0};
        std::atomic<qsizetype> finished{0};
        qsizetype count = 0;
        const std::function<void(qsizetype)> *work = nullptr;
        std::mutex mutex;
        std::condition_variable allDone;
    };
    auto state = std::make_shared<State>();
    state->count = count;
    state->work = &work; // only called for claimed items, all of which end before this returns
    const auto loop = [](const std::shared_ptr<State> &s) {
        for (;;) {
            const qsizetype i = s->next.fetch_add(1);
            if (i >= s->count)
                return;
            (*s->work)(i);
            if (s->finished.fetch_add(1) + 1 == s->count) {
                const std::lock_guard<std::mutex> lock(s->mutex);
                s->allDone.notify_all();
            }
        }
    };
    const int threads = maxThreads > 0 ? std::min(maxThreads, QThread::idealThreadCount()) : QThread::idealThreadCount();
    const qsizetype helpers = std::min<qsizetype>(threads - 1, count - 1);
    for (qsizetype i = 0; i < helpers; ++i) {
        if (!QThreadPool::globalInstance()->tryStart([state, loop] { loop(state); }))
            break;
    }
    loop(state);
    std::unique_lock<std::mutex> lock(state->mutex);
    state->allDone.wait(lock, [&] { return state->finished.load() == count; });
}
