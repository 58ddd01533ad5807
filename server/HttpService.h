#pragma once

#include "ConnectionGate.h"
#include "Engine.h"
#include "RequestBudget.h"
#include "ServerConfig.h"

#include <httplib.h>
#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The HTTP face of the server: checks every request (Host, token, size, JSON) and routes it to the engine.
class HttpService
{
public:
    HttpService(const ServerConfig &config, Engine &engine);
    ~HttpService();

    // Binds 127.0.0.1:port; false when the port cannot be had (errorText tells why).
    bool bind(std::string &errorText);
    // Serves until stop(); returns once every connection has ended.
    void run();
    void stop();
    // Ends every open connection (idle keep-alive ones included), so that run() returns promptly.
    void closeConnections();

    static constexpr std::size_t maxBodyBytes = 32u * 1024u * 1024u;
    // Bodies worked on at once: two of the largest, or many smaller ones.
    static constexpr std::size_t largeBodyBudget = 2 * maxBodyBytes;

    // The HTTP library's server, serving one request at a time of the gate's connections.
    class GatedServer;

private:
    using Ticket = std::shared_ptr<RequestBudget::Ticket>;
    using JsonHandler = std::function<void(nlohmann::json &body, httplib::Response &res, Ticket ticket)>;
    using JsonRoute = std::function<void(const httplib::Request &, httplib::Response &, const httplib::ContentReader &)>;

    void installRoutes();
    void installChecks();
    void installErrorHandlers();
    static std::size_t expectedBodyBytes(const httplib::Request &req);
    static bool readBody(const httplib::ContentReader &reader, std::size_t expected, std::string &body,
                         httplib::Response &res);
    JsonRoute jsonEndpoint(JsonHandler handler, bool analysed = true);
    void answerChat(nlohmann::json &body, httplib::Response &res, Ticket ticket);
    void expandConcept(const nlohmann::json &body, httplib::Response &res);
    bool hostAllowed(const httplib::Request &request) const;
    bool authorized(const httplib::Request &request) const;

    // Serves the request whose header is in conn's buffer; one that may not wait is answered by the gate.
    void serve(std::unique_ptr<Connection> conn, bool mayWait);

    const ServerConfig &m_config;
    Engine &m_engine;
    std::unique_ptr<GatedServer> m_server;
    std::unique_ptr<httplib::TaskQueue> m_workers;
    std::unique_ptr<ConnectionGate> m_gate;
    RequestBudget m_budget{largeBodyBudget};
    int m_listenSocket = -1;
    std::mutex m_runMutex;
    std::condition_variable m_stopped;
    bool m_stopRequested = false;
};
