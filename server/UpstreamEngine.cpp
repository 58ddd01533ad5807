/*
 * Forwards chat requests to an OpenAI-style model server over HTTP and streams its reply back
 * through an AnswerSink; context suggestions, concept expansion and file digests are handed to the
 * built-in tools engine. parseUrl splits the configured URL into an origin plus chat and
 * model-list paths, start launches a poller thread that probes the model list to keep m_ready
 * current, and answer builds the prompt with PromptBuilder, posts it with streaming on and passes
 * each event line through UpstreamReply to the sink. While a request runs, a watcher thread stops
 * the HTTP client once the sink reports a hang-up, and a Shutdown canceller stops it on shutdown.
 */
#include "UpstreamEngine.h"

#include "PromptBuilder.h"
#include "Shutdown.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

using nlohmann::json;

namespace {

// maxErrorBody caps the bytes of a refusal's body kept for its message; maxPlainBody caps the
// bytes of a non-streamed answer kept for answerFromWholeBody.
constexpr std::size_t maxErrorBody = 4096;
constexpr std::size_t maxPlainBody = 8 * 1024 * 1024;

// Strips spaces, tabs and carriage returns, not newlines; the '\r' matters because event lines are
// split on '\n' only, so CRLF lines arrive as " [DONE]\r", which becomes "[DONE]".
std::string trimmed(std::string_view s)
{
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r'))
        --b;
    return std::string(s.substr(a, b - a));
}

// The message of an OpenAI-style error object, or the text itself.
std::string errorMessage(const json &error)
{
    if (error.is_string())
        return error.get<std::string>();
    if (error.is_object()) {
        const auto message = error.find("message");
        if (message != error.end() && message->is_string())
            return message->get<std::string>();
    }
    // Any other JSON is dumped compactly; the replace handler substitutes invalid UTF-8 rather
    // than throwing.
    return error.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string describeBody(const std::string &body)
{
    // Parsing with exceptions off yields a discarded value on malformed JSON, so a non-JSON
    // refusal falls through to the raw text.
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error"))
        return errorMessage(parsed["error"]);
    std::string text = trimmed(body.substr(0, 300));
    // The body comes from elsewhere: keep it to printable text.
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    return text;
}

// The read timeout bounds each wait for data rather than the whole answer. Keep-alive is off, so
// the connection is not kept open once a request ends.
void configure(httplib::Client &client, int readTimeoutMs)
{
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::milliseconds(readTimeoutMs));
    client.set_write_timeout(std::chrono::seconds(30));
    client.set_keep_alive(false);
}

} // namespace

