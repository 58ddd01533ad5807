#pragma once

#include "BuiltinEngine.h"
#include "Engine.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

// Answers chat and one-shot requests through an OpenAI-compatible server (a local model server that the
// user runs), streaming its tokens. Context suggestions, concepts and digests stay with the built-in tools.
class UpstreamEngine final : public Engine
{
public:
    struct Endpoint
    {
        std::string origin;       // scheme://host[:port]
        std::string chatPath;     // .../chat/completions
        std::string modelsPath;   // .../models, asked for readiness
    };
    // Accepts a base address ("http://127.0.0.1:8080", ".../v1") or the full chat-completions address.
    static std::optional<Endpoint> parseUrl(const std::string &url);

    UpstreamEngine(Endpoint endpoint, std::string displayUrl, std::string model, std::int64_t contextWindowTokens,
                   int timeoutMs, std::unique_ptr<BuiltinEngine> tools);
    ~UpstreamEngine() override;

    std::vector<std::string> describe() const override;
    void start() override;
    bool isReady() const override { return m_ready.load(); }

    ContextStats contextStats(const ChatRequest &request) const override;
    bool answer(ChatRequest &request, AnswerSink &sink) override;

    std::vector<std::string> suggestContext(const std::string &content) override;
    ConceptExpansion expandConcept(const std::string &term) override;
    std::string digestFile(const std::string &filename, std::string content) override;

private:
    bool probe() const;
    std::string failureMessage(httplib::Error error, int status, std::chrono::steady_clock::duration elapsed) const;

    Endpoint m_endpoint;
    std::string m_displayUrl;
    std::string m_model;
    std::int64_t m_contextWindowTokens;
    int m_timeoutMs;
    std::unique_ptr<BuiltinEngine> m_tools;
    std::atomic<bool> m_ready{false};
    std::thread m_poller;
};
