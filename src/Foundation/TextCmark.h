#pragma once

#include <QByteArray>

#include <initializer_list>

struct cmark_node;
struct cmark_parser;

// cmark-gfm parsers for the app and the companion server, which both parse on several threads.
namespace TextCmark {

// A parser with the named core extensions attached.
cmark_parser *newParser(int options, std::initializer_list<const char *> extensions);
// Feeds utf8 to the parser and finishes it. Parses on different threads run at the same time;
// they take turns only where cmark-gfm's table of inline characters cannot be kept filled
// (parsesRunTogether() is then false; see TextCmark.cpp).
cmark_node *parse(cmark_parser *parser, const QByteArray &utf8);
bool parsesRunTogether();

} // namespace TextCmark
