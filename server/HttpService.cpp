#include "HttpService.h"

#include "ElasticTaskQueue.h"
#include "Shutdown.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <dirent.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace {

constexpr std::size_t streamBufferBytes = 16 * 1024;
constexpr std::size_t maxDrainBytes = 128u * 1024u * 1024u;
constexpr std::size_t maxConnectionThreads = 256;
// What the built-in engine's analyses read of a text at most (TextTools::analysisLimit characters), and
// what they cost per byte read, measured (bench/server).
constexpr std::size_t analysedBytes = 2u * 1024u * 1024u;
constexpr std::size_t analysisCostFactor = 3;
constexpr int readTimeoutMs = 10000;
constexpr int writeTimeoutMs = 10000;
constexpr std::size_t keepAliveMaxCount = 1000;
// A body must keep coming at this rate on average, after a short grace: a client that trickles its body
// in would otherwise hold a worker (and its share of the budget) for as long as it likes.
constexpr auto bodyGrace = std::chrono::seconds(5);
constexpr double bodyMinBytesPerSecond = 1024.0 * 1024.0;
constexpr auto budgetWait = std::chrono::minutes(5);

// The client socket of the request this worker serves; answers watch it for the client hanging up.
thread_local int servedSocket = -1;

std::string dump(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(httplib::Response &res, int status, const json &body)
{
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void sendError(httplib::Response &res, int status, const std::string &message)
{
    sendJson(res, status, {{"error", message}});
}

const char *defaultMessage(int status)
{
    switch (status) {
    case 400: return "bad request";
    case 401: return "missing or wrong bearer token";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body larger than 32 MiB";
    case 414: return "request line too long";
    case 503: return "not ready";
    default: return status >= 500 ? "internal server error" : "request failed";
    }
}

// Comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b)
{
    const std::size_t n = std::max(a.size(), b.size());
    volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference = difference | (x ^ y);
    }
    return difference == 0;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Frames engine output as event lines on a chunked response, buffering small writes.
class EventStream final : public AnswerSink
{
public:
    EventStream(httplib::DataSink &sink, RequestBudget::Ticket *ticket)
        : m_sink(sink)
        , m_ticket(ticket)
        , m_socket(servedSocket)
    {
        m_buffer.reserve(streamBufferBytes * 2);
    }

    bool context(const ContextStats &s)
    {
        return event({{"context",
                       {{"context_window_tokens", s.contextWindowTokens},
                        {"estimated_input_tokens", s.estimatedInputTokens},
                        {"active_document_chars", s.activeDocumentChars},
                        {"attached_context_count", s.attachedContextCount},
                        {"workspace_context_count", s.workspaceContextCount},
                        {"history_message_count", s.historyMessageCount}}}});
    }

    bool token(std::string_view text) override
    {
        if (m_failed)
            return false;
        m_buffer += "data: {\"token\":";
        m_buffer += dump(json(std::string(text)));
        m_buffer += "}\n\n";
        return m_buffer.size() < streamBufferBytes || flush();
    }

    bool error(std::string_view message) override { return event({{"error", std::string(message)}}); }

    bool done()
    {
        if (m_failed)
            return false;
        m_buffer += "data: [DONE]\n\n";
        return flush();
    }

    bool flush() override
    {
        if (m_failed)
            return false;
        if (!m_buffer.empty()) {
            if (!m_sink.write(m_buffer.data(), m_buffer.size()))
                m_failed = true;
            m_buffer.clear();
        }
        return !m_failed;
    }

    bool failed() const { return m_failed; }

    void inputConsumed() override
    {
        if (m_ticket)
            m_ticket->release();
    }

    bool waitForHangUp(std::chrono::milliseconds timeout) override
    {
        if (m_socket < 0)
            return AnswerSink::waitForHangUp(timeout);
        // A client sends nothing after its request, so the end of its side means it left (a reply
        // being stopped closes the connection).
        pollfd p{m_socket, POLLRDHUP, 0};
        int r;
        do
            r = ::poll(&p, 1, int(timeout.count()));
        while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
    }

private:
    bool event(const json &value)
    {
        if (m_failed)
            return false;
        m_buffer += "data: ";
        m_buffer += dump(value);
        m_buffer += "\n\n";
        return m_buffer.size() < streamBufferBytes || flush();
    }

    httplib::DataSink &m_sink;
    RequestBudget::Ticket *m_ticket;
    const int m_socket;
    std::string m_buffer;
    bool m_failed = false;
};

// A connection as the HTTP library reads and writes it: first the bytes the gate already read, then the
// socket, each wait bounded, and the whole body by a deadline that grows with what has arrived. One that
// may not wait fails where it would.
class ConnectionStream final : public httplib::Stream
{
public:
    ConnectionStream(Connection &conn, bool mayWait)
        : m_conn(conn)
        , m_mayWait(mayWait)
    {
    }

    // From now on the body must arrive at the minimum rate.
    void startBody()
    {
        m_bodyStarted = std::chrono::steady_clock::now();
        m_bodyBytes = 0;
        m_timed = true;
    }

    bool is_readable() const override { return buffered() > 0 || waitFor(POLLIN, readWaitMs()); }
    bool is_writable() const override { return waitFor(POLLOUT, writeWaitMs()); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (const std::size_t available = buffered()) {
            const std::size_t n = std::min(size, available);
            std::memcpy(ptr, m_conn.buffer.data() + m_conn.consumed, n);
            m_conn.consumed += n;
            m_bodyBytes += n;
            return ssize_t(n);
        }
        for (;;) {
            const int waitMs = readWaitMs();
            if (waitMs <= 0)
                return -1;
            const ssize_t n = ::recv(m_conn.fd, ptr, size, MSG_DONTWAIT);
            if (n > 0)
                m_bodyBytes += std::size_t(n);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return n;
            if (!waitFor(POLLIN, waitMs))
                return -1;
        }
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        for (;;) {
            const ssize_t n = ::send(m_conn.fd, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return n;
            if (!waitFor(POLLOUT, writeWaitMs()))
                return -1;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address(false, ip, port); }
    socket_t socket() const override { return m_conn.fd; }

private:
    std::size_t buffered() const { return m_conn.buffer.size() - m_conn.consumed; }

    int writeWaitMs() const { return m_mayWait ? writeTimeoutMs : 0; }

    // How long a read may wait: the per-read limit, or less once the body's deadline is near.
    int readWaitMs() const
    {
        if (!m_mayWait)
            return 0;
        if (!m_timed)
            return readTimeoutMs;
        const auto allowed = bodyGrace + std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::duration<double>(double(m_bodyBytes) / bodyMinBytesPerSecond));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            m_bodyStarted + allowed - std::chrono::steady_clock::now());
        return int(std::clamp<long long>(left.count(), 0, readTimeoutMs));
    }

    bool waitFor(short events, int timeoutMs) const
    {
        pollfd p{m_conn.fd, events, 0};
        int r;
        do
            r = ::poll(&p, 1, timeoutMs);
        while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & events) && !(p.revents & POLLNVAL);
    }

    void address(bool remote, std::string &ip, int &port) const
    {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        const int r = remote ? ::getpeername(m_conn.fd, reinterpret_cast<sockaddr *>(&a), &length)
                             : ::getsockname(m_conn.fd, reinterpret_cast<sockaddr *>(&a), &length);
        if (r != 0 || a.sin_family != AF_INET)
            return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(a.sin_port);
    }

    Connection &m_conn;
    const bool m_mayWait;
    bool m_timed = false;
    std::chrono::steady_clock::time_point m_bodyStarted;
    std::size_t m_bodyBytes = 0;
};

// The stream of the request this worker serves, so that its handler can start the body's clock.
thread_local ConnectionStream *servedStream = nullptr;

} // namespace

