#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs each connection on its own worker: keeps `core` threads, adds one whenever a connection would
// otherwise wait (up to `max`), and lets the extra ones go after a while idle. A slow client thus ties
// up its own thread only. Extra threads are started by a thread of the queue's own, so that a caller
// handing over a burst of work never waits for hundreds of threads to be created.
class ElasticTaskQueue final : public httplib::TaskQueue
{
public:
    ElasticTaskQueue(std::size_t core, std::size_t max);
    ~ElasticTaskQueue() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    void startThreads();
    void work(bool core);

    const std::size_t m_core;
    const std::size_t m_max;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_gone;
    std::condition_variable m_wanted;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_threads = 0;  // running or about to be started
    std::size_t m_idle = 0;
    std::size_t m_toStart = 0;  // counted in m_threads, not yet created
    std::size_t m_starting = 0; // created or to be created, not yet looking for work
    bool m_stopping = false;
    std::thread m_starter;
};
