#include "ServerConfig.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

namespace {

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Reads an integer variable within [low, high]; keeps fallback when unset, warns when unusable.
int intEnv(const char *name, int fallback, int low, int high, std::vector<std::string> &warnings)
{
    const std::string text = env(name);
    if (text.empty())
        return fallback;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        warnings.push_back(std::string(name) + " must be a whole number from " + std::to_string(low) + " to "
                           + std::to_string(high) + "; using " + std::to_string(fallback));
        return fallback;
    }
    return value;
}

int defaultThreads()
{
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores - 2, 4, 8);
}

} // namespace

ServerConfig ServerConfig::fromEnvironment(std::vector<std::string> &warnings)
{
    ServerConfig c;
    c.port = intEnv("INKWRIGHT_SERVER_PORT", defaultPort, 1, 65535, warnings);
    c.apiToken = env("INKWRIGHT_API_TOKEN");
    c.modelId = env("INKWRIGHT_MODEL_ID");
    c.contextTokens = intEnv("INKWRIGHT_CONTEXT_TOKENS", c.contextTokens, 256, 10'000'000, warnings);
    c.threads = intEnv("INKWRIGHT_THREADS", defaultThreads(), 1, 256, warnings);
    c.tokenDelayMs = intEnv("INKWRIGHT_TOKEN_DELAY_MS", c.tokenDelayMs, 0, 10'000, warnings);
    c.upstreamUrl = env("INKWRIGHT_UPSTREAM_URL");
    c.upstreamModel = env("INKWRIGHT_UPSTREAM_MODEL");
    c.upstreamTimeoutMs = intEnv("INKWRIGHT_UPSTREAM_TIMEOUT_MS", c.upstreamTimeoutMs, 100, 3'600'000, warnings);
    const std::string wordnet = env("WNSEARCHDIR");
    if (!wordnet.empty())
        c.wordnetDir = wordnet;
    return c;
}
