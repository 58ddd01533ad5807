#pragma once

#include <chrono>
#include <functional>

// Process-wide stop request: set once by the signal thread, seen by every stream and wait.
namespace Shutdown {

void request();
bool requested();

// Sleeps up to duration; returns false at once when a stop is (or becomes) requested.
bool sleepFor(std::chrono::milliseconds duration);

// Work that blocks in I/O registers a canceller, run (once) when a stop is requested.
class Canceller
{
public:
    explicit Canceller(std::function<void()> cancel);
    ~Canceller();
    Canceller(const Canceller &) = delete;
    Canceller &operator=(const Canceller &) = delete;

private:
    unsigned long m_id;
};

} // namespace Shutdown