std::optional<UpstreamEngine::Endpoint> UpstreamEngine::parseUrl(const std::string &url)
{
    // Accepts http or https, a host name or a bracketed IPv6 literal, an optional port of up to
    // five digits and a path without query, fragment or white space; "user@host" does not match,
    // since '@' is outside the host class.
    static const std::regex pattern(R"(^(https?)://([A-Za-z0-9._~\-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?(/[^?#\s]*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, pattern))
        return std::nullopt;
    Endpoint e;
    e.origin = m[1].str() + "://" + m[2].str() + m[3].str();
    std::string path = m[4].str();
    // Trailing slashes go first so that "/v1/" and "/v1" give the same paths.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    const std::string chatSuffix = "/chat/completions";
    // Examples: "/api/chat/completions" is kept, with models at "/api/models"; "" and "/v1" both
    // give "/v1/chat/completions" and "/v1/models"; "/openai" gives "/openai/v1/chat/completions".
    if (path.size() >= chatSuffix.size() && path.compare(path.size() - chatSuffix.size(), chatSuffix.size(), chatSuffix) == 0) {
        e.chatPath = path;
        e.modelsPath = path.substr(0, path.size() - chatSuffix.size()) + "/models";
    } else {
        const bool versioned = path.size() >= 3 && path.compare(path.size() - 3, 3, "/v1") == 0;
        const std::string base = versioned ? path : path + "/v1";
        e.chatPath = base + chatSuffix;
        e.modelsPath = base + "/models";
    }
    return e;
}

UpstreamEngine::UpstreamEngine(Endpoint endpoint, std::string displayUrl, std::string model,
                               std::int64_t contextWindowTokens, int timeoutMs, std::unique_ptr<BuiltinEngine> tools)
    : m_endpoint(std::move(endpoint))
    , m_displayUrl(std::move(displayUrl))
    , m_model(std::move(model))
    , m_contextWindowTokens(contextWindowTokens)
    , m_timeoutMs(timeoutMs)
    , m_tools(std::move(tools))
{
}

// The poller only leaves its loop once shutdown is requested, so request comes before join;
// without a started poller nothing is signalled.
UpstreamEngine::~UpstreamEngine()
{
    if (m_poller.joinable()) {
        Shutdown::request();
        m_poller.join();
    }
}

std::vector<std::string> UpstreamEngine::describe() const
{
    std::vector<std::string> lines = {
        "engine: model server at " + m_displayUrl + (m_model.empty() ? "" : " (model " + m_model + ")"),
        "model server timeout: " + std::to_string(m_timeoutMs) + " ms"};
    const std::string host = m_endpoint.origin.substr(m_endpoint.origin.find("://") + 3);
    const bool loopback = host.rfind("127.", 0) == 0 || host.rfind("localhost", 0) == 0 || host.rfind("[::1]", 0) == 0;
    if (!loopback)
        lines.push_back("warning: the model server is not on this machine; documents are sent to " + host);
    // Of the tools engine's lines, only those starting "concepts:" apply to this engine.
    for (const std::string &line : m_tools->describe()) {
        if (line.rfind("concepts:", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

bool UpstreamEngine::probe() const
{
    httplib::Client client(m_endpoint.origin);
    configure(client, 2000);
    // Shorter than the configured five seconds, since the poller repeats this probe every 250 ms
    // while the server is down.
    client.set_connection_timeout(std::chrono::seconds(1));
    Shutdown::Canceller cancel([&client] { client.stop(); });
    // Checked once the canceller is in place, so a shutdown requested before it skips the request.
    if (Shutdown::requested())
        return false;
    // A 404 from a server without a model list still shows it is running; only 5xx or no response
    // count as down.
    const auto result = client.Get(m_endpoint.modelsPath);
    // Any answer but "unavailable" means the server is up (some have no model list).
    return result && result->status < 500;
}

void UpstreamEngine::start()
{
    // Writes readiness to m_ready on every probe but prints only on a change, so the log shows one
    // line per transition. A ready server is re-probed every 5 s, a silent one every 250 ms so its
    // start is noticed quickly; sleepFor returning false ends the loop.
    m_poller = std::thread([this] {
        bool announced = false;
        while (!Shutdown::requested()) {
            const bool ready = probe();
            m_ready = ready;
            if (ready != announced) {
                std::printf(ready ? "model server ready at %s\n" : "model server at %s does not answer\n",
                            m_displayUrl.c_str());
                std::fflush(stdout);
                announced = ready;
            }
            if (!Shutdown::sleepFor(std::chrono::milliseconds(ready ? 5000 : 250)))
                break;
        }
    });
}

ContextStats UpstreamEngine::contextStats(const ChatRequest &request) const
{
    // Built with the same arguments as in answer, so the statistics describe the prompt that is
    // actually sent.
    return PromptBuilder::build(request, m_contextWindowTokens, true).stats;
}

namespace {

// The body of the chat-completions request to the model server.
std::string chatBody(const Prompt &prompt, const ChatRequest &request, const std::string &model)
{
    // An empty model leaves the field out, letting the server use its default; temperature and
    // top_p are sent only when the request sets them.
    json body = {{"stream", true}};
    if (!model.empty())
        body["model"] = model;
    json messages = json::array();
    for (const PromptMessage &m : prompt.messages)
        messages.push_back({{"role", m.role}, {"content", m.content}});
    body["messages"] = std::move(messages);
    if (request.temperature)
        body["temperature"] = *request.temperature;
    if (request.topP)
        body["top_p"] = *request.topP;
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The model server's reply as it arrives: its event lines passed on to the sink as tokens and errors.
struct UpstreamReply
{
    explicit UpstreamReply(AnswerSink &answerSink)
        : sink(answerSink)
    {
    }

    AnswerSink &sink;
    // Set by the response handler before any body arrives; receive uses it to choose between
    // collecting a refusal and reading events.
    int status = 0;
    std::string errorBody; // of a refusal
    std::string plainBody; // of an answer that is not a stream
    std::string pending;   // a line not yet complete
    // sawEvent marks any "data:" line, sawDone the "[DONE]" marker and finished a finish_reason;
    // clientGone is atomic because the watcher thread also sets it.
    bool sawEvent = false, sawDone = false, finished = false, upstreamFailed = false;
    std::atomic<bool> clientGone{false};

    void handleLine(std::string_view line)
    {
        // Event-stream comments, "event:" fields and blank lines are skipped.
        if (line.substr(0, 5) != "data:")
            return;
        const std::string data = trimmed(line.substr(5));
        sawEvent = true;
        if (data == "[DONE]") {
            sawDone = true;
            return;
        }
        const json event = json::parse(data, nullptr, false);
        if (event.is_discarded() || !event.is_object())
            return;
        // An error event ends the stream; a sink refusing the error also means the client has
        // left.
        if (const auto error = event.find("error"); error != event.end() && !error->is_null()) {
            upstreamFailed = true;
            if (!sink.error("The model server reported an error: " + errorMessage(*error)))
                clientGone = true;
            return;
        }
        const auto choices = event.find("choices");
        if (choices == event.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
            return;
        const json &choice = (*choices)[0];
        std::string text;
        // Only the first choice is read: chat streams carry delta.content, completion-style chunks
        // a plain "text".
        if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
            if (const auto content = delta->find("content"); content != delta->end() && content->is_string())
                text = content->get<std::string>();
        } else if (const auto legacy = choice.find("text"); legacy != choice.end() && legacy->is_string()) {
            text = legacy->get<std::string>();
        }
        if (!text.empty() && !sink.token(text))
            clientGone = true;
        if (const auto reason = choice.find("finish_reason"); reason != choice.end() && !reason->is_null())
            finished = true;
    }

    // Takes a piece of the response body; false ends the request.
    bool receive(const char *data, std::size_t length)
    {
        if (status != 200) {
            // The refusal is read to its end but kept to maxErrorBody bytes in total: with 4000
            // kept and a 200-byte piece, 96 are appended.
            errorBody.append(data, std::min(length, maxErrorBody - std::min(maxErrorBody, errorBody.size())));
            return true;
        }
        // The raw body is kept only until the first event; a body past maxPlainBody stops growing
        // there.
        if (!sawEvent && plainBody.size() + length <= maxPlainBody)
            plainBody.append(data, length);
        pending.append(data, length);
        std::size_t start = 0;
        // Complete lines are handled and erased; the unfinished tail stays in pending for the next
        // piece.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            handleLine(std::string_view(pending).substr(start, nl - start));
            if (clientGone || upstreamFailed)
                break;
        }
        pending.erase(0, start);
        // Flushing after every piece sends tokens on as they arrive; a failed flush means the
        // client has left.
        if (!clientGone && !sink.flush())
            clientGone = true;
        // False makes httplib abort the transfer.
        return !clientGone && !upstreamFailed;
    }
};

// Sends the request. A model may think for a long while between tokens: a client that leaves (Stop) ends
// the model server's work at once rather than at its next token or the time-out.
httplib::Result sendWatchingTheClient(httplib::Client &client, httplib::Request &request, UpstreamReply &reply)
{
    // The watcher waits for a hang-up in 50 ms slices while send blocks; receive setting
    // clientGone also skips the wait and triggers a stop.
    std::atomic<bool> sent{false};
    std::thread watcher([&] {
        while (!sent) {
            if (!reply.clientGone && !reply.sink.waitForHangUp(std::chrono::milliseconds(50)))
                continue;
            reply.clientGone = true;
            // Again until the request ends: a stop before its connection is open does nothing.
            client.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // After shutdown, nothing is sent and the result reports cancellation.
    httplib::Result result = Shutdown::requested() ? httplib::Result(nullptr, httplib::Error::Canceled) : client.send(request);
    // The watcher loops until this is set, so it must come before the join.
    sent = true;
    watcher.join();
    return result;
}

// A server that ignores "stream" sends one complete answer.
bool answerFromWholeBody(const std::string &body, AnswerSink &sink, const std::string &displayUrl)
{
    // Tries choices[0].message.content, then an error object, then reports an unrecognised answer;
    // the token's result tells whether the client is still there.
    const json whole = json::parse(body, nullptr, false);
    if (!whole.is_discarded() && whole.is_object()) {
        const json *content = nullptr;
        if (const auto choices = whole.find("choices"); choices != whole.end() && choices->is_array() && !choices->empty()) {
            const json &choice = (*choices)[0];
            if (choice.is_object() && choice.contains("message") && choice["message"].is_object()
                && choice["message"].contains("content") && choice["message"]["content"].is_string())
                content = &choice["message"]["content"];
        }
        if (content)
            return sink.token(content->get<std::string>());
        if (whole.contains("error")) {
            sink.error("The model server reported an error: " + errorMessage(whole["error"]));
            return false;
        }
    }
    sink.error("The model server at " + displayUrl + " sent an answer that is not a chat completion.");
    return false;
}

} // namespace

bool UpstreamEngine::answer(ChatRequest &request, AnswerSink &sink)
{
    httplib::Client client(m_endpoint.origin);
    configure(client, m_timeoutMs);
    Shutdown::Canceller cancel([&client] { client.stop(); });

    UpstreamReply reply(sink);
    httplib::Request r;
    r.method = "POST";
    r.path = m_endpoint.chatPath;
    r.set_header("Content-Type", "application/json");
    r.set_header("Accept", "text/event-stream");
    r.body = chatBody(PromptBuilder::build(request, m_contextWindowTokens, true), request, m_model);
    // Returning true lets the body be read for every status, so receive can keep a refusal's text.
    r.response_handler = [&reply](const httplib::Response &response) {
        reply.status = response.status;
        return true;
    };
    r.content_receiver = [&reply](const char *data, std::size_t length, std::uint64_t, std::uint64_t) {
        return reply.receive(data, length);
    };

    const auto started = std::chrono::steady_clock::now();
    const httplib::Result result = sendWatchingTheClient(client, r, reply);
    // A last line without a trailing newline is still handled once the body ends.
    if (!reply.clientGone && !reply.upstreamFailed && !reply.pending.empty())
        reply.handleLine(reply.pending);

    // A departed client gets no message; upstream errors were already sent to the sink by
    // handleLine.
    if (reply.clientGone)
        return false;
    if (Shutdown::requested()) {
        sink.error("The server is stopping.");
        return false;
    }
    if (reply.upstreamFailed)
        return false;
    if (!result) {
        sink.error(failureMessage(result.error(), reply.status, std::chrono::steady_clock::now() - started));
        return false;
    }
    if (reply.status != 200) {
        std::string message = "The model server at " + m_displayUrl + " answered with status " + std::to_string(reply.status);
        const std::string detail = describeBody(reply.errorBody);
        sink.error(detail.empty() ? message + "." : message + ": " + detail);
        return false;
    }
    // No "data:" line means the server ignored streaming and sent one JSON answer.
    if (!reply.sawEvent)
        return answerFromWholeBody(reply.plainBody, sink, m_displayUrl);
    // A stream with neither "[DONE]" nor a finish_reason was cut off.
    if (!reply.sawDone && !reply.finished) {
        sink.error("The model server at " + m_displayUrl + " ended its answer early.");
        return false;
    }
    return true;
}

// Why a request to the model server failed without an answer.
std::string UpstreamEngine::failureMessage(httplib::Error error, int status, std::chrono::steady_clock::duration elapsed) const
{
    // A read error after at least nine tenths of the timeout counts as a time-out: with 120000 ms,
    // a failure after 110 s reports "120 s"; (1500 + 999) / 1000 rounds 1.5 s up to 2 s.
    const bool timedOut = error == httplib::Error::Read && elapsed >= std::chrono::milliseconds(m_timeoutMs) * 9 / 10;
    if (timedOut)
        return "The model server at " + m_displayUrl + " did not answer within " + std::to_string((m_timeoutMs + 999) / 1000)
               + " s.";
    // Status 0 means no response header arrived, so the server was never reached; otherwise the
    // answer broke off mid-way.
    if (status == 0)
        return "Could not reach the model server at " + m_displayUrl + ": " + httplib::to_string(error) + ".";
    return "The connection to the model server at " + m_displayUrl + " broke off: " + httplib::to_string(error) + ".";
}

// This engine has none of its own, so the built-in tools engine answers.
std::vector<std::string> UpstreamEngine::suggestContext(const std::string &content)
{
    return m_tools->suggestContext(content);
}

ConceptExpansion UpstreamEngine::expandConcept(const std::string &term)
{
    return m_tools->expandConcept(term);
}

std::string UpstreamEngine::digestFile(const std::string &filename, std::string content)
{
    return m_tools->digestFile(filename, std::move(content));
}
