// Which parts of a document the formatted editor keeps as source, and what it saves for them.
#include "CodecTestSupport.h"

#include "Foundation/ParallelWork.h"
#include "Markdown/MarkdownSourceMap.h"

#include <QDir>
#include <QtTest>

#include <QSemaphore>

#include <cmark-gfm.h>

#include <atomic>
#include <thread>

namespace {

// Holds a parse on the thread that asks for it at its first large buffer (fed text is gathered
// in one), until released; cmark-gfm allocates through its default allocator's functions.
struct HeldParse {
    // Holds the default allocator's realloc as it was before the test swapped it, so that every
    // call, held or not, still reaches the real allocation.
    static inline void *(*realloc)(void *, size_t) = nullptr;
    // Thread-local, so only the thread that sets it can be held, and only once: the first
    // qualifying call clears it before waiting.
    static inline thread_local bool armed = false;
    static inline QSemaphore entered{0};
    static inline QSemaphore release{0};
    static inline std::atomic<bool> timedOut{false};
    // Stands in for realloc. A call on an armed thread asking for at least 1 MiB (1 << 20 =
    // 1,048,576 bytes) signals `entered`, then waits up to 20 s for `release`. If nothing releases
    // it by then, it sets `timedOut` and carries on.
    static void *holdingRealloc(void *pointer, size_t size)
    {
        if (armed && size >= (1u << 20)) {
            armed = false;
            entered.release();
            if (!release.tryAcquire(1, 20000))
                timedOut = true;
        }
        return realloc(pointer, size);
    }
};

} // namespace

using namespace MarkdownSourceMap;

class TestMarkdownSourceMap : public QObject {
    Q_OBJECT

private:
    // One codec for every test here, so parts are judged against the same form throughout.
    const MarkdownRichTextCodec codec{17};