// The library accepts connections and reads their requests in one worker until they close; here the gate
// accepts them and holds them between requests instead, and a worker serves one request whose header has
// arrived.
class HttpService::GatedServer final : public httplib::Server
{
public:
    bool serveOne(httplib::Stream &stream, bool closeAfter, bool &closed)
    {
        return process_request(stream, closeAfter, closed, nullptr);
    }
};

HttpService::HttpService(const ServerConfig &config, Engine &engine)
    : m_config(config)
    , m_engine(engine)
    , m_server(std::make_unique<GatedServer>())
{
    const std::size_t core = std::size_t(std::max(1, config.threads));
    m_workers = std::make_unique<ElasticTaskQueue>(core, std::max(core * 8, maxConnectionThreads));
    m_gate = std::make_unique<ConnectionGate>(
        ConnectionGate::Limits{}, *m_workers, [this](std::unique_ptr<Connection> conn) { serve(std::move(conn), true); },
        [this](std::unique_ptr<Connection> conn) { serve(std::move(conn), false); });
    // Without SO_REUSEPORT, which would let a second server share the port unnoticed.
    m_server->set_socket_options([this](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        m_listenSocket = sock;
    });
    m_server->set_payload_max_length(maxBodyBytes);
    m_server->set_tcp_nodelay(true);
    installRoutes();
}

