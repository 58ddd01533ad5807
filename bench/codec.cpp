// Prints the figures of the Markdown codec: MB/s of parse, style pass and write on generated 1 MB
// and 10 MB documents that mix every supported construct, cmark-gfm's parse time of the same
// bytes as the reference, the memory that the styled text holds, and parse times of paragraphs
// full of unmatched delimiters at two lengths (linear time shows as a time ratio near 2).
#include "Markdown/MarkdownRichTextCodec.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <cstdio>
#include "BenchTiming.h"

#include <malloc.h>
#include <random>
#include <vector>

namespace {

// Builds Markdown of at least the requested size by appending randomly chosen blocks until the
// size is reached. Each Generator starts from the same fixed seed, so every call on a fresh
// Generator produces the same sequence of blocks.
class Generator {
public:
    QByteArray document(qsizetype bytes)
    {
        QByteArray out;
        // The extra 4096 bytes leave room for the last block, which can carry the size past bytes,
        // because the loop only checks the size between blocks.
        out.reserve(bytes + 4096);
        while (out.size() < bytes) {
            // The draw is 0 to 11. Cases 1 to 3 share paragraphs, so about a quarter of the blocks
            // are paragraphs, while default only catches 11, the image and link line.
            switch (pick(12)) {
            case 0:
                // ATX heading of level 1 to 3 followed by 3 to 7 words.
                out += QByteArray(1 + pick(3), '#') + ' ' + words(3 + pick(5)) + "\n\n";
                break;
            case 1:
            case 2:
            case 3:
                out += paragraph() + "\n\n";
                break;
            case 4:
                for (int i = 0, n = 2 + pick(4); i < n; ++i)
                    out += "- " + inlineText(6) + '\n';
                out += '\n';
                break;
            case 5:
                for (int i = 0, n = 2 + pick(4); i < n; ++i)
                    out += QByteArray::number(i + 1) + ". " + inlineText(6) + '\n';
                out += '\n';
                break;
            case 6:
                for (int i = 0, n = 2 + pick(3); i < n; ++i)
                    out += QByteArray(pick(2) ? "- [x] " : "- [ ] ") + inlineText(5) + '\n';
                out += '\n';
                break;
            case 7:
                for (int i = 0, n = 1 + pick(3); i < n; ++i)
                    out += "> " + inlineText(8) + '\n';
                out += '\n';
                break;
            case 8:
                out += "```cpp\n";
                for (int i = 0, n = 2 + pick(6); i < n; ++i)
                    out += "    auto x" + QByteArray::number(i) + " = f(" + words(2) + ") * 2;\n";
                out += "```\n\n";
                break;
            case 9:
                // The :---: in the delimiter row centres the middle column, so tables carry
                // alignment as well as code spans and strong text in their cells.
                out += "| Name | Value | Note |\n| --- | :---: | --- |\n";
                for (int i = 0, n = 2 + pick(4); i < n; ++i)
                    out += "| " + words(1) + " | `" + words(1) + "` | **" + words(2) + "** |\n";
                out += '\n';
                break;
            case 10:
                out += "---\n\n";
                break;
            default:
                out += "Picture ![" + words(2) + "](images/" + words(1) + ".png) and a [link](https://example.com/"
                    + words(1) + ") with text \xc3\xa9t\xc3\xa9 \xe2\x80\x94 caf\xc3\xa9.\n\n";
                break;
            }
        }
        return out;
    }

private:
    // Result is in 0 to n-1 by taking the Mersenne Twister output modulo n, so n must be at least
    // 1.
    int pick(int n) { return int(m_random() % unsigned(n)); }
    QByteArray words(int n)
    {
        // Sixteen entries, matching pick(16) in the loop below, so every word can be drawn.
        static const char *vocabulary[] = {"alpha", "beta", "gamma", "delta", "ink", "wright", "note", "draft",
                                           "page", "margin", "serif", "line", "column", "quiet", "river", "stone"};
        QByteArray out;
        for (int i = 0; i < n; ++i) {
            if (i)
                out += ' ';
            out += vocabulary[pick(16)];
        }
        return out;
    }
    QByteArray inlineText(int n)
    {
        QByteArray out = words(n);
        // Six outcomes: strong, emphasis, code span, link, strong emphasis, or, for 5 only, the
        // plain words. For example, pick(6) == 4 turns "ink note" into "ink note ***river***".
        switch (pick(6)) {
        case 0: return out + " **" + words(2) + "**";
        case 1: return out + " *" + words(1) + "*";
        case 2: return out + " `" + words(1) + "()`";
        case 3: return out + " [" + words(2) + "](https://example.org/" + words(1) + ")";
        case 4: return out + " ***" + words(1) + "***";
        default: return out;
        }
    }
    QByteArray paragraph()
    {
        QByteArray out;
        // A paragraph has 2 to 5 sentence lines. Between lines, one join in five is two spaces
        // before the newline, a hard line break, and the rest are soft breaks.
        for (int i = 0, n = 2 + pick(4); i < n; ++i) {
            if (i)
                out += pick(5) == 0 ? "  \n" : "\n";
            out += inlineText(8 + pick(8)) + '.';
        }
        return out;
    }
    // A fixed seed keeps the generated documents identical from run to run, so the figures compare
    // across builds.
    std::mt19937 m_random{20240611};
};

// Times a fresh parser from creation to freeing, so parser setup, extension attachment and tree
// teardown all count in the median. With extensions false, only the core CommonMark parser is
// measured.
double cmarkSeconds(const QByteArray &bytes, bool extensions, int runs)
{
    // Registration has to come before cmark_find_syntax_extension can find the named extensions.
    // It runs outside the timed lambda.
    cmark_gfm_core_extensions_ensure_registered();
    return medianSeconds(runs, [&] {
        cmark_parser *parser = cmark_parser_new(CMARK_OPT_DEFAULT);
        if (extensions) {
            for (const char *name : {"autolink", "strikethrough", "tagfilter", "tasklist", "table"})
                cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
        }
        cmark_parser_feed(parser, bytes.constData(), size_t(bytes.size()));
        cmark_node *document = cmark_parser_finish(parser);
        cmark_node_free(document);
        cmark_parser_free(parser);
    });
}

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

void measureDocument(const char *label, qsizetype bytes, int runs)
{
    // Each call builds its own Generator, so the 10 MB document begins with the same blocks as the
    // 1 MB one.
    const QByteArray utf8 = Generator().document(bytes);
    const double mb = double(utf8.size()) / (1024.0 * 1024.0);
    const MarkdownRichTextCodec codec(17, CodecPalette::light());

    QString markdown;
    // Decoding is timed on its own and kept out of the parse figures. The markdown it leaves
    // behind is the input for every step below, so this line must run first.
    const double decode = medianSeconds(runs, [&] { markdown = QString::fromUtf8(utf8); });
    const double cmarkGfm = cmarkSeconds(utf8, true, runs);
    const double cmarkCore = cmarkSeconds(utf8, false, runs);
    const double parse = medianSeconds(runs, [&] { (void)codec.parseMarkdownUnstyled(markdown); });
    // Kept unstyled so the style pass can be timed apart from parsing. Each run styles a fresh
    // copy, so the copy's cost is inside the style figure.
    StyledText unstyled = codec.parseMarkdownUnstyled(markdown);
    const double style = medianSeconds(runs, [&] {
        StyledText copy = unstyled;
        codec.applyStyles(copy);
    });
    const double fullParse = medianSeconds(runs, [&] { (void)codec.parseMarkdown(markdown); });

    // Returning freed memory first makes the baseline tight. The heap figure is the growth of
    // in-use bytes across one parseMarkdown while styled is still alive.
    malloc_trim(0);
    const size_t before = heapInUse();
    StyledText styled = codec.parseMarkdown(markdown);
    const size_t heap = heapInUse() - before;
    QString written;
    const double write = medianSeconds(runs, [&] { written = codec.serializeMarkdown(styled); });

    // Paragraphs are counted as newlines in the styled text plus one.
    std::printf("%s document: %.2f MB of UTF-8, %d runs, %d paragraphs\n", label, mb, styled.runCount(),
                int(styled.text().count(u'\n')) + 1);
    std::printf("  cmark-gfm parse (5 extensions)  %8.1f ms  %7.1f MB/s   (core only %.1f ms)\n", cmarkGfm * 1e3,
                mb / cmarkGfm, cmarkCore * 1e3);
    // A ratio above 1 means the codec parse took longer than cmark-gfm with its five extensions.
    std::printf("  codec parse (no style pass)     %8.1f ms  %7.1f MB/s   %.2fx cmark-gfm\n", parse * 1e3, mb / parse,
                parse / cmarkGfm);
    std::printf("  codec style pass                %8.1f ms  %7.1f MB/s   (%.2f ms per MB)\n", style * 1e3,
                mb / style, style * 1e3 / mb);
    std::printf("  codec parseMarkdown (with style) %7.1f ms  %7.1f MB/s   %.2fx cmark-gfm\n", fullParse * 1e3,
                mb / fullParse, fullParse / cmarkGfm);
    std::printf("  codec write                     %8.1f ms  %7.1f MB/s   %.2fx cmark-gfm parse\n", write * 1e3,
                mb / write, write / cmarkGfm);
    std::printf("  UTF-8 to QString (not in parse) %8.1f ms\n", decode * 1e3);
    std::printf("  styled text in memory: %.1f MB heap (%.2fx the input), %.1f MB counted by the value (%.2fx)\n",
                double(heap) / 1048576.0, double(heap) / double(utf8.size()), double(styled.memoryUsage()) / 1048576.0,
                double(styled.memoryUsage()) / double(utf8.size()));
}

// Parses one paragraph at 1, 2, 4 and 8 MB and prints each time against the previous size. A ratio
// near 2 means time grows linearly with length. With alternate set, c is not used and the unit is
// repeated instead.
void measurePathological(const char *label, char16_t c, const char *alternate = nullptr)
{
    const MarkdownRichTextCodec codec(17, CodecPalette::light());
    double previous = 0;
    for (int megabytes : {1, 2, 4, 8}) {
        // Sizes are in UTF-16 code units, not UTF-8 bytes: 1 MB here is 1048576 QChars.
        const qsizetype n = qsizetype(megabytes) * 1024 * 1024;
        QString paragraph;
        if (alternate) {
            const QString unit = QString::fromUtf8(alternate);
            // Whole units are appended, so the paragraph can run past n by up to one unit length
            // less one. For "[a](" at 1 MB this gives 262144 units.
            while (paragraph.size() < n)
                paragraph += unit;
        } else {
            paragraph = QString(n, QChar(c));
            paragraph.prepend(u'a'); // not a rule or a list item
        }
        // Only three runs per size, since the 8 MB case is the slowest.
        const double seconds = medianSeconds(3, [&] { (void)codec.parseMarkdown(paragraph); });
        // The first size has no previous time, so no ratio is printed for it.
        std::printf("  %-28s %d MB: %8.1f ms%s\n", label, megabytes, seconds * 1e3,
                    previous > 0 ? qPrintable(QString::asprintf("  (%.2fx the half size)", seconds / previous)) : "");
        previous = seconds;
    }
}

} // namespace

// Seven runs for 1 MB and three for 10 MB, trading spread against total run time.
int main()
{
    measureDocument("1 MB", 1024 * 1024, 7);
    measureDocument("10 MB", 10 * 1024 * 1024, 3);
    std::printf("One paragraph of unmatched delimiters (parse with style pass):\n");
    measurePathological("\"[\"", u'[');
    measurePathological("\"*\"", u'*');
    measurePathological("\"![\"", 0, "![");
    measurePathological("\"[a](\"", 0, "[a](");
    measurePathological("\"`` `\"", 0, "`` `");
    measurePathological("\"**a\"", 0, "**a");
    return 0;
}
