#pragma once

// What cmark-gfm would read as markup in text that the codec writes as plain characters, so that
// the writer can put a backslash before exactly those characters and leave the rest alone.

#include <QString>
#include <QStringView>

#include <functional>
#include <vector>

namespace CommonMarkEscapes {

// Positions in markdown (the inline Markdown of one block) of the characters that need a
// backslash: "_" and "~" runs that could pair into emphasis or strikethrough, "<" that could
// start HTML or an autolink, "&" that starts an entity or character reference. isText tells
// which positions hold written text (not markup the writer put there); only those are escaped.
// joinedLines: the block is one line of several that cmark-gfm reads as one paragraph (a
// quote's), whose runs could pair with runs on the other lines: every run that could open or
// close is escaped, and every "<" that could open.
std::vector<int> inlineEscapes(QStringView markdown, const std::function<bool(int)> &isText,
                               bool joinedLines = false);

// Where a line sits, which decides the blocks that it can start.
enum class Line {
    Start,        // the first line of a paragraph, a list item's or a quote's content
    Continuation, // a later line of a paragraph (after a hard break): it may only interrupt it
};

// The index of the character whose backslash keeps line from starting a block (or, as a later
// line, from turning the paragraph into a setext heading or a table); -1 when it starts none.
// indentedCode: set when the line is indented as code (only at a start); nothing can be escaped
// then, the indentation has to go.
int blockStart(QStringView line, Line where, bool *indentedCode = nullptr);

// cmark-gfm's white space and punctuation, as its emphasis rules see them (U+2028 is neither).
bool isSpace(char32_t c);
bool isPunctuation(char32_t c);

// The columns of white space at the start of line (a tab goes to the next multiple of four).
int indentation(QStringView line);

// Where a heading's text ends in a "#" run that cmark-gfm would take for the closing sequence:
// the index of its first "#", or -1.
int headingClosingSequence(QStringView content);

} // namespace CommonMarkEscapes
