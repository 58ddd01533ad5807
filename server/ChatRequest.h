#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A request the client got wrong; answered with 400 and the message.
struct BadRequest : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct RequestContextItem
{
    std::string name;
    std::optional<std::string> subtitle;
    std::string content;
    std::optional<std::string> digest;
};

struct HistoryItem
{
    std::string role;
    std::string content;
};

// The body of POST /v1/chat/completions.
struct ChatRequest
{
    std::string prompt;
    std::optional<std::string> fileContent;
    std::vector<RequestContextItem> contextItems;
    std::vector<RequestContextItem> workspaceContextItems;
    std::vector<HistoryItem> history;
    std::optional<double> temperature;
    std::optional<double> topP;

    // The editor's three selection buttons, told by the instruction their prompt starts with.
    enum class SelectionAction { None, Rephrase, Summarize, Explain };
    SelectionAction selectionAction() const;
    // The selected text after the instruction; empty when the prompt is no selection request.
    std::string selectedText() const;

    // The rephrase and summary requests, which want the bare text as their answer.
    bool isOneShot() const;

    // Takes the strings out of body instead of copying them: bodies may be tens of megabytes.
    static ChatRequest fromJson(nlohmann::json &&body); // throws BadRequest
};

// Parses a request body as a JSON object and frees the body; throws BadRequest for malformed or hostile input.
nlohmann::json parseJsonObject(std::string &&body);

// The string member key of object; throws BadRequest when it is missing or not a string.
std::string requiredString(const nlohmann::json &object, const char *key);
// The same, moved out of object: the text of a body may be tens of megabytes.
std::string takeString(nlohmann::json &object, const char *key);
