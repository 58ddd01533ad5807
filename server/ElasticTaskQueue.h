#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// Runs each connection on its own worker: keeps `core` threads, adds one whenever a connection would
// otherwise wait (up to `max`), and lets the extra ones go after a while idle. A slow client thus ties
// up its own thread only.
class ElasticTaskQueue final : public httplib::TaskQueue
{
public:
    ElasticTaskQueue(std::size_t core, std::size_t max);
    ~ElasticTaskQueue() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    void spawn(bool core);
    void work(bool core);

    const std::size_t m_core;
    const std::size_t m_max;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_gone;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_threads = 0;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};