    // Renders each part as "S:" (kept as source) or "C:" (written in codec form), followed by its
    // text, joined with " | ". This gives the data rows one readable string to compare.
    QString sourceKinds(const QString &markdown)
    {
        QStringList out;
        for (const Part &part : split(markdown, codec))
            out << (part.source ? QStringLiteral("S:") : QStringLiteral("C:")) + markdown.mid(part.start, part.end - part.start);
        return out.join(QLatin1String(" | "));
    }

private slots:
    // Each row gives the expected parts string. A row with more than one part shows where a source
    // stretch stops and a codec stretch begins, for example a setext heading kept as source with
    // the body after it in codec form.
    void partsAreSourceOnlyWhenTheCodecLosesMeaning_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("parts");
        QTest::newRow("plain blocks") << "# A\n\ntext *em*\n\n- a\n- b" << "C:# A | C:text *em* | C:- a\n- b";
        QTest::newRow("other bullet char is still representable") << "* a\n* b" << "C:* a\n* b";
        QTest::newRow("setext heading") << "Title\n=====\n\nbody" << "S:Title\n===== | C:body";
        QTest::newRow("nested list") << "- a\n  - b\n\nafter" << "S:- a\n  - b | C:after";
        QTest::newRow("reference link and its definition")
            << "see [x][r]\n\n[r]: /u" << "S:see [x][r]\n\n[r]: /u";
        QTest::newRow("brackets without a definition stay text") << "see [x]" << "C:see [x]";
        QTest::newRow("footnote") << "a[^1]\n\n[^1]: note" << "S:a[^1]\n\n[^1]: note";
        QTest::newRow("html block") << "<div>\nx\n</div>\n\ntext" << "S:<div>\nx\n</div> | C:text";
        QTest::newRow("lazy quote line") << "> a\nb" << "S:> a\nb";
        QTest::newRow("two lists of different bullets stay apart") << "- a\n\n\n* b" << "S:- a\n\n\n* b";
    }
    void partsAreSourceOnlyWhenTheCodecLosesMeaning()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, parts);
        QCOMPARE(sourceKinds(markdown), parts);
    }

    // A long document is checked on several threads: every copy of a piece repeated many times
    // must come out as the middle copy of three, which is checked on one.
    void longDocumentsSplitAsShortOnes()
    {
        // Each row is followed by three newlines, so every row starts its own block even after a
        // list, and repeated copies meet the way the rows meet within one copy.
        QString piece;
        for (const char *row : {"# A", "text *em*", "- a\n- b", "Title\n=====", "- a\n  - b", "see [x][r]",
                                "[r]: /u", "a[^1]", "[^1]: note", "<div>\nx\n</div>", "> a\nb", "- a", "* b", "- c",
                                "1. one\n2. two", "```\ncode\n```", "~~~\nmore\n~~~", "| a |\n|---|\n| 1 |"})
            piece += QString::fromUtf8(row) + QStringLiteral("\n\n\n");
        // Builds one character per document position: '.' for codec text and 'S' for text inside a
        // source part, so two splits can be compared position by position.
        const auto sourceMask = [&](int copies) {
            const QString markdown = piece.repeated(copies);
            QString mask(markdown.size(), u'.');
            for (const Part &part : split(markdown, codec))
                if (part.source)
                    mask.replace(part.start, part.end - part.start, QString(part.end - part.start, u'S'));
            return mask;
        };
        // Takes copy 1 of 3, which has a full copy on each side, so neither the document's start
        // nor its end shapes it.
        const QString middle = sourceMask(3).mid(piece.size(), piece.size());
        // Without both kinds in the mask, the comparison below could pass with all codec or all
        // source text.
        QVERIFY(middle.contains(u'S') && middle.contains(u'.'));
        // Forty copies are enough to be a long document, split on several threads.
        const QString many = sourceMask(40);
        // Copies 1 to 38 have neighbours on both sides, just like the middle of three. Copy 0 and
        // copy 39 touch the document's ends and are left out.
        for (int copy = 1; copy < 39; ++copy)
            QCOMPARE(many.mid(copy * piece.size(), piece.size()), middle);
    }

    // A long text is parsed in pieces cut after blank lines: cut at every place it may be, and at
    // a few lengths, it must come out as one parse of the whole.
    void aTextParsedInPiecesSplitsAsAWhole_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("fence with blank lines across a cut")
            << "Intro\n\n```\ncode\n\nInside the fence\n\n# not a heading\n```\n\nAfter\n";
        QTest::newRow("fence open to the end") << "Intro\n\n~~~\ncode\n\nStill code\n\nAnd more\n\n";
        QTest::newRow("list going on after blank lines")
            << "- item\n\n  Continued item\n\n- next\n\nAfter the list\n\n1. one\n\n   Second para\n\n2. two\n\nEnd";
        QTest::newRow("references used before their definitions")
            << "See [x] and [y][x].\n\nText between\n\n[x]: /url\n\nMore [x]\n\n[y]: /other \"T\"\n\nEnd [y]";
        QTest::newRow("setext underlines") << "Title\n=====\n\nBody\n\nSub\n---\n\nPara\n\n===\n\nLast";
        QTest::newRow("HTML blocks with blank lines")
            << "<!--\ncomment\n\nInside comment\n\n-->\n\nAfter\n\n<div>\n\nInside div\n\n</div>\n\nEnd\n\n"
               "<script>\nx\n\ny\n</script>\n\nTail";
        QTest::newRow("HTML comment open to the end") << "Intro\n\n<!--\n\nnever closed\n\nat all\n";
        QTest::newRow("tables") << "Before\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\nAfter table\n| x | y |\n\nEnd";
        QTest::newRow("indented code and quotes")
            << "    code\n\n    more code\n\nText\n\n> quote\n\n> second\n\nLazy\n> q\nlazy line\n\nEnd";
        QTest::newRow("footnotes") << "Text[^1]\n\n[^1]: note\n\n    more\n\nEnd";
        QTest::newRow("CR LF") << "A\r\n\r\n```\r\ncode\r\n\r\nB\r\n```\r\n\r\nC\r\n\r\n- x\r\n\r\n  y\r\n\r\nD";
        QTest::newRow("source paragraphs between paragraphs")
            << "First\n\nB <span>x</span>\n\nThird\n\n# Head\n\n***\n\nC <b>y</b>\n\nLast";
    }
    void aTextParsedInPiecesSplitsAsAWhole()
    {
        QFETCH(QString, markdown);
        // Saves the global piece length, and the scope guard puts it back even if a comparison
        // fails early and returns.
        const int wholeLength = parsePieceChars;
        const auto restore = qScopeGuard([&] { parsePieceChars = wholeLength; });
        // Sets the global piece length, then splits with the shown text and block list filled in.
        // All three results are compared with a whole parse.
        const auto parse = [&](int pieceChars, StyledText &shown, std::vector<int> &blocks) {
            parsePieceChars = pieceChars;
            QStringList out;
            for (const Part &part : split(markdown, codec, &shown, &blocks))
                out << (part.source ? QStringLiteral("S:") : QStringLiteral("C:")) + markdown.mid(part.start, part.end - part.start);
            return out.join(QLatin1String(" | "));
        };
        StyledText wholeShown;
        std::vector<int> wholeBlocks;
        // With 1 << 30 characters per piece, any text here is parsed as one piece, which is the
        // reference.
        const QString whole = parse(1 << 30, wholeShown, wholeBlocks);
        // Pieces of 1 character put a possible cut after every blank line. The longer ones cut
        // only at some, so cuts land both inside and across fences, lists and HTML blocks.
        for (const int pieceChars : {1, 5, 12, 30}) {
            StyledText shown;
            std::vector<int> blocks;
            QCOMPARE(parse(pieceChars, shown, blocks), whole);
            QVERIFY(shown == wholeShown);
            QCOMPARE(blocks, wholeBlocks);
        }
        // Checked and shown stretch by stretch: the same, and what is handed on as it grows is
        // the start of it (unless a check across a cut made the whole be checked again).
        parsePieceChars = wholeLength;
        bool fellBack = false;
        // Pairs of stretch length and margin. Length 1 reports as often as it can; margin 0
        // against 8 varies how much is checked past each stretch.
        for (const auto &[stretchChars, margin] : {std::pair<qsizetype, size_t>{1, 0}, {1, 1}, {1, 8}, {8, 0}, {40, 2}}) {
            StyledText shown;
            std::vector<int> blocks;
            std::vector<StyledText> handed;
            bool sawLast = false;
            Stretches stretches;
            stretches.chars = stretchChars;
            stretches.margin = margin;
            // Checks that nothing comes after the call marked last, and that each call's `from` is
            // where the text handed on before it ended, starting at 0.
            stretches.done = [&](const StyledText &soFar, int from, bool last) {
                QVERIFY(!sawLast);
                QCOMPARE(from, handed.empty() ? 0 : handed.back().length());
                handed.push_back(soFar);
                sawLast = last;
            };
            QStringList out;
            for (const Part &part : split(markdown, codec, &shown, &blocks, QString(), nullptr, &stretches))
                out << (part.source ? QStringLiteral("S:") : QStringLiteral("C:")) + markdown.mid(part.start, part.end - part.start);
            QCOMPARE(out.join(QLatin1String(" | ")), whole);
            QVERIFY(shown == wholeShown);
            QCOMPARE(blocks, wholeBlocks);
            // Records whether any configuration fell back to checking the whole again; when it
            // does, `stood` is false.
            fellBack = fellBack || !stretches.stood;
            // Only when the stretches stood must the last call carry the whole shown text and each
            // earlier one be a prefix of it.
            if (stretches.stood) {
                QVERIFY(sawLast);
                QVERIFY(handed.back() == wholeShown);
                for (StyledText start : handed) {
                    start.setTrailingAttributes(std::nullopt); // that of its last part so far
                    QVERIFY(wholeShown.mid(0, start.length()) == start);
                }
            }
        }
        // This row puts source paragraphs between codec ones, so at least one configuration must
        // fall back; otherwise the fallback path would go untested.
        if (QByteArray(QTest::currentDataTag()) == "source paragraphs between paragraphs")
            QVERIFY(fellBack);
    }

    // cmark-gfm keeps the inline characters of its extensions in one table for all parsers:
    // documents read on several threads at once must still see strikethrough and autolinks.
    void parsesOnSeveralThreadsAgree()
    {
        // A hundred paragraphs, each with strikethrough and an extended autolink. These need the
        // extensions' inline characters.
        const QString markdown = QStringLiteral("Some ~~struck~~ text and www.example.com here.\n\n").repeated(100);
        const QString html = renderedMeaning(markdown);
        // Confirms one thread sees both extensions before comparing threads against this result.
        QVERIFY(html.contains(QLatin1String("<del>")) && html.contains(QLatin1String("href")));
        const QString kinds = sourceKinds(markdown);
        std::atomic<int> differ{0};
        parallelFor(
            400,
            [&](qsizetype i) {
                // One index in four, 100 of the 400, compares the split; the rest compare rendered
                // HTML. Both run on several threads at once.
                if (i % 4 == 0 ? sourceKinds(markdown) != kinds : renderedMeaning(markdown) != html)
                    ++differ;
            },
            8);
        QCOMPARE(differ.load(), 0);
    }

    // The chat renders on the main thread while documents are checked on workers: a parse
    // never waits for one on another thread.
    void aParseNeverWaitsForAnotherThreadsParse()
    {
        // Swaps the default allocator's realloc for the holding one. It is restored only after the
        // worker has joined, so no later parse runs through it.
        cmark_mem *memory = cmark_get_default_mem_allocator();
        HeldParse::realloc = memory->realloc;
        memory->realloc = &HeldParse::holdingRealloc;
        // Sixteen characters repeated 150,000 times makes 2,400,000 ASCII characters. The gathered
        // buffer therefore passes the 1 MiB threshold and the worker is held mid-parse.
        const QString longLine = QStringLiteral("word ~~struck~~ ").repeated(150000);
        std::thread worker([&] {
            HeldParse::armed = true;
            renderedMeaning(longLine);
        });
        // Waits up to 20 s for the worker to reach the held realloc, so the parse below runs while
        // the worker's is unfinished.
        QVERIFY(HeldParse::entered.tryAcquire(1, 20000)); // the worker is inside its parse
        const QString html = renderedMeaning(QStringLiteral("Some ~~struck~~ text and www.example.com here."));
        // Read before releasing the worker: if this thread's parse had waited for the worker's,
        // the worker's 20 s wait would have run out first and set `timedOut`.
        const bool workerStillHeld = !HeldParse::timedOut;
        // Lets the held worker go, so its parse can finish and the thread can be joined.
        HeldParse::release.release();
        worker.join();
        memory->realloc = HeldParse::realloc;
        QVERIFY2(workerStillHeld, "the parse on this thread waited for the worker's");
        QVERIFY(html.contains(QLatin1String("<del>struck</del>")) && html.contains(QLatin1String("href=\"http://www.example.com\"")));
    }

    // A fence left open runs to the end of the document, blank lines and all: saving keeps them.
    void openFenceKeepsItsLastBlankLines_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("blank lines at the end") << "text\n\n```\ncode\n\n\n";
        QTest::newRow("one blank line, tildes") << "a\n\n~~~\nx\n\n";
        QTest::newRow("blank lines inside and at the end") << "```\ncode\n\n\n\nmore\n\n";
        QTest::newRow("closed fence, blank lines after it") << "text\n\n```\ncode\n```\n\n\n";
    }
    void openFenceKeepsItsLastBlankLines()
    {
        QFETCH(QString, markdown);
        // A round trip turns the markdown into parts and writes them back, source parts as they
        // stand and the rest in codec form.
        const QString written = roundTrip(markdown, codec);
        // The saved text must render the same as the input, trailing blank lines of an open fence
        // included.
        QCOMPARE(renderedMeaning(written), renderedMeaning(markdown));
        // Saving the saved text again must change nothing.
        QCOMPARE(roundTrip(written, codec), written);
    }

    void roundTripWritesSourceAsItStandsAndTheRestInCodecForm()
    {
        const QString in = QStringLiteral("Title\n=====\n\n* one\n* two\n\n\n\n<b>raw</b> html\n\nend  ");
        // The setext heading and raw HTML stay as written. The '*' bullets are written as '-', the
        // four blank lines become one, and the two trailing spaces are kept.
        QCOMPARE(roundTrip(in, codec), QStringLiteral("Title\n=====\n\n- one\n- two\n\n<b>raw</b> html\n\nend  "));
    }

    void referenceWriterMatchesTheCodecWithoutSourceParagraphs()
    {
        // With no source paragraph the writer is the codec's own.
        const QString md = CodecTest::readFile(CodecTest::dataDir() + QStringLiteral("/supported.md"));
        // Unstyled parse, so no source paragraph is involved and the writer's output can be
        // compared with the codec serializer directly.
        const StyledText text = codec.parseMarkdownUnstyled(md);
        QCOMPARE(write(codec, text), codec.serializeMarkdown(text));
        // Chunk by chunk gives the same as the whole.
        const std::vector<Paragraph> paras = paragraphs(text);
        std::vector<Chunk> chunks;
        // Chunks cover paragraphs 0 to paras.size() and are appended to `chunks`.
        chunk(text, paras, 0, paras.size(), chunks);
        QString joined;
        // Index of the first paragraph of the current chunk, moved on by each chunk's paragraph
        // count.
        size_t first = 0;
        for (size_t i = 0; i < chunks.size(); ++i) {
            // The separator depends on the pair of chunks it joins, so it is taken from the
            // previous chunk and this one.
            if (i > 0)
                joined += separator(chunks[i - 1], chunks[i]);
            joined += chunkMarkdown(codec, text, paras, first, chunks[i]);
            first += size_t(chunks[i].paragraphs);
        }
        QCOMPARE(joined, write(codec, text));
    }

    void corpusKeepsItsRenderedMeaning()
    {
        const QDir dir(CodecTest::dataDir() + QStringLiteral("/corpus"));
        const QStringList files = dir.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name);
        // Makes sure the corpus was found and is large enough; an empty directory would otherwise
        // pass.
        QVERIFY(files.size() >= 50);
        QStringList changed;
        for (const QString &name : files) {
            const QString md = CodecTest::readFile(dir.filePath(name));
            QVERIFY(!md.isEmpty());
            const QString written = roundTrip(md, codec);
            if (renderedMeaning(written) != renderedMeaning(md))
                changed << name;
            // Saving again changes nothing more.
            if (roundTrip(written, codec) != written)
                changed << name + QStringLiteral(" (second save)");
        }
        // Lists every file whose meaning changed, and every one whose second save differed, in one
        // failure.
        QVERIFY2(changed.isEmpty(), qPrintable(changed.join(u' ')));
    }

    // The quick look at line starts must never miss a line that defines something.
    // A line that only looks like a definition (it continues a paragraph) must not hide the real
    // definition of its label elsewhere: the uses of the label keep their links.
    void definitionsAreTheOnesCmarkSees_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("a list item's lazy line")
            << "* item\n[r]: https://a.example\n\nSee [r] here.\n\n# Notes\n[r]: https://b.example\ntext\n";
        QTest::newRow("a paragraph's second line")
            << "Ti\n[r]: https://a.example\n\nmore text\n\n[r]: https://b.example\n";
    }
    void definitionsAreTheOnesCmarkSees()
    {
        QFETCH(QString, markdown);
        // Compares full cmark HTML. A definition wrongly taken from a lazy or continuation line
        // would point the links at the other URL.
        QCOMPARE(CodecTest::cmarkHtml(roundTrip(markdown, codec)), CodecTest::cmarkHtml(markdown));
    }

    void definitionLinesAreFoundWhereverTheyStart_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<int>("lines");
        QTest::newRow("at the start") << "[a]: /u" << 1;
        QTest::newRow("three spaces in") << "   [a]: /u" << 1;
        QTest::newRow("four spaces is code") << "    [a]: /u" << 0;
        QTest::newRow("after other lines") << "text\n\n[a]: /u\n[^1]: note" << 2;
        QTest::newRow("mid-line is no definition") << "see [a]: /u" << 0;
        QTest::newRow("label over two lines") << "[two\nlines]: /u" << 1;
        QTest::newRow("a line that continues a paragraph is its text") << "text\n[a]: /u" << 0;
        QTest::newRow("a list item's lazy line is its text") << "* item\n[a]: /u" << 0;
        QTest::newRow("a footnote may interrupt a paragraph") << "text\n[^1]: note" << 1;
        QTest::newRow("after an empty list item or quote") << "- \n[a]: /u\n\n> >\n[b]: /v" << 2;
        QTest::newRow("inside a fence is code") << "```\n[a]: /u\n```\n[b]: /v" << 1;
        QTest::newRow("after a heading or an underline") << "# H\n[a]: /u\n\nT\n---\n[b]: /v" << 2;
        QTest::newRow("an underline with nothing above is text") << "===\n[a]: /u" << 0;
        QTest::newRow("one long line of delimiters") << QString(QStringLiteral("*_[`]!(*")).repeated(5000) << 0;
        QTest::newRow("empty") << QString() << 0;
    }
    void definitionLinesAreFoundWhereverTheyStart()
    {
        QFETCH(QString, markdown);
        QFETCH(int, lines);
        // The count is of lines cmark would treat as starting a definition. Rows with zero check
        // lazy lines, code, mid-line brackets, and a 40,000-character line of delimiters that must
        // still finish.
        QCOMPARE(definitionLines(markdown).size(), lines);
        // When a definition line is found, the quick check must agree that the text may hold one.
        if (lines > 0)
            QVERIFY(mayHoldDefinition(markdown));
    }
};

QTEST_GUILESS_MAIN(TestMarkdownSourceMap)
#include "tst_markdownsourcemap.moc"
