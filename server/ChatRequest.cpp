#include "ChatRequest.h"

#include <nlohmann/json.hpp>

#include <cmath>

using nlohmann::json;

namespace {

constexpr int maxJsonDepth = 64;

std::optional<std::string> optionalString(const json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw BadRequest(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

std::optional<double> optionalNumber(const json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw BadRequest(std::string("\"") + key + "\" must be a number");
    const double value = it->get<double>();
    if (!std::isfinite(value))
        throw BadRequest(std::string("\"") + key + "\" must be a finite number");
    return value;
}

const json *optionalArray(const json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    if (!it->is_array())
        throw BadRequest(std::string("\"") + key + "\" must be an array");
    return &*it;
}

std::vector<RequestContextItem> parseContextItems(const json &object, const char *key)
{
    std::vector<RequestContextItem> items;
    const json *array = optionalArray(object, key);
    if (!array)
        return items;
    items.reserve(array->size());
    for (const json &element : *array) {
        if (!element.is_object())
            throw BadRequest(std::string("every element of \"") + key + "\" must be an object");
        RequestContextItem item;
        item.name = requiredString(element, "name");
        item.content = requiredString(element, "content");
        item.subtitle = optionalString(element, "subtitle");
        item.digest = optionalString(element, "digest");
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace

std::string requiredString(const json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw BadRequest(std::string("missing \"") + key + "\"");
    if (!it->is_string())
        throw BadRequest(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

json parseJsonObject(const std::string &body)
{
    json value;
    try {
        // Depth is bounded so that nothing downstream recurses without limit.
        value = json::parse(body, [](int depth, json::parse_event_t, json &) {
            if (depth > maxJsonDepth)
                throw BadRequest("JSON nested too deeply");
            return true;
        });
    } catch (const json::exception &e) {
        throw BadRequest(std::string("malformed JSON: ") + e.what());
    }
    if (!value.is_object())
        throw BadRequest("the body must be a JSON object");
    return value;
}

ChatRequest ChatRequest::fromJson(const json &body)
{
    ChatRequest r;
    r.prompt = requiredString(body, "prompt");
    r.fileContent = optionalString(body, "file_content");
    r.contextItems = parseContextItems(body, "context_items");
    r.workspaceContextItems = parseContextItems(body, "workspace_context_items");
    if (const json *history = optionalArray(body, "history")) {
        r.history.reserve(history->size());
        for (const json &element : *history) {
            if (!element.is_object())
                throw BadRequest("every element of \"history\" must be an object");
            r.history.push_back({requiredString(element, "role"), requiredString(element, "content")});
        }
    }
    r.temperature = optionalNumber(body, "temperature");
    r.topP = optionalNumber(body, "top_p");
    return r;
}

bool ChatRequest::isOneShot() const
{
    return contextItems.empty() && workspaceContextItems.empty() && history.empty() && temperature
           && std::abs(*temperature - 0.3) < 1e-6;
}
