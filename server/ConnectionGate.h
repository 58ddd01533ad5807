#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class ConnectionGate;

// One client connection and the bytes read from it that no request has consumed yet.
struct Connection
{
    Connection(ConnectionGate &gate, int fd);
    ~Connection(); // closes the socket
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool hasWholeHeader() const;
    // The next request is a "/health" check without a body.
    bool isHealthCheck() const;

    ConnectionGate &gate;
    const int fd;
    std::string buffer;
    std::size_t consumed = 0; // bytes of buffer already handed to a request
    std::size_t requests = 0;
    std::chrono::steady_clock::time_point deadline;
};

// Holds connections until a whole request header has arrived, in one thread for all of them, and only then
// hands them to a worker. A client that trickles its header in (or sends nothing) thus ties up no worker, and
// one that has not sent a whole header by its deadline is closed: no request of it was authenticated yet.
// The gate accepts the connections too, and answers readiness checks itself: those wait for no other thread,
// however busy the workers are.
class ConnectionGate
{
public:
    struct Limits
    {
        std::chrono::milliseconds headerDeadline{5000}; // from accept to the end of the first header
        std::chrono::milliseconds keepAliveIdle{5000};  // from one answer to the end of the next header
        std::size_t maxHeaderBytes = 64 * 1024;
    };
    using Serve = std::function<void(std::unique_ptr<Connection>)>;

    // serve runs on a worker of workers with a connection whose buffer holds a whole header. answerNow runs
    // on the gate's thread with a request without a body for "/health", whose client has read all earlier
    // answers: it must not wait for the client.
    ConnectionGate(Limits limits, httplib::TaskQueue &workers, Serve serve, Serve answerNow);
    ~ConnectionGate();

    // Accepts the connections of this listening socket from now on.
    void listen(int listenSocket);
    void readmit(std::unique_ptr<Connection> conn); // after an answer, to wait for the next request
    // Closes the waiting connections and every one readmitted later.
    void stop();
    // Returns once every connection, waiting or being served, has been closed.
    void waitUntilAllClosed();

private:
    friend struct Connection;
    void closed();
    void run();
    void wake();
    void acceptAll();
    void receive(int fd);
    void watch(std::unique_ptr<Connection> conn);
    void dispatch(std::unique_ptr<Connection> conn);
    void route(std::unique_ptr<Connection> conn);
    void hand(std::unique_ptr<Connection> conn);
    void refuse(std::unique_ptr<Connection> conn, const std::string &response);

    const Limits m_limits;
    httplib::TaskQueue &m_workers;
    Serve m_serve;
    Serve m_answerNow;
    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<int> m_listen{-1};

    std::mutex m_mutex;
    std::condition_variable m_allClosed;
    std::vector<std::unique_ptr<Connection>> m_incoming; // handed over by other threads
    std::size_t m_open = 0;
    bool m_stopping = false;

    std::unordered_map<int, std::unique_ptr<Connection>> m_waiting; // owned by the gate thread
    std::vector<std::unique_ptr<Connection>> m_ready;                // whole headers of this round, for the workers
    std::optional<std::chrono::steady_clock::time_point> m_acceptAgainAt; // out of descriptors until then
    std::thread m_thread;
};