HttpService::~HttpService()
{
    m_gate->stop();
    m_gate->waitUntilAllClosed();
    m_workers->shutdown();
    // The gate's thread is done with the listening socket once the gate has gone.
    m_gate.reset();
    if (m_listenSocket >= 0)
        ::close(m_listenSocket);
}

void HttpService::serve(std::unique_ptr<Connection> conn, bool mayWait)
{
    ConnectionStream stream(*conn, mayWait);
    const bool closeAfter = ++conn->requests >= keepAliveMaxCount || Shutdown::requested();
    bool closed = false;
    servedSocket = conn->fd;
    servedStream = &stream;
    const bool ok = m_server->serveOne(stream, closeAfter, closed);
    servedSocket = -1;
    servedStream = nullptr;
    if (ok && !closed && !closeAfter && !Shutdown::requested())
        m_gate->readmit(std::move(conn));
}

bool HttpService::hostAllowed(const httplib::Request &request) const
{
    if (request.get_header_value_count("Host") != 1)
        return false;
    const std::string host = lower(request.get_header_value("Host"));
    const std::string port = ":" + std::to_string(m_config.port);
    return host == "127.0.0.1" + port || host == "localhost" + port;
}

bool HttpService::authorized(const httplib::Request &request) const
{
    if (m_config.apiToken.empty())
        return true;
    if (request.get_header_value_count("Authorization") != 1)
        return false;
    const std::string value = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    if (value.size() < scheme.size() || lower(value.substr(0, scheme.size())) != scheme)
        return false;
    std::string_view token(value);
    token.remove_prefix(scheme.size());
    while (!token.empty() && token.front() == ' ')
        token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ')
        token.remove_suffix(1);
    return constantTimeEquals(token, m_config.apiToken);
}

void HttpService::installRoutes()
{
    installChecks();
    installErrorHandlers();
    m_server->Get("/health", [this](const httplib::Request &, httplib::Response &res) {
        const bool ready = m_engine.isReady() && !Shutdown::requested();
        sendJson(res, ready ? 200 : 503, {{"status", ready ? "ok" : "starting"}});
    });
    m_server->Post("/v1/chat/completions", jsonEndpoint([this](json &body, httplib::Response &res, Ticket ticket) {
        answerChat(body, res, std::move(ticket));
    }));
    m_server->Post("/v1/suggest-context", jsonEndpoint([this](json &body, httplib::Response &res, Ticket) {
        const std::string content = takeString(body, "content");
        sendJson(res, 200, {{"suggestions", m_engine.suggestContext(content)}});
    }));
    m_server->Post("/v1/expand-concept", jsonEndpoint([this](json &body, httplib::Response &res, Ticket) {
        expandConcept(body, res);
    }, false));
    m_server->Post("/v1/digest-file", jsonEndpoint([this](json &body, httplib::Response &res, Ticket) {
        const std::string filename = requiredString(body, "filename");
        std::string content = takeString(body, "content");
        sendJson(res, 200, {{"digest", m_engine.digestFile(filename, std::move(content))}});
    }));
}

// Runs before the body is read, so refused requests cost nothing.
void HttpService::installChecks()
{
    using Handled = httplib::Server::HandlerResponse;
    m_server->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (!hostAllowed(req)) {
            sendError(res, 403, "the Host header must name 127.0.0.1 or localhost with this server's port");
            return Handled::Handled;
        }
        if (!authorized(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            sendError(res, 401, defaultMessage(401));
            return Handled::Handled;
        }
        // Any body from here on has its deadline (a JSON endpoint starts it again once its budget is had).
        if (servedStream)
            servedStream->startBody();
        return Handled::Unhandled;
    });
}

