#pragma once

#include <string>
#include <vector>

// Everything the server reads from its environment, read once at start-up.
struct ServerConfig
{
    static constexpr int defaultPort = 23949;

    int port = defaultPort;
    std::string apiToken;          // empty: no token required
    std::string modelId;
    int contextTokens = 8192;
    int threads = 4;
    int tokenDelayMs = 15;
    std::string upstreamUrl;       // empty: built-in engine
    std::string upstreamModel;
    int upstreamTimeoutMs = 120000;
    std::string wordnetDir = "/usr/share/wordnet";

    // Values that cannot be used are replaced by their defaults; each replacement adds a line to warnings.
    static ServerConfig fromEnvironment(std::vector<std::string> &warnings);
};
