#pragma once

#include "Engine.h"
#include "ServerConfig.h"

#include <httplib.h>

#include <string>

// The HTTP face of the server: checks every request (Host, token, size, JSON) and routes it to the engine.
class HttpService
{
public:
    HttpService(const ServerConfig &config, Engine &engine);

    // Binds 127.0.0.1:port; false when the port cannot be had (errorText tells why).
    bool bind(std::string &errorText);
    // Serves until stop(); returns once every connection has ended.
    void run();
    void stop();
    // Ends every open connection (idle keep-alive ones included), so that run() returns promptly.
    void closeConnections();

    static constexpr std::size_t maxBodyBytes = 32u * 1024u * 1024u;

private:
    void installRoutes();
    bool hostAllowed(const httplib::Request &request) const;
    bool authorized(const httplib::Request &request) const;

    const ServerConfig &m_config;
    Engine &m_engine;
    httplib::Server m_server;
    int m_listenSocket = -1;
};
