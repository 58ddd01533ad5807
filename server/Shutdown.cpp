/*
 * Keeps a one-way stop flag and a registry of cancel callbacks, all guarded by one mutex. request
 * sets the flag, runs each registered callback under that lock, then wakes every sleepFor waiter.
 * A Canceller created after the stop runs its callback at once instead, so no callback is missed
 * either way.
 */
#include "Shutdown.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace Shutdown {
namespace {

std::atomic<bool> g_requested{false};
std::mutex g_mutex;
std::condition_variable g_wake;
std::map<unsigned long, std::function<void()>> g_cancellers;
unsigned long g_nextId = 1;

} // namespace

void request()
{
    {
        // Cancellers run under the lock so that none runs after its owner has unregistered it.
        std::lock_guard lock(g_mutex);
        // exchange makes a second request return at once, so the cancellers run only for the
        // first.
        if (g_requested.exchange(true))
            return;
        for (auto &[id, cancel] : g_cancellers)
            cancel();
    }
    g_wake.notify_all();
}

bool requested()
{
    return g_requested.load(std::memory_order_relaxed);
}

bool sleepFor(std::chrono::milliseconds duration)
{
    if (duration.count() <= 0)
        return !requested();
    std::unique_lock lock(g_mutex);
    return !g_wake.wait_for(lock, duration, [] { return g_requested.load(); });
}

Canceller::Canceller(std::function<void()> cancel)
{
    std::lock_guard lock(g_mutex);
    m_id = g_nextId++;
    if (g_requested)
        cancel();
    else
        g_cancellers.emplace(m_id, std::move(cancel));
}

Canceller::~Canceller()
{
    std::lock_guard lock(g_mutex);
    g_cancellers.erase(m_id);
}

} // namespace Shutdown
