#pragma once

#include "Engine.h"
#include "WordNet.h"

#include <string>
#include <thread>

// Answers without a model, deterministically, what it can of the request: an extractive summary, the passages
// that match a question, key terms with their dictionary meanings, and proposals that mend mechanical faults
// (misspellings, repeated words, doubled spaces).
class BuiltinEngine final : public Engine
{
public:
    BuiltinEngine(std::int64_t contextWindowTokens, int tokenDelayMs, std::string wordnetDirectory);

    ~BuiltinEngine() override;

    std::vector<std::string> describe() const override;
    // Loads the spelling dictionaries in the background.
    void start() override;
    bool isReady() const override { return true; }

    ContextStats contextStats(const ChatRequest &request) const override;
    bool answer(ChatRequest &request, AnswerSink &sink) override;

    std::vector<std::string> suggestContext(const std::string &content) override;
    ConceptExpansion expandConcept(const std::string &term) override;
    std::string digestFile(const std::string &filename, std::string content) override;

    struct Answer
    {
        std::string text;  // the whole answer, before it is cut into tokens
        std::string error; // set instead when the request cannot be answered
    };
    Answer composeAnswer(ChatRequest &request) const;

    static constexpr int maxEdits = 25;
    static constexpr int maxCountedFaults = 1000;
    static constexpr int maxSuggestions = 5;
    static constexpr int digestLength = 500;

private:
    std::int64_t m_contextWindowTokens;
    int m_tokenDelayMs;
    std::string m_wordnetDirectory;
    WordNet m_wordnet;
    std::thread m_warmUp;
};
