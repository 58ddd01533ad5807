#include "ConnectionGate.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t readChunk = 4096;
constexpr int maxWaitMs = 100;
constexpr int maxAcceptsPerRound = 64;
constexpr auto acceptPause = std::chrono::milliseconds(50);

std::string response(const char *status, const std::string &message)
{
    const std::string body = "{\"error\":\"" + message + "\"}";
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string timeoutResponse = response("408 Request Timeout", "the request header did not arrive in time");
const std::string tooLargeResponse = response("431 Request Header Fields Too Large", "the request header is too large");

} // namespace

Connection::Connection(ConnectionGate &owner, int socket)
    : gate(owner)
    , fd(socket)
{
}

Connection::~Connection()
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    gate.closed();
}

bool Connection::hasWholeHeader() const
{
    return std::string_view(buffer).substr(consumed).find("\r\n\r\n") != std::string_view::npos;
}

bool Connection::isHealthCheck() const
{
    const std::string_view rest = std::string_view(buffer).substr(consumed);
    const std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos || !(rest.substr(0, 12) == "GET /health " || rest.substr(0, 12) == "GET /health?"))
        return false;
    std::string header(rest.substr(0, end));
    std::transform(header.begin(), header.end(), header.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return header.find("\ncontent-length:") == std::string::npos && header.find("\ntransfer-encoding:") == std::string::npos;
}

ConnectionGate::ConnectionGate(Limits limits, httplib::TaskQueue &workers, Serve serve, Serve answerNow)
    : m_limits(limits)
    , m_workers(workers)
    , m_serve(std::move(serve))
    , m_answerNow(std::move(answerNow))
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wakeFd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &event);
    m_thread = std::thread([this] { run(); });
}

ConnectionGate::~ConnectionGate()
{
    stop();
    m_thread.join();
    ::close(m_wakeFd);
    ::close(m_epoll);
}

void ConnectionGate::listen(int listenSocket)
{
    ::fcntl(listenSocket, F_SETFL, ::fcntl(listenSocket, F_GETFL) | O_NONBLOCK);
    m_listen = listenSocket;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listenSocket;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, listenSocket, &event);
}

// On the gate's thread: the connections waiting to be accepted, a bounded number per round so that those
// already here get their turn.
void ConnectionGate::acceptAll()
{
    for (int i = 0; i < maxAcceptsPerRound; ++i) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The listening socket stays readable: rather than spin, wait until some connections have gone.
                ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listen, nullptr);
                m_acceptAgainAt = std::chrono::steady_clock::now() + acceptPause;
            }
            return;
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        {
            std::lock_guard lock(m_mutex);
            ++m_open;
        }
        auto conn = std::make_unique<Connection>(*this, fd);
        conn->deadline = std::chrono::steady_clock::now() + m_limits.headerDeadline;
        watch(std::move(conn));
        receive(fd); // the request has often arrived with the connection
    }
}

void ConnectionGate::hand(std::unique_ptr<Connection> conn)
{
    {
        std::unique_lock lock(m_mutex);
        if (m_stopping) {
            lock.unlock();
            return; // closed as conn goes
        }
        m_incoming.push_back(std::move(conn));
    }
    // Woken outside the lock: the gate's thread would otherwise wake only to wait for it, and wait long
    // when this thread loses its processor in between.
    wake();
}

void ConnectionGate::readmit(std::unique_ptr<Connection> conn)
{
    // Keep only what the next requests have not read yet.
    conn->buffer.erase(0, conn->consumed);
    conn->consumed = 0;
    conn->deadline = std::chrono::steady_clock::now() + m_limits.keepAliveIdle;
    // A readiness check sent along goes to the gate, which answers those.
    if (conn->hasWholeHeader() && !conn->isHealthCheck()) {
        dispatch(std::move(conn));
        return;
    }
    hand(std::move(conn));
}

void ConnectionGate::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    wake();
}

void ConnectionGate::waitUntilAllClosed()
{
    std::unique_lock lock(m_mutex);
    m_allClosed.wait(lock, [this] { return m_open == 0; });
}

void ConnectionGate::closed()
{
    std::lock_guard lock(m_mutex);
    if (--m_open == 0)
        m_allClosed.notify_all();
}

void ConnectionGate::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
}

