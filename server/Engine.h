#pragma once

#include "ChatRequest.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The figures of the context-statistics event that opens every answer.
struct ContextStats
{
    std::int64_t contextWindowTokens = 0;
    std::int64_t estimatedInputTokens = 0;
    std::int64_t activeDocumentChars = 0;
    std::int64_t attachedContextCount = 0;
    std::int64_t workspaceContextCount = 0;
    std::int64_t historyMessageCount = 0;
};

// Where an engine puts its answer. Each call returns false once the client is gone or the server
// stops; the engine then ends its answer at once.
class AnswerSink
{
public:
    virtual ~AnswerSink() = default;
    virtual bool token(std::string_view text) = 0;
    virtual bool error(std::string_view message) = 0;
    // Sends what is buffered; engines call it before they wait.
    virtual bool flush() = 0;
    // The engine is done with the heavy work on the request (only streaming is left).
    virtual void inputConsumed() {}
    // Waits up to timeout for the client to hang up; true once it has. Safe to call from another thread
    // while the engine streams, so that work for a client that left can be cut short.
    virtual bool waitForHangUp(std::chrono::milliseconds timeout);
};

inline bool AnswerSink::waitForHangUp(std::chrono::milliseconds timeout)
{
    std::this_thread::sleep_for(timeout);
    return false;
}

struct ConceptCard
{
    std::string title;
    std::string subtitle;
    std::string content;
};

struct ConceptExpansion
{
    std::string status; // "success" (with card), "ambiguous" (with options), "not_found"
    std::optional<ConceptCard> card;
    std::vector<ConceptCard> options;
};

// One way of answering. The HTTP layer validates requests and frames events; engines only produce text.
class Engine
{
public:
    virtual ~Engine() = default;

    // Lines for the start-up banner.
    virtual std::vector<std::string> describe() const = 0;
    // Starts background work (readiness checks); called once the port is bound.
    virtual void start() {}
    virtual bool isReady() const = 0;

    virtual ContextStats contextStats(const ChatRequest &request) const = 0;
    // Streams the answer into sink. Returns true when the answer is complete; false when it was cut
    // short (an error event has then been sent, or the client is gone). The engine may take the texts of
    // the request once it has what it needs of them: a long document is then not held twice.
    virtual bool answer(ChatRequest &request, AnswerSink &sink) = 0;

    virtual std::vector<std::string> suggestContext(const std::string &content) = 0;
    virtual ConceptExpansion expandConcept(const std::string &term) = 0;
    // Takes the content: its memory goes as soon as the digest no longer needs it.
    virtual std::string digestFile(const std::string &filename, std::string content) = 0;
};