void HttpService::installErrorHandlers()
{
    using Handled = httplib::Server::HandlerResponse;
    m_server->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            sendError(res, res.status, defaultMessage(res.status));
        return Handled::Handled;
    }));

    m_server->set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr error) {
        std::string message = defaultMessage(500);
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "request failed: %s\n", e.what());
        } catch (...) {
        }
        sendError(res, 500, message);
    });
}

// The size a body declares, within the limit; the limit when it declares none (or is compressed).
std::size_t HttpService::expectedBodyBytes(const httplib::Request &req)
{
    std::size_t expected = maxBodyBytes;
    if (req.has_header("Content-Length") && !req.has_header("Content-Encoding")) {
        const std::string declared = req.get_header_value("Content-Length");
        char *end = nullptr;
        const unsigned long long n = std::strtoull(declared.c_str(), &end, 10);
        if (end && *end == '\0' && !declared.empty())
            expected = std::size_t(std::min<unsigned long long>(n, maxBodyBytes));
    }
    return expected;
}

// Reads the body within the size limit whatever its framing (the library checks a declared length only,
// not chunked or compressed bodies). False when it is refused; res then says why.
bool HttpService::readBody(const httplib::ContentReader &reader, std::size_t expected, std::string &body,
                           httplib::Response &res)
{
    if (expected < maxBodyBytes)
        body.reserve(expected);
    bool tooLarge = false;
    std::size_t drained = 0;
    const bool read = reader([&](const char *data, std::size_t length) {
        if (tooLarge) {
            // Read on (and drop) a while, so that the client gets to read the refusal.
            drained += length;
            return drained <= maxDrainBytes;
        }
        if (body.size() + length > maxBodyBytes) {
            tooLarge = true;
            std::string().swap(body);
            drained = length;
            return true;
        }
        body.append(data, length);
        return true;
    });
    if (read && !tooLarge)
        return true;
    if (!read) // the rest of the body is still on the wire: the connection cannot go on
        res.set_header("Connection", "close");
    if (tooLarge || res.status == 413)
        sendError(res, 413, defaultMessage(413));
    else
        sendError(res, 400, "the request body did not arrive in time or could not be read");
    return false;
}

// Wraps a JSON endpoint: the body waits for its share of the budget, is read, and parsed; malformed bodies
// and missing members become 400 with {"error": ...}.
HttpService::JsonRoute HttpService::jsonEndpoint(JsonHandler handler, bool analysed)
{
    return [this, handler = std::move(handler), analysed](const httplib::Request &req, httplib::Response &res,
                                                         const httplib::ContentReader &reader) {
        const std::size_t expected = expectedBodyBytes(req);
        // The text analyses cost a few times the (bounded) part of the text they read: charged too, so
        // that many mid-sized requests cannot add up to more than the budget.
        const std::size_t charge = expected + (analysed ? analysisCostFactor * std::min(expected, analysedBytes) : 0);
        Ticket ticket = m_budget.acquire(charge, budgetWait);
        if (!ticket) {
            res.set_header("Connection", "close");
            sendError(res, 503, Shutdown::requested() ? "The server is stopping."
                                                      : "The server is busy with other large requests; try again.");
            return;
        }
        if (servedStream)
            servedStream->startBody();
        std::string body;
        if (!readBody(reader, expected, body, res))
            return;
        try {
            json value = parseJsonObject(std::move(body));
            handler(value, res, std::move(ticket));
        } catch (const BadRequest &e) {
            sendError(res, 400, e.what());
        }
    };
}

namespace {

// Streams the statistics and the answer; true when the answer is complete.
bool streamAnswer(Engine &engine, ChatRequest &request, EventStream &stream)
{
    // The response is already under way here, outside the library's exception handling.
    try {
        if (Shutdown::requested()) {
            stream.context(engine.contextStats(request));
            stream.error("The server is stopping.");
            return false;
        }
        // The statistics go out at once: a model may take a while before its first token.
        return stream.context(engine.contextStats(request)) && stream.flush() && engine.answer(request, stream);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "answer failed: %s\n", e.what());
        stream.error("The server could not finish this answer.");
        return false;
    }
}

} // namespace

