#pragma once

#include <QString>

// What the text part of a chat bubble shows for a message.
namespace ChatContent {

enum class Display {
    plainText, // a user message, verbatim
    writing,   // an answer still waiting for its first token
    noAnswer,  // an answer that ended without any text
    nothing,   // an answer made only of proposal blocks
    markdown,  // an answer with visible text
};

// The answer without its SEARCH/REPLACE blocks, trimmed.
QString visibleText(const QString &content);

// streaming: the message is the answer being generated right now.
Display display(const QString &role, const QString &content, bool streaming);

} // namespace ChatContent
