#include "TextCmark.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <atomic>
#include <mutex>

#include <dlfcn.h>

namespace TextCmark {

namespace {

// cmark-gfm keeps the characters that start an inline extension (strikethrough's "~", autolink's
// ":" and "w") in one table for all parsers. Each parse puts its extensions' characters in before
// it reads inlines and takes them out after, so a parse ending on one thread takes them away from
// a parse still reading on another (struck text and links are then lost at random). The library
// does both through the exported cmark_manage_extensions_special_characters, which the process
// provides below: the characters go in once, before the first parse, and stay. If the library
// does not call ours (built to bind its own calls), parses take turns instead.
std::atomic<int> managerCalls{0};
thread_local bool preparing = false;
bool tableStable = false;
std::mutex tableTurns;

using Manager = void (*)(cmark_parser *, int);

void prepareCmark()
{
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        preparing = true;
        cmark_gfm_core_extensions_ensure_registered();
        cmark_parser *filler = cmark_parser_new(CMARK_OPT_DEFAULT);
        for (const char *name : {"autolink", "strikethrough"}) {
            if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
                cmark_parser_attach_syntax_extension(filler, extension);
        }
        if (auto library = reinterpret_cast<Manager>(dlsym(RTLD_NEXT, "cmark_manage_extensions_special_characters")))
            library(filler, 1);
        // Whether the library's parses reach the function below: every parse calls it.
        const int before = managerCalls.load();
        cmark_parser_feed(filler, "~", 1);
        cmark_node_free(cmark_parser_finish(filler));
        cmark_parser_free(filler);
        tableStable = managerCalls.load() > before;
        preparing = false;
    });
}

void managerCalled()
{
    // A parser made elsewhere (not by newParser) may be the first to parse.
    if (!preparing)
        prepareCmark();
    ++managerCalls;
}

} // namespace

cmark_parser *newParser(int options, std::initializer_list<const char *> extensions)
{
    prepareCmark();
    cmark_parser *parser = cmark_parser_new(options);
    for (const char *name : extensions) {
        if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, extension);
    }
    return parser;
}

cmark_node *parse(cmark_parser *parser, const QByteArray &utf8)
{
    prepareCmark();
    std::unique_lock<std::mutex> turn;
    if (!tableStable)
        turn = std::unique_lock<std::mutex>(tableTurns);
    cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
    return cmark_parser_finish(parser);
}

bool parsesRunTogether()
{
    prepareCmark();
    return tableStable;
}

} // namespace TextCmark

// See prepareCmark: the table of inline characters is filled once and never changed by a parse.
extern "C" void cmark_manage_extensions_special_characters(cmark_parser *, int)
{
    TextCmark::managerCalled();
}