void HttpService::answerChat(json &body, httplib::Response &res, Ticket ticket)
{
    auto request = std::make_shared<ChatRequest>(ChatRequest::fromJson(std::move(body)));
    body = json();
    res.set_header("Cache-Control", "no-cache");
    // Told now: the engine may let go of the request's texts as it answers.
    const bool large = request->prompt.size() + (request->fileContent ? request->fileContent->size() : 0)
                       >= RequestBudget::largeBytes;
    res.set_chunked_content_provider("text/event-stream", [this, request, ticket, large](std::size_t, httplib::DataSink &sink) mutable {
        EventStream stream(sink, ticket.get());
        const bool complete = streamAnswer(m_engine, *request, stream);
        // "[DONE]" marks a complete answer only: a reader that stops at it must not take a failed
        // answer for a finished one.
        if (complete)
            stream.done();
        else
            stream.flush();
        // The request's memory goes now, not when the library lets go of this provider.
        request.reset();
        ticket.reset();
        if (large)
            ::malloc_trim(0);
        if (stream.failed())
            return false;
        sink.done();
        return true;
    });
}


void HttpService::expandConcept(const json &body, httplib::Response &res)
{
    const ConceptExpansion expansion = m_engine.expandConcept(requiredString(body, "concept"));
    auto cardJson = [](const ConceptCard &c) {
        return json{{"title", c.title}, {"subtitle", c.subtitle}, {"content", c.content}};
    };
    json answer = {{"status", expansion.status}};
    if (expansion.card)
        answer["card"] = cardJson(*expansion.card);
    if (!expansion.options.empty()) {
        answer["options"] = json::array();
        for (const ConceptCard &c : expansion.options)
            answer["options"].push_back(cardJson(c));
    }
    sendJson(res, 200, answer);
}

bool HttpService::bind(std::string &errorText)
{
    errno = 0;
    if (m_server->bind_to_port("127.0.0.1", m_config.port)) {
        // The library listens with a backlog of 5; a burst of clients needs more.
        if (m_listenSocket >= 0)
            ::listen(m_listenSocket, SOMAXCONN);
        return true;
    }
    m_listenSocket = -1; // the library has closed it
    // Tell a taken port from other failures by trying the same bind ourselves.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_config.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int result = probe >= 0 ? ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) : -1;
    const int error = errno;
    if (probe >= 0)
        ::close(probe);
    if (result != 0 && error == EADDRINUSE)
        errorText = "port " + std::to_string(m_config.port) + " on 127.0.0.1 is already in use (is another inkwright-server running?)";
    else
        errorText = "cannot listen on 127.0.0.1:" + std::to_string(m_config.port)
                    + (result != 0 ? std::string(": ") + std::strerror(error) : std::string());
    return false;
}

void HttpService::run()
{
    // The gate accepts the connections on its own thread: a readiness check waits for no other.
    m_gate->listen(m_listenSocket);
    {
        std::unique_lock lock(m_runMutex);
        m_stopped.wait(lock, [this] { return m_stopRequested; });
    }
    // Answers under way finish (they end at once when the server stops); waiting connections close.
    m_gate->stop();
    m_gate->waitUntilAllClosed();
}

void HttpService::stop()
{
    // New clients are refused from now on; the descriptor stays until the gate has gone.
    ::shutdown(m_listenSocket, SHUT_RDWR);
    m_gate->stop();
    m_budget.wakeAll();
    {
        std::lock_guard lock(m_runMutex);
        m_stopRequested = true;
    }
    m_stopped.notify_all();
}

void HttpService::closeConnections()
{
    // The connection sockets are private to the HTTP library; find them as the sockets of this process
    // whose local end is our port and that do not listen.
    DIR *fds = ::opendir("/proc/self/fd");
    if (!fds)
        return;
    while (const dirent *entry = ::readdir(fds)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds))
            continue;
        struct stat info{};
        if (::fstat(int(fd), &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(int(fd), reinterpret_cast<sockaddr *>(&local), &length) != 0 || local.sin_family != AF_INET
            || ntohs(local.sin_port) != m_config.port)
            continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && !listening)
            ::shutdown(int(fd), SHUT_RDWR);
    }
    ::closedir(fds);
}
