/*
 * Turns an HTTP request body into a ChatRequest and recognises the editor's selection buttons in
 * its prompt. parseJsonObject first cuts string values of 64 KiB or more out of the body, decoding
 * each and leaving a numbered marker in its place. It then parses the shortened text with
 * MovingDomBuilder, which moves every string into the tree and swaps each marker back for its
 * decoded value. fromJson then takes the fields out of that tree by move. Malformed or mistyped
 * input is reported as BadRequest, and the body's memory is released whether parsing succeeds or
 * throws.
 */
#include "ChatRequest.h"

#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>

using nlohmann::json;

namespace {

// Limit on nested objects and arrays, enforced by MovingDomBuilder::open.
constexpr int maxJsonDepth = 64;

// Moves the string out of the JSON value and leaves an empty string behind. A missing key and an
// explicit null both give nullopt; any other type throws.
std::optional<std::string> optionalString(json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw BadRequest(std::string("\"") + key + "\" must be a string");
    return std::move(it->get_ref<std::string &>());
}

// Converts any JSON number, integer or float, to double; a missing key or null gives nullopt.
std::optional<double> optionalNumber(const json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw BadRequest(std::string("\"") + key + "\" must be a number");
    const double value = it->get<double>();
    // Rejects NaN and infinities, so callers always get a finite value.
    if (!std::isfinite(value))
        throw BadRequest(std::string("\"") + key + "\" must be a finite number");
    return value;
}

// Returns a pointer into object, which stays valid only while object is not modified; null means
// the key is missing or null.
json *optionalArray(json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    if (!it->is_array())
        throw BadRequest(std::string("\"") + key + "\" must be an array");
    return &*it;
}

// Each element needs name and content, while subtitle and digest are optional. Any violation
// throws for the whole request, so no partial list is returned.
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

// Copies the string and leaves the JSON untouched; takeString below moves it out instead.
std::string requiredString(const json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw BadRequest(std::string("missing \"") + key + "\"");
    if (!it->is_string())
        throw BadRequest(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

// Unlike optionalString, this treats null as the wrong type rather than as missing, and it moves
// the string out.
std::string takeString(json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw BadRequest(std::string("missing \"") + key + "\"");
    if (!it->is_string())
        throw BadRequest(std::string("\"") + key + "\" must be a string");
    return std::move(it->get_ref<std::string &>());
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

    // root receives the whole document, taken holds the strings cut out by takeLongStrings, and
    // marker is their decoded prefix.
    MovingDomBuilder(json &root, std::vector<std::string> &taken, std::string marker)
        : m_root(root)
        , m_taken(taken)
        , m_marker(std::move(marker))
    {
    }

    // Each SAX callback returns true to let the parser go on; failures are raised as exceptions
    // instead.
    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(number_integer_t value) { return add(value); }
    bool number_unsigned(number_unsigned_t value) { return add(value); }
    bool number_float(number_float_t value, const string_t &) { return add(value); }
    bool string(string_t &value)
    {
        // A long string taken out before parsing comes back in its place.
        if (value.size() > m_marker.size() && value.compare(0, m_marker.size(), m_marker) == 0) {
            // The digits after the marker are read as the index, so marker + "0" stands for
            // taken[0]; a string whose index is out of range is kept as it is.
            const std::size_t index = std::strtoull(value.c_str() + m_marker.size(), nullptr, 10);
            if (index < m_taken.size())
                return add(std::move(m_taken[index]));
        }
        return add(std::move(value));
    }
    bool binary(binary_t &value) { return add(std::move(value)); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool key(string_t &value)
    {
        // operator[] creates the member, or finds it again for a repeated key, and the next value
        // is written through m_key, so a later duplicate replaces the earlier value.
        m_key = &(*m_stack.back())[std::move(value)];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e)
    {
        // Turns the library's parse error into a BadRequest that carries its message.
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
        // Only the innermost container grows, so the pointers deeper in m_stack stay valid; an
        // array element can move only after it has been popped.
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
    // Places the new empty container first and then pushes its address, so the values that follow
    // go into it.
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
        // Pops the innermost container; the parser sends one end event for each start event.
        m_stack.pop_back();
        return true;
    }

    json &m_root;
    std::vector<std::string> &m_taken;
    const std::string m_marker;
    std::vector<json *> m_stack;
    json *m_key = nullptr;
};

// String values whose raw text between the quotes is at least this long (64 KiB) are cut out
// before parsing.
constexpr std::size_t longString = 64 * 1024;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 marks a non-hex character, and callers then reject the escape.
    return -1;
}

// Encodes a code point as 1 to 4 bytes: U+00E9 gives C3 A9. unescape passes only values up to
// U+10FFFF and no lone surrogate.
void appendUtf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8Length(std::string_view text, std::size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    unsigned min = 0, cp = 0;
    if (c < 0x80)
        return 1;
    // Lead bytes C0, C1 and F5 to FF are refused, as are continuation bytes found in lead
    // position.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, code points past U+10FFFF and surrogates. For example, E0 80 80
    // decodes to 0, below the 3-byte minimum of 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// The value of the JSON string text (without its quotes), or false when it is not a valid one (the parser
// then sees it as it was, and says what is wrong).
bool unescape(std::string_view text, std::string &out)
{
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Raw control characters are not allowed inside JSON strings.
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
        if (c != '\\') {
            // Copies a well-formed UTF-8 character as it is; invalid bytes stop the decoding, so
            // the string stays as written.
            const std::size_t n = utf8Length(text, i);
            if (n == 0)
                return false;
            out.append(text.data() + i, n);
            i += n;
            continue;
        }
        if (i + 1 >= text.size())
            return false;
        const char e = text[i + 1];
        i += 2;
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto hex4 = [&](std::size_t at, unsigned &value) {
                if (at + 4 > text.size())
                    return false;
                value = 0;
                for (std::size_t k = 0; k < 4; ++k) {
                    const int h = hexValue(text[at + k]);
                    if (h < 0)
                        return false;
                    value = value * 16 + unsigned(h);
                }
                return true;
            };
            unsigned cp = 0;
            if (!hex4(i, cp))
                return false;
            i += 4;
            // A low surrogate without a high one before it is not a character.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                unsigned low = 0;
                if (i + 2 > text.size() || text[i] != '\\' || text[i + 1] != 'u' || !hex4(i + 2, low) || low < 0xDC00
                    || low > 0xDFFF)
                    return false;
                i += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(out, cp);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Takes the long string values out of a JSON text, in place, leaving a marker followed by their index: the
// parser would otherwise hold each of them twice more (its token and the raw characters it read), and a
// request is mostly one long string.
void takeLongStrings(std::string &body, std::vector<std::string> &taken, const std::string &marker)
{
    // Open brackets outside strings, used to tell whether a string sits in an array.
    std::vector<char> containers;
    char previous = 0; // the last character outside strings that is not white space
    // Write position. It never passes the read position i, because each placeholder is far shorter
    // than the 64 KiB it replaces, so the text can be compacted in place.
    std::size_t w = 0;
    for (std::size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (c != '"') {
            if (c == '{' || c == '[')
                containers.push_back(c);
            else if ((c == '}' || c == ']') && !containers.empty())
                containers.pop_back();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                previous = c;
            body[w++] = c;
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        // Steps over each escape pair, so an escaped quote does not end the string.
        while (end < body.size() && body[end] != '"')
            end += body[end] == '\\' ? 2 : 1;
        if (end >= body.size()) { // unterminated: the parser says so
            std::memmove(&body[w], &body[i], body.size() - i);
            w += body.size() - i;
            break;
        }
        // A string is a value when it follows a colon, or when it sits inside an array after the
        // bracket or a comma; object keys fail both tests and are never cut.
        const bool isValue = previous == ':' || (!containers.empty() && containers.back() == '['
                                                 && (previous == '[' || previous == ','));
        std::string value;
        // Only long values that decode cleanly are cut; others are copied back unchanged for the
        // parser to judge.
        if (isValue && end - i - 1 >= longString && unescape(std::string_view(body).substr(i + 1, end - i - 1), value)) {
            // The placeholder holds the marker as escaped JSON text, which the parser decodes into
            // the prefix that MovingDomBuilder compares with.
            const std::string placeholder = "\"" + marker + std::to_string(taken.size()) + "\"";
            taken.push_back(std::move(value));
            std::memcpy(&body[w], placeholder.data(), placeholder.size());
            w += placeholder.size();
        } else {
            std::memmove(&body[w], &body[i], end + 1 - i);
            w += end + 1 - i;
        }
        previous = '"';
        i = end + 1;
    }
    // Drops the bytes freed by compaction and returns the spare capacity.
    body.resize(w);
    body.shrink_to_fit();
}

} // namespace

// Consumes body, which is emptied and its memory released both on success and on every exception.
json parseJsonObject(std::string &&body)
{
    json value;
    try {
        // A marker no client can guess, as text in the JSON and as the parsed string's start.
        std::random_device random;
        // Two random values written as decimal digits make the nonce.
        const std::string nonce = std::to_string(random()) + std::to_string(random());
        std::vector<std::string> taken;
        takeLongStrings(body, taken, "\\u0001inkwright-" + nonce + "-");
        MovingDomBuilder builder(value, taken, "\x01inkwright-" + nonce + "-");
        json::sax_parse(body, &builder);
    } catch (const json::exception &e) {
        std::string().swap(body);
        throw BadRequest(std::string("malformed JSON: ") + e.what());
    } catch (...) {
        std::string().swap(body);
        throw;
    }
    std::string().swap(body);
    // Scalars and arrays parse without error but are not a request.
    if (!value.is_object())
        throw BadRequest("the body must be a JSON object");
    return value;
}

// Reads the fields from the parsed object. prompt is required; file_content and both context lists
// are optional. history is optional, but each entry needs role and content; temperature and top_p
// are optional finite numbers. Strings are moved out, so body is left hollowed.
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

// True when the prompt is the instruction followed by exactly one empty line ("\n\n"). The
// selected text is whatever follows and may be empty.
bool startsWithInstruction(const std::string &prompt, std::string_view instruction)
{
    return prompt.size() >= instruction.size() + 2 && std::string_view(prompt).substr(0, instruction.size()) == instruction
           && prompt.compare(instruction.size(), 2, "\n\n") == 0;
}

} // namespace

// Tried in a fixed order, but the three instructions differ in their first word, so at most one
// can match.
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
    // Drops the instruction and the two line breaks: the rephrase instruction followed by
    // "\n\nHello" gives "Hello". A prompt from no button gives an empty string.
    switch (selectionAction()) {
    case SelectionAction::Rephrase: return prompt.substr(rephraseInstruction.size() + 2);
    case SelectionAction::Summarize: return prompt.substr(summarizeInstruction.size() + 2);
    case SelectionAction::Explain: return prompt.substr(explainInstruction.size() + 2);
    case SelectionAction::None: break;
    }
    return {};
}

// Rephrase and summarize ask for a bare result; Explain goes through the chat answer like an
// ordinary message.
bool ChatRequest::isOneShot() const
{
    const SelectionAction action = selectionAction();
    return action == SelectionAction::Rephrase || action == SelectionAction::Summarize;
}
