#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <QStringList>

// Colours of rendered answers, taken from the window's light or dark palette.
struct ChatTheme {
    bool dark = false;
    QColor text;
    QColor secondary;
    QColor link;
    QColor codeBackground;
    QColor inlineCodeBackground;
    QColor border;
    QColor quoteBar;

    static ChatTheme from(const QPalette &palette);
    friend bool operator==(const ChatTheme &, const ChatTheme &) = default;
};

// Answers as HTML for QTextDocument: cmark-gfm with the GitHub extensions, raw HTML never
// passed through, then shaped for what Qt's rich text can draw (task boxes as characters,
// code blocks and quotes as table cells).
namespace ChatMarkdown {

// cmark-gfm's own HTML (autolink, strikethrough, tagfilter, tasklist, table).
QString renderHtml(const QString &markdown);
// The HTML shown in a bubble.
QString styledHtml(const QString &markdown, const ChatTheme &theme);
// The answer cut into runs of top-level blocks that render the same apart as together, so a
// streamed answer re-renders only its growing tail. Cuts fall on blank lines outside code
// fences, before a line that starts a new paragraph, heading, quote, table or fence; lists
// and indented text stay with what precedes them, and text with link reference definitions
// stays whole. Joined, the pieces give the text back.
QStringList splitBlocks(const QString &markdown);

} // namespace ChatMarkdown
