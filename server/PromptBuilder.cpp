#include "PromptBuilder.h"

#include <algorithm>

namespace PromptBuilder {

const char *const editFormatInstruction =
    "When you propose a change to the document, write each change as a block in exactly this form, "
    "every marker on a line of its own:\n"
    "<<<<<<< SEARCH\n"
    "the exact text from the document that the change replaces\n"
    "=======\n"
    "the new text\n"
    ">>>>>>> REPLACE\n"
    "Copy the SEARCH text character for character from the document, long enough to occur only once in it, "
    "and keep each block small; use several blocks for changes in several places. The user sees each block "
    "as a proposal to accept or reject, so explain your changes in the text around the blocks and use the "
    "blocks for nothing else.";

namespace {

const char *const chatRole =
    "You are the writing assistant of Inkwright, a Markdown editor. You help the user with the document "
    "they have open: answer questions about it, explain it, summarise it and improve its writing. "
    "Answer in Markdown and keep answers focused.";

const char *const oneShotRole =
    "You are the writing assistant of Inkwright, a Markdown editor. Follow the user's instruction exactly and "
    "answer with the requested text only. The active document is given for context.";

constexpr std::int64_t messageOverheadTokens = 4;

// Text being assembled, or only counted: the statistics of a long request need no copy of it.
struct Text
{
    bool countOnly = false;
    std::string text;
    std::int64_t counted = 0; // code points not kept in text

    Text &operator+=(std::string_view piece)
    {
        if (countOnly)
            counted += codePoints(piece);
        else
            text += piece;
        return *this;
    }
    std::int64_t codePointCount() const { return codePoints(text) + counted; }
};

void itemSection(Text &out, const char *heading, const std::vector<RequestContextItem> &items, std::size_t count,
                 bool preferDigest)
{
    if (count == 0)
        return;
    out += std::string("\n\n## ") + heading + "\n";
    for (std::size_t i = 0; i < count; ++i) {
        const RequestContextItem &item = items[i];
        out += "\n### ";
        out += item.name;
        if (item.subtitle && !item.subtitle->empty()) {
            out += " (";
            out += *item.subtitle;
            out += ")";
        }
        out += "\n";
        if (preferDigest && item.digest && !item.digest->empty() && item.content.empty())
            out += *item.digest;
        else
            out += item.content;
        out += "\n";
        if (!preferDigest && item.digest && !item.digest->empty()) {
            out += "Summary: ";
            out += *item.digest;
            out += "\n";
        }
    }
}

struct Selection
{
    std::size_t history;      // the newest this many history messages
    std::size_t workspace;    // the first this many project files
    std::size_t attached;     // the first this many attached items
    std::int64_t documentChars; // -1: whole document
};

Prompt assemble(const ChatRequest &r, const Selection &s, std::int64_t window, bool countOnly = false)
{
    Prompt p;
    Text system{countOnly, {}, 0};
    system += r.isOneShot() ? oneShotRole : chatRole;
    if (!r.isOneShot()) {
        system += "\n\n";
        system += editFormatInstruction;
    }

    std::int64_t documentChars = 0;
    if (r.fileContent) {
        std::string_view document = *r.fileContent;
        if (s.documentChars >= 0)
            document = prefix(document, s.documentChars);
        documentChars = codePoints(document);
        if (!document.empty()) {
            if (!countOnly)
                system.text.reserve(system.text.size() + document.size() + 256);
            system += "\n\n## Active document\n<document>\n";
            system += document;
            if (document.size() < r.fileContent->size())
                system += "\n[... the rest of the document is left out for length ...]";
            system += "\n</document>";
        } else if (!r.isOneShot()) {
            system += "\n\nThe active document is empty.";
        }
    } else if (!r.isOneShot()) {
        system += "\n\nNo document is open.";
    }
    itemSection(system, "Context attached by the user", r.contextItems, s.attached, false);
    itemSection(system, "Related files of the project", r.workspaceContextItems, s.workspace, true);
    std::int64_t tokens = (system.codePointCount() + 3) / 4 + messageOverheadTokens;
    p.messages.push_back({"system", std::move(system.text)});

    for (std::size_t i = r.history.size() - s.history; i < r.history.size(); ++i) {
        const HistoryItem &h = r.history[i];
        tokens += estimateTokens(h.content) + messageOverheadTokens;
        if (!countOnly)
            p.messages.push_back({h.role == "assistant" ? "assistant" : "user", h.content});
    }
    tokens += estimateTokens(r.prompt) + messageOverheadTokens;
    if (!countOnly)
        p.messages.push_back({"user", r.prompt});

    p.stats.contextWindowTokens = window;
    p.stats.estimatedInputTokens = tokens;
    p.stats.activeDocumentChars = documentChars;
    p.stats.attachedContextCount = std::int64_t(s.attached);
    p.stats.workspaceContextCount = std::int64_t(s.workspace);
    p.stats.historyMessageCount = std::int64_t(s.history);
    return p;
}

} // namespace

std::int64_t codePoints(std::string_view utf8)
{
    std::int64_t n = 0;
    for (const char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::int64_t estimateTokens(std::string_view utf8)
{
    return (codePoints(utf8) + 3) / 4;
}

std::string_view prefix(std::string_view utf8, std::int64_t maxCodePoints)
{
    std::int64_t n = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            if (n == maxCodePoints)
                return utf8.substr(0, i);
            ++n;
        }
    }
    return utf8;
}

ContextStats stats(const ChatRequest &request, std::int64_t window)
{
    const Selection s{request.history.size(), request.workspaceContextItems.size(), request.contextItems.size(), -1};
    return assemble(request, s, window, true).stats;
}

Prompt build(const ChatRequest &request, std::int64_t window, bool fitToWindow)
{
    Selection s{request.history.size(), request.workspaceContextItems.size(), request.contextItems.size(), -1};
    Prompt p = assemble(request, s, window);
    if (!fitToWindow)
        return p;

    const std::int64_t budget = window - std::clamp<std::int64_t>(window / 4, 256, 4096);
    std::int64_t estimate = p.stats.estimatedInputTokens;
    // History and project files are counted piece by piece, so the prompt is assembled only a few times.
    for (std::size_t i = 0; estimate > budget && s.history > 0; ++i) {
        estimate -= estimateTokens(request.history[i].content) + messageOverheadTokens;
        --s.history;
    }
    while (estimate > budget && s.workspace > 0) {
        const RequestContextItem &item = request.workspaceContextItems[s.workspace - 1];
        estimate -= estimateTokens(item.name) + estimateTokens(item.content) + 2;
        --s.workspace;
    }
    p = assemble(request, s, window);
    if (p.stats.estimatedInputTokens > budget && request.fileContent) {
        // Cut the document by what is over, counted in characters, with a little to spare.
        const std::int64_t over = (p.stats.estimatedInputTokens - budget) * 4 + 64;
        s.documentChars = std::max<std::int64_t>(0, p.stats.activeDocumentChars - over);
        p = assemble(request, s, window);
    }
    while (p.stats.estimatedInputTokens > budget && s.attached > 0) {
        --s.attached;
        p = assemble(request, s, window);
    }
    return p;
}

} // namespace PromptBuilder
