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

    // The editor's rephrase and summary requests: a prompt and the document only, at temperature 0.3.
    bool isOneShot() const;

    static ChatRequest fromJson(const nlohmann::json &body); // throws BadRequest
};

// Parses a request body as a JSON object; throws BadRequest for malformed or hostile input.
nlohmann::json parseJsonObject(const std::string &body);

// The string member key of object; throws BadRequest when it is missing or not a string.
std::string requiredString(const nlohmann::json &object, const char *key);
