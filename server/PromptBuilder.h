#pragma once

#include "ChatRequest.h"
#include "Engine.h"

#include <string>
#include <string_view>
#include <vector>

struct PromptMessage
{
    std::string role; // "system", "user" or "assistant"
    std::string content;
};

// What a model is given for one request, and the statistics that describe it.
struct Prompt
{
    std::vector<PromptMessage> messages;
    ContextStats stats;
};

namespace PromptBuilder {

// The instructions and material for a chat answer or a one-shot request. With fitToWindow, the oldest
// history, then project files, then attached items are left out, and finally the document is cut, until
// the estimate leaves room for the answer in a window of contextWindowTokens.
Prompt build(const ChatRequest &request, std::int64_t contextWindowTokens, bool fitToWindow);
// The statistics of build(request, contextWindowTokens, false), without assembling the prompt.
ContextStats stats(const ChatRequest &request, std::int64_t contextWindowTokens);

// About four characters a token, as usual for English text with subword vocabularies.
std::int64_t estimateTokens(std::string_view utf8);
std::int64_t codePoints(std::string_view utf8);
// The longest prefix of utf8 with at most maxCodePoints code points.
std::string_view prefix(std::string_view utf8, std::int64_t maxCodePoints);

// The instruction that tells a model how to write proposed changes.
extern const char *const editFormatInstruction;

} // namespace PromptBuilder
