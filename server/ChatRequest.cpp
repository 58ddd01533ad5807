#include "ChatRequest.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>

using nlohmann::json;

namespace {

constexpr int maxJsonDepth = 64;

std::optional<std::string> optionalString(json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw BadRequest(std::string("\"") + key + "\" must be a string");
    return std::move(it->get_ref<std::string &>());
}

std::string takeString(json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw BadRequest(std::string("missing \"") + key + "\"");
    if (!it->is_string())
        throw BadRequest(std::string("\"") + key + "\" must be a string");
    return std::move(it->get_ref<std::string &>());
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

json *optionalArray(json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    if (!it->is_array())
        throw BadRequest(std::string("\"") + key + "\" must be an array");
    return &*it;
}

std::vector<RequestContextItem> parseContextItems(json &object, const char *key)
{
    std::vector<RequestContextItem> items;
    json *array = optionalArray(object, key);
    if (!array)
        return items;
    items.reserve(array->size());
    for (json &element : *array) {
        if (!element.is_object())
            throw BadRequest(std::string("every element of \"") + key + "\" must be an object");
        RequestContextItem item;
        item.name = takeString(element, "name");
        item.content = takeString(element, "content");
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

namespace {

// Builds the document the way the library's own parser does, but moves each string out of the lexer instead
// of copying it: a request is mostly one long string, and a copy would double its cost.
class MovingDomBuilder
{
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit MovingDomBuilder(json &root)
        : m_root(root)
    {
    }

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(number_integer_t value) { return add(value); }
    bool number_unsigned(number_unsigned_t value) { return add(value); }
    bool number_float(number_float_t value, const string_t &) { return add(value); }
    bool string(string_t &value) { return add(std::move(value)); }
    bool binary(binary_t &value) { return add(std::move(value)); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool key(string_t &value)
    {
        m_key = &(*m_stack.back())[std::move(value)];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e)
    {
        throw BadRequest(std::string("malformed JSON: ") + e.what());
    }

private:
    template<typename Value>
    json *place(Value &&value)
    {
        if (m_stack.empty()) {
            m_root = json(std::forward<Value>(value));
            return &m_root;
        }
        json &parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(json(std::forward<Value>(value)));
            return &parent.back();
        }
        *m_key = json(std::forward<Value>(value));
        return m_key;
    }
    template<typename Value>
    bool add(Value &&value)
    {
        place(std::forward<Value>(value));
        return true;
    }
    bool open(json &&container)
    {
        // Depth is bounded so that nothing downstream recurses without limit.
        if (m_stack.size() >= std::size_t(maxJsonDepth))
            throw BadRequest("JSON nested too deeply");
        m_stack.push_back(place(std::move(container)));
        return true;
    }
    bool close()
    {
        m_stack.pop_back();
        return true;
    }

    json &m_root;
    std::vector<json *> m_stack;
    json *m_key = nullptr;
};

} // namespace

json parseJsonObject(std::string &&body)
{
    json value;
    try {
        MovingDomBuilder builder(value);
        json::sax_parse(body, &builder);
    } catch (const json::exception &e) {
        std::string().swap(body);
        throw BadRequest(std::string("malformed JSON: ") + e.what());
    } catch (...) {
        std::string().swap(body);
        throw;
    }
    std::string().swap(body);
    if (!value.is_object())
        throw BadRequest("the body must be a JSON object");
    return value;
}

ChatRequest ChatRequest::fromJson(json &&body)
{
    ChatRequest r;
    r.prompt = takeString(body, "prompt");
    r.fileContent = optionalString(body, "file_content");
    r.contextItems = parseContextItems(body, "context_items");
    r.workspaceContextItems = parseContextItems(body, "workspace_context_items");
    if (json *history = optionalArray(body, "history")) {
        r.history.reserve(history->size());
        for (json &element : *history) {
            if (!element.is_object())
                throw BadRequest("every element of \"history\" must be an object");
            std::string role = takeString(element, "role");
            r.history.push_back({std::move(role), takeString(element, "content")});
        }
    }
    r.temperature = optionalNumber(body, "temperature");
    r.topP = optionalNumber(body, "top_p");
    return r;
}

namespace {

// The instructions of the editor's selection buttons; the prompt is the instruction, an empty line and the
// selected text.
constexpr std::string_view rephraseInstruction =
    "Rephrase this exact text selection from the active document. Return ONLY the new rephrased version of the "
    "text, with absolutely no preamble, no explanations, no chat commentary, and no SEARCH/REPLACE headers. Just "
    "output the clean rephrased text directly:";
constexpr std::string_view summarizeInstruction =
    "Provide a very concise summary and key insights of the following selected text block from the document, in "
    "2-3 sentences max:";
constexpr std::string_view explainInstruction =
    "Explain the concepts and clarify the context within this selected text block from the document:";

bool startsWithInstruction(const std::string &prompt, std::string_view instruction)
{
    return prompt.size() >= instruction.size() + 2 && std::string_view(prompt).substr(0, instruction.size()) == instruction
           && prompt.compare(instruction.size(), 2, "\n\n") == 0;
}

} // namespace

ChatRequest::SelectionAction ChatRequest::selectionAction() const
{
    if (startsWithInstruction(prompt, rephraseInstruction))
        return SelectionAction::Rephrase;
    if (startsWithInstruction(prompt, summarizeInstruction))
        return SelectionAction::Summarize;
    if (startsWithInstruction(prompt, explainInstruction))
        return SelectionAction::Explain;
    return SelectionAction::None;
}

std::string ChatRequest::selectedText() const
{
    switch (selectionAction()) {
    case SelectionAction::Rephrase: return prompt.substr(rephraseInstruction.size() + 2);
    case SelectionAction::Summarize: return prompt.substr(summarizeInstruction.size() + 2);
    case SelectionAction::Explain: return prompt.substr(explainInstruction.size() + 2);
    case SelectionAction::None: break;
    }
    return {};
}

bool ChatRequest::isOneShot() const
{
    const SelectionAction action = selectionAction();
    return action == SelectionAction::Rephrase || action == SelectionAction::Summarize;
}