void ConnectionGate::watch(std::unique_ptr<Connection> conn)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = conn->fd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, conn->fd, &event) != 0)
        return; // closed as conn goes
    const int fd = conn->fd;
    m_waiting[fd] = std::move(conn);
}

void ConnectionGate::dispatch(std::unique_ptr<Connection> conn)
{
    // The task queue wants a copyable job.
    auto shared = std::make_shared<std::unique_ptr<Connection>>(std::move(conn));
    m_workers.enqueue([this, shared] { m_serve(std::move(*shared)); });
}

// On the gate's thread, with a whole header in the buffer. The others go to the workers at the end of the
// round, once the readiness checks that came with them are answered.
void ConnectionGate::route(std::unique_ptr<Connection> conn)
{
    // An answer still unsent means a client that does not read: the gate will not wait for it.
    int unsent = 0;
    if (conn->isHealthCheck() && ::ioctl(conn->fd, SIOCOUTQ, &unsent) == 0 && unsent == 0)
        m_answerNow(std::move(conn));
    else
        m_ready.push_back(std::move(conn));
}

void ConnectionGate::refuse(std::unique_ptr<Connection> conn, const std::string &response)
{
    // Best effort: the client may not be reading either.
    [[maybe_unused]] const auto sent = ::send(conn->fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// On the gate's thread: reads what a waiting connection sent; a whole header is routed.
void ConnectionGate::receive(int fd)
{
    const auto it = m_waiting.find(fd);
    if (it == m_waiting.end())
        return;
    Connection &conn = *it->second;
    bool gone = false;
    bool whole = false;
    for (;;) {
        const std::size_t size = conn.buffer.size();
        conn.buffer.resize(size + readChunk);
        const ssize_t n = ::recv(fd, conn.buffer.data() + size, readChunk, MSG_DONTWAIT);
        conn.buffer.resize(size + std::size_t(std::max<ssize_t>(n, 0)));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            gone = true;
            break;
        }
        if (n < 0)
            break;
        // Look for the end of the header from a little before the new bytes.
        const std::size_t from = size >= 3 ? size - 3 : 0;
        if (conn.buffer.find("\r\n\r\n", from) != std::string::npos) {
            whole = true;
            break;
        }
        if (conn.buffer.size() > m_limits.maxHeaderBytes)
            break;
    }
    if (whole) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        std::unique_ptr<Connection> ready = std::move(it->second);
        m_waiting.erase(it);
        route(std::move(ready));
    } else if (gone) {
        m_waiting.erase(it);
    } else if (conn.buffer.size() > m_limits.maxHeaderBytes) {
        std::unique_ptr<Connection> refused = std::move(it->second);
        m_waiting.erase(it);
        refuse(std::move(refused), tooLargeResponse);
    }
}

void ConnectionGate::run()
{
    std::vector<epoll_event> events(256);
    for (;;) {
        const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), maxWaitMs);
        bool stopping = false;
        std::vector<std::unique_ptr<Connection>> incoming;
        {
            std::lock_guard lock(m_mutex);
            stopping = m_stopping;
            incoming.swap(m_incoming);
        }
        // Connections close outside the lock: closing one takes it.
        if (stopping) {
            incoming.clear();
            m_waiting.clear();
            m_ready.clear();
            return;
        }
        for (auto &conn : incoming) {
            if (conn->hasWholeHeader())
                route(std::move(conn));
            else
                watch(std::move(conn));
        }
        incoming.clear();

        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_wakeFd) {
                std::uint64_t value = 0;
                [[maybe_unused]] const auto r = ::read(m_wakeFd, &value, sizeof value);
                continue;
            }
            if (fd == m_listen)
                acceptAll();
            else
                receive(fd);
        }

        for (auto &conn : m_ready)
            dispatch(std::move(conn));
        m_ready.clear();

        const auto now = std::chrono::steady_clock::now();
        if (m_acceptAgainAt && *m_acceptAgainAt <= now) {
            m_acceptAgainAt.reset();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = m_listen;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &event);
        }
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            if (it->second->deadline > now) {
                ++it;
                continue;
            }
            // A connection that sent nothing since its last answer is simply idle; one halfway through a header
            // is told why it is closed.
            std::unique_ptr<Connection> late = std::move(it->second);
            it = m_waiting.erase(it);
            if (!late->buffer.empty())
                refuse(std::move(late), timeoutResponse);
        }
    }
}
