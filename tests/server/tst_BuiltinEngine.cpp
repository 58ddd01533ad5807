// Black-box tests of the built-in engine of inkwright-server: edit proposals, summaries, the editor's
// rephrase and summary requests, context suggestions, concepts and digests.

#include "ServerTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>

namespace {

// The editor's Rephrase request is rebuilt here as this instruction, a blank line, then the
// selection. The engine tells request kinds apart by this wording, so any change to it changes
// which kind of answer every test that uses it expects.
const QString rephraseInstruction = QStringLiteral(
    "Rephrase this exact text selection from the active document. Return ONLY the new rephrased version of the "
    "text, with absolutely no preamble, no explanations, no chat commentary, and no SEARCH/REPLACE headers. Just "
    "output the clean rephrased text directly:");
// Prefix of the Summarize request. oneShot and selectionRequests send it with the selection, and
// expect back two or three whole sentences of that selection and nothing else.
const QString summaryInstruction = QStringLiteral(
    "Provide a very concise summary and key insights of the following selected text block from the document, in "
    "2-3 sentences max:");
// Used only by the two "explain selection" rows of answersWhatWasAsked, joined to the selection by
// a blank line. Those rows expect a "terms" answer.
const QString explainInstruction =
    QStringLiteral("Explain the concepts and clarify the context within this selected text block from the document:");

// Reads a fixture as UTF-8 from the fixtures folder under the source directory named by the
// environment. qFatal ends the whole test program, not just the current row, so a fixture that
// cannot be opened stops every later test too.
QString fixture(const QString &name)
{
    QFile file(qEnvironmentVariable("INKWRIGHT_TEST_SOURCE_DIR") + QStringLiteral("/server/fixtures/") + name);
    // When the environment variable is unset, the path starts at /server/fixtures/.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return QString::fromUtf8(file.readAll());
}

// The document with every proposal of the answer accepted in turn; a proposal that does not stand once,
// letter for letter, in the text leaves the marker "<unapplied>".
QString acceptAll(QString text, const QString &answer)
{
    // Blocks are applied in the order the answer gives them, each one to the text already changed
    // by the blocks before it. So a later search has to match the edited text, not the original
    // document.
    for (const auto &[search, replacement] : editBlocks(answer)) {
        const qsizetype at = text.indexOf(search);
        // The second search starts at the end of the first match, so overlapping matches do not
        // count as a second occurrence. "aa" in "aaa" is found at 0, nothing is found from 2, so
        // it counts as unique. An empty search is found at 0 twice and is therefore always
        // unapplied.
        if (at < 0 || text.indexOf(search, at + search.size()) >= 0)
            return QStringLiteral("<unapplied>") + search;
        // Only the one occurrence found above is replaced, so surrounding text outside the block
        // is never touched.
        text.replace(at, search.size(), replacement);
    }
    // With no blocks in the answer, the document comes back unchanged. The spelling tests compare
    // against exactly this when no change is expected.
    return text;
}

// The bullet lines of a list in the answer, without the source names after them.
QStringList bullets(const QString &answer)
{
    // Only lines that begin with "- " count. Indented bullets and "* " bullets are ignored. The
    // text is split on '\n' alone, so with CR LF line ends each kept line still ends in '\r'.
    QStringList result;
    // The cut at " *(" drops the italic source name. "- Clay soil drains slowly in spring. *(Soil
    // notes)*" gives "Clay soil drains slowly in spring.". A line without that marker is kept
    // whole.
    for (const QString &line : answer.split(u'\n')) {
        if (line.startsWith(QLatin1String("- ")))
            result.append(line.mid(2).section(QStringLiteral(" *("), 0, 0));
    }
    // Callers use the list size as the number of quoted passages or terms, and its first entry as
    // the passage the answer ranked highest.
    return result;
}

// Where the block stands in the document, the way the application finds it: once, letter for letter.
qsizetype uniquePosition(const QString &document, const QString &block)
{
    // Same uniqueness rule as acceptAll, but it returns -1 rather than a marker, so
    // proposesEditsThatMendTheDocument can fail with the search text as its message. An empty
    // block gives -1, because the empty string is found again at the same position.
    const qsizetype first = document.indexOf(block);
    if (first < 0 || document.indexOf(block, first + block.size()) >= 0)
        return -1;
    return first;
}

} // namespace

// Most tests talk to one server shared by the whole program through one Http client. The tests
// that need other environment settings start a TestServer of their own, which is stopped when it
// goes out of scope.
class BuiltinEngineTest : public QObject
{
    Q_OBJECT

private:
    // Started in initTestCase and reset in cleanupTestCase. Test functions must not dereference it
    // outside that window.
    SharedServer m_server;
    // A single QNetworkAccessManager, with the proxy turned off, used for every request, including
    // those sent to the private servers.
    Http m_http;

    // Posts to /v1/chat/completions on the shared server. A status other than 200 is logged, and
    // the parsed stream is returned either way.
    EventStream chat(const QJsonObject &body) { return postChat(m_http, *m_server, body); }

    // Sends the prompt and document the way the editor's buttons do, with temperature 0.3 and
    // top_p 0.9.
    QString oneShot(const QString &instruction, const QString &selection, const QString &document)
    {
        const EventStream s = chat({{QStringLiteral("prompt"), instruction + QStringLiteral("\n\n") + selection},
                                    {QStringLiteral("file_content"), document},
                                    {QStringLiteral("temperature"), 0.3},
                                    {QStringLiteral("top_p"), 0.9}});
        // An error stream has no [DONE], so it turns into a marker that can never equal an
        // expected answer. QCOMPARE then shows that no answer arrived, rather than showing empty
        // text.
        return s.done ? s.text() : QStringLiteral("<no [DONE]>");
    }

private slots:
    // When start fails, its QVERIFY2 records the failure against initTestCase, and QTest then runs
    // none of the test functions.
    void initTestCase() { m_server.start(); }
    // Resetting the pointer destroys the TestServer, which ends the shared server before the
    // program exits.
    void cleanupTestCase() { m_server.stop(); }

    void proposesEditsThatMendTheDocument_data()
    {
        // Each row pairs a document with the text it must become once every proposal is accepted.
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("mended");

        QTest::newRow("misspellings keep their case")
            << QStringLiteral("# Notes\n\nTeh plan is to recieve the parcel.\nWe will DEFINATELY be home.\n")
            << QStringLiteral("# Notes\n\nThe plan is to receive the parcel.\nWe will DEFINITELY be home.\n");
        QTest::newRow("repeated words, also a run of three")
            << QStringLiteral("It was the the best of times.\nIt was was was the worst.\n")
            << QStringLiteral("It was the best of times.\nIt was the worst.\n");
        // Doubled spaces are expected to collapse between words only. The line indented by four
        // spaces keeps its inner double space, and the trailing two spaces of "hard break  " stay
        // as they are.
        QTest::newRow("doubled spaces between words only")
            << QStringLiteral("One  two.   Three.\n    indented code stays  as is\n- item  here\nhard break  \nnext\n")
            << QStringLiteral("One two. Three.\n    indented code stays  as is\n- item here\nhard break  \nnext\n");
        // Faults inside inline code, fenced code, a table and a link URL must stay. The same
        // faults in plain prose and in the link text must be mended.
        QTest::newRow("code, links and tables are left alone")
            << QStringLiteral("Use `teh  cmd` here, teh end.\n\n```\nteh the the\n```\n\n| a  | b  |\n|----|----|\n\n"
                              "See [teh link](http://x.test/teh) now.\n")
            << QStringLiteral("Use `teh  cmd` here, the end.\n\n```\nteh the the\n```\n\n| a  | b  |\n|----|----|\n\n"
                              "See [the link](http://x.test/teh) now.\n");
        // The text "teh end." occurs twice, so a block holding only that text is not unique. The
        // engine has to widen the search, e.g. to include "Alpha" or "Beta", before the loop in
        // the test can apply it.
        QTest::newRow("same line twice gets wider context")
            << QStringLiteral("Alpha teh end.\nBeta teh end.\n")
            << QStringLiteral("Alpha the end.\nBeta the end.\n");
        // The line end is "\r\n" while blocks may not contain '\n'. A search that spans a line end
        // would fail, so each proposal has to stay within one line.
        QTest::newRow("CR LF line ends and non-Latin text")
            << QStringLiteral("Grüße  an alle.\r\nΚαλημέρα teh κόσμε.\r\n")
            << QStringLiteral("Grüße an alle.\r\nΚαλημέρα the κόσμε.\r\n");
        // The fault is at offset 0 and the text has no final line end, so the search must match at
        // the very edges of the text.
        QTest::newRow("fault at the very start, no final line end")
            << QStringLiteral("teh start.\nEnd  here") << QStringLiteral("the start.\nEnd here");
        // "had had" and "that that" must remain, and only "is is" is collapsed.
        QTest::newRow("often meant doubles stay")
            << QStringLiteral("He had had enough; that that is is wrong.\n")
            << QStringLiteral("He had had enough; that that is wrong.\n");
    }

    void proposesEditsThatMendTheDocument()
    {
        QFETCH(QString, document);
        QFETCH(QString, mended);

        // The prompt asks for nothing specific, so this row expects the engine to fall back to
        // proofreading and answer with proposals.
        const EventStream s = chat({{QStringLiteral("prompt"), QStringLiteral("Please check my text")},
                                    {QStringLiteral("file_content"), document},
                                    {QStringLiteral("temperature"), 0.7},
                                    {QStringLiteral("top_p"), 0.9}});
        QVERIFY(s.done);
        const QString answer = s.text();
        // Each answer must present itself as the offline assistant, whatever it contains.
        QVERIFY2(answer.contains(QLatin1String("built-in offline assistant")), qPrintable(answer));
        const auto blocks = editBlocks(answer);
        QVERIFY2(!blocks.isEmpty(), qPrintable(answer));

        // Accept every proposal in turn, as the user would.
        QString text = document;
        // Blocks are accepted one after another against the text edited so far. Each must be
        // unique at that moment and lie on one line, or the row fails with the offending search
        // text.
        for (const auto &[search, replacement] : blocks) {
            const qsizetype at = uniquePosition(text, search);
            QVERIFY2(at >= 0, qPrintable(search));
            QVERIFY(!search.contains(u'\n'));
            text.replace(at, search.size(), replacement);
        }
        // Comparing the whole text shows both that every fault was mended and that nothing else
        // was changed.
        QCOMPARE(text, mended);
    }

    // Spelling comes from the en_US and en_GB dictionaries: a word either knows is never changed, and a
    // misspelling is mended only when one correction is clearly the likeliest.
    void spellingProposesOnlyClearCorrections_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("mended");
        // An empty expected text means the document must come back unchanged. The test then also
        // expects the no-misspellings message.
        const QString same;
        QTest::newRow("not in the old word list") << QStringLiteral("I beleived him.\n") << QStringLiteral("I believed him.\n");
        QTest::newRow("British spelling") << QStringLiteral("The judgement and the colour stand.\n") << same;
        QTest::newRow("American spelling") << QStringLiteral("The judgment and the color stand.\n") << same;
        // "wether" is a dictionary word, so it must stay even though it might be a slip.
        QTest::newRow("a real word that may be a slip") << QStringLiteral("Ask wether it rains.\n") << same;
        // Both words have more than one plausible correction, so no proposal is expected.
        QTest::newRow("two likely corrections") << QStringLiteral("Wich way, and alot of rain?\n") << same;
        QTest::newRow("names and acronyms") << QStringLiteral("Inkwright runs on Kubernetes with TLSX.\n") << same;
        // The expected mend inserts an apostrophe. The word must be split the same way the
        // dictionary splits contractions.
        QTest::newRow("left-out apostrophe") << QStringLiteral("It doesnt matter.\n") << QStringLiteral("It doesn't matter.\n");
        QTest::newRow("doubled letters, case kept")
            << QStringLiteral("Tommorow it is neccessary.\nIt OCCURED twice.\n")
            << QStringLiteral("Tomorrow it is necessary.\nIt OCCURRED twice.\n");
        // Contractions and possessives must be recognised as words the dictionaries know, so
        // nothing changes.
        QTest::newRow("contractions and possessives stay") << QStringLiteral("It isn't Dana's, it's theirs.\n") << same;
    }

    void spellingProposesOnlyClearCorrections()
    {
        QFETCH(QString, document);
        QFETCH(QString, mended);
        const EventStream s = chat({{QStringLiteral("prompt"), QStringLiteral("Please proofread this")},
                                    {QStringLiteral("file_content"), document}});
        QVERIFY(s.done);
        const QString answer = s.text();
        // acceptAll returns the document untouched when the answer has no blocks. The "same" rows
        // therefore also fail if any block is proposed.
        QCOMPARE(acceptAll(document, answer), mended.isEmpty() ? document : mended);
        // A clean document must also be reported as clean, not merely left without blocks.
        if (mended.isEmpty())
            QVERIFY2(answer.contains(QLatin1String("I found no misspellings")), qPrintable(answer));
    }

    void withoutDictionariesOtherFaultsAreStillFound()
    {
        // The dictionary search path points at a folder that does not exist, so the server has to
        // start and work without spelling dictionaries.
        TestServer server({{QStringLiteral("DICPATH"), QStringLiteral("/nonexistent/hunspell")}});
        QVERIFY2(server.start(), qPrintable(server.output()));
        // The exact startup log line is checked, so its wording is part of what this test depends
        // on.
        QVERIFY2(server.output().contains(QLatin1String("spelling: no Hunspell dictionary (en_US, en_GB) in /nonexistent/hunspell")),
                 qPrintable(server.output()));
        const QString document = QStringLiteral("It was teh the the end.\n");
        const EventStream s = postChat(m_http, server, {{QStringLiteral("prompt"), QStringLiteral("Please proofread this")},
                                                        {QStringLiteral("file_content"), document}});
        QVERIFY(s.done);
        // Without dictionaries "teh" stays, while the repeated word is still collapsed. "teh the
        // the" becomes "teh the".
        QCOMPARE(acceptAll(document, s.text()), QStringLiteral("It was teh the end.\n"));
    }

    void manyFaultsAreCapped()
    {
        QString document;
        // Sixty lines with one misspelling each give sixty faults in total.
        for (int i = 0; i < 60; ++i)
            document += QStringLiteral("Line %1 has teh fault.\n").arg(i);
        const QString answer = chat({{QStringLiteral("prompt"), QStringLiteral("check")}, {QStringLiteral("file_content"), document}}).text();
        // Only 25 proposals appear in the answer, and the rest are counted: 60 − 25 = 35, which is
        // the number the text must name.
        QCOMPARE(editBlocks(answer).size(), 25);
        // Only the first 400 characters are printed on failure, to keep the log readable.
        QVERIFY2(answer.contains(QLatin1String("35 more faults")), qPrintable(answer.left(400)));
    }

    void withoutFaultsQuotesWhatMatchesThePrompt()
    {
        const QString document = QStringLiteral(
            "# Garden\n\nTomatoes need full sun and regular watering. Roses prefer a sheltered spot. "
            "Basil grows well next to tomatoes. Compost improves heavy clay soil. Mulch keeps the roots cool.");
        // The attached item takes part in the question search below, but is expected to stay out
        // of the summary.
        const QJsonArray attached{contextItem(QStringLiteral("Soil notes"), QStringLiteral("Clay soil drains slowly in spring."))};
        const EventStream s = chat({{QStringLiteral("prompt"), QStringLiteral("What does the text say about roses?")},
                                    {QStringLiteral("file_content"), document},
                                    {QStringLiteral("context_items"), attached}});
        QVERIFY(s.done);
        const QString answer = s.text();
        QVERIFY2(answer.contains(QLatin1String("built-in offline assistant")), qPrintable(answer));
        // The prompt mentions roses, so only the sentence about roses may be quoted. A sentence
        // sharing no word with the prompt, such as the tomato one, must not appear.
        QVERIFY2(answer.contains(QLatin1String("Roses prefer a sheltered spot.")), qPrintable(answer));
        QVERIFY(!answer.contains(QLatin1String("Tomatoes need full sun")));
        // The document has no faults, so the answer must contain no proposals at all.
        QVERIFY(editBlocks(answer).isEmpty());

        // A prompt that matches nothing gets a summary of the document, not of the attached context.
        const QString summary = chat({{QStringLiteral("prompt"), QStringLiteral("Summarize this")},
                                      {QStringLiteral("file_content"), document},
                                      {QStringLiteral("context_items"), attached}})
                                    .text();
        // "Summarize this" matches no sentence, so the answer falls back to a summary of the
        // document alone.
        QVERIFY2(summary.contains(QLatin1String("summary of the document")), qPrintable(summary));
        QVERIFY(!summary.contains(QLatin1String("drains slowly")));

        // Attached context is searched too, and named.
        const QString fromContext = chat({{QStringLiteral("prompt"), QStringLiteral("When does clay drain?")},
                                          {QStringLiteral("file_content"), document},
                                          {QStringLiteral("context_items"), attached}})
                                        .text();
        // A passage taken from attached context is followed by its item's name in " *(name)*".
        // This is the same marker that bullets() strips.
        QVERIFY2(fromContext.contains(QLatin1String("Clay soil drains slowly in spring. *(Soil notes)*")), qPrintable(fromContext));
    }

    void withoutDocumentSaysSo()
    {
        // No file_content is sent at all. The answer must say there is no document rather than
        // fail.
        const QString answer = chat({{QStringLiteral("prompt"), QStringLiteral("Hello?")}}).text();
        QVERIFY2(answer.contains(QLatin1String("built-in offline assistant")), qPrintable(answer));
        QVERIFY2(answer.contains(QLatin1String("no document")), qPrintable(answer));
    }

    void rephraseReturnsTheSelectionMended_data()
    {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<QString>("expected");
        // One selection holding a misspelling, a doubled space and a repeated word. All three must
        // be mended in one answer.
        QTest::newRow("faults") << QStringLiteral("I will recieve  the the parcel tommorow.") << QStringLiteral("I will receive the parcel tomorrow.");
        // The line break inside the selection must survive in the answer.
        QTest::newRow("lines kept") << QStringLiteral("First  line\nSecond teh line") << QStringLiteral("First line\nSecond the line");
    }

    void rephraseReturnsTheSelectionMended()
    {
        QFETCH(QString, selection);
        QFETCH(QString, expected);
        // The selection is wrapped in one paragraph before it and one after, so it stands once in
        // the document the request carries.
        const QString document = QStringLiteral("Intro.\n\n") + selection + QStringLiteral("\n\nOutro.");
        QCOMPARE(oneShot(rephraseInstruction, selection, document), expected);
    }

    void summaryRequestGivesAFewSentencesOfTheSelection()
    {
        // Nine sentences: seven about comets and two off the topic. The summary has to choose
        // three comet sentences.
        const QStringList sentences{
            QStringLiteral("Comets are small icy bodies that orbit the sun."),
            QStringLiteral("Near the sun a comet heats up and grows a tail of gas and dust."),
            QStringLiteral("My neighbour owns a red bicycle."),
            QStringLiteral("The tail of a comet always points away from the sun."),
            QStringLiteral("Some comets return every few years, others take thousands of years."),
            QStringLiteral("Halley's comet is the best known periodic comet."),
            QStringLiteral("It rained on Tuesday."),
            QStringLiteral("Comets may have brought water to the early earth."),
            QStringLiteral("Astronomers study comets to learn how the solar system formed."),
        };
        const QString selection = sentences.join(u' ');
        const QString summary = oneShot(summaryInstruction, selection, selection);
        QVERIFY(!summary.isEmpty());
        // Extractive, short and on topic: three sentences of the selection, none of the stray ones.
        int count = 0;
        // A sentence counts only if it is quoted in full, letter for letter.
        for (const QString &s : sentences)
            count += summary.contains(s);
        QVERIFY2(count == 3, qPrintable(summary));
        QVERIFY(!summary.contains(QLatin1String("bicycle")));
        QVERIFY(!summary.contains(QLatin1String("rained")));
        // The summary must be exactly the quoted sentences plus one separator character between
        // each pair, with nothing else. Three sentences of 40, 50 and 60 characters allow a length
        // of exactly 152.
        QCOMPARE(summary.size(), [&] {
            qsizetype n = count - 1;
            for (const QString &s : sentences)
                n += summary.contains(s) ? s.size() : 0;
            return n;
        }());

        // A one-sentence selection with an empty document comes back unchanged. This is the
        // smallest case of the summary request.
        QCOMPARE(oneShot(summaryInstruction, QStringLiteral("Just one sentence."), QString()), QStringLiteral("Just one sentence."));
    }


    // What a chat message asks for decides the answer; mechanical faults found besides come after it.
    void answersWhatWasAsked_data()
    {
        // Each row names a prompt, a fixture, the kind of answer expected and one text that answer
        // must contain.
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("kind");   // summary, passages, proposals, clean, terms
        QTest::addColumn<QString>("expected"); // a text the answer must contain

        // An explain-selection prompt is this instruction, a blank line and the selected text, the
        // same shape as the editor's other requests.
        const QString explain = explainInstruction + QStringLiteral("\n\n");
        QTest::newRow("summary, faults") << QStringLiteral("Summarize this document") << QStringLiteral("prose_with_typos.md")
                                         << QStringLiteral("summary") << QStringLiteral("lighthouse");
        QTest::newRow("summary, clean") << QStringLiteral("Can you give me a short summary?") << QStringLiteral("technical_readme.md")
                                        << QStringLiteral("summary") << QStringLiteral("caches map tiles");
        QTest::newRow("question, faults") << QStringLiteral("Who will fix the crash in the export dialog?")
                                          << QStringLiteral("meeting_notes.md") << QStringLiteral("passages")
                                          << QStringLiteral("crash in the export dialog");
        QTest::newRow("question, security policy") << QStringLiteral("How long until my security report is acknowledged?")
                                                   << QStringLiteral("security_policy.md") << QStringLiteral("passages")
                                                   << QStringLiteral("Reports are acknowledged within 5 days.");
        QTest::newRow("question, clean") << QStringLiteral("How are old tiles evicted when the cache is full?")
                                         << QStringLiteral("technical_readme.md") << QStringLiteral("passages")
                                         << QStringLiteral("least recently used tiles are evicted");
        QTest::newRow("proofread, faults") << QStringLiteral("Please proofread my text") << QStringLiteral("prose_with_typos.md")
                                           << QStringLiteral("proposals") << QStringLiteral("2 misspellings");
        QTest::newRow("check spelling, faults") << QStringLiteral("check spelling") << QStringLiteral("meeting_notes.md")
                                                << QStringLiteral("proposals") << QStringLiteral("1 misspelling");
        QTest::newRow("proofread, clean") << QStringLiteral("Fix any typos") << QStringLiteral("technical_readme.md")
                                          << QStringLiteral("clean") << QStringLiteral("I found no misspellings");
        QTest::newRow("explain, faults") << QStringLiteral("Explain this document") << QStringLiteral("prose_with_typos.md")
                                         << QStringLiteral("terms") << QStringLiteral("**lighthouse**");
        QTest::newRow("what does mean, clean") << QStringLiteral("What does \"evicted\" mean?") << QStringLiteral("technical_readme.md")
                                               << QStringLiteral("terms") << QStringLiteral("**evicted**: evict (verb)");
        QTest::newRow("explain selection, faults")
            << explain + QStringLiteral("Dana suggested building the index in the background after the window opens.")
            << QStringLiteral("meeting_notes.md") << QStringLiteral("terms") << QStringLiteral("**index**");
        QTest::newRow("explain selection, clean")
            << explain + QStringLiteral("Concurrent requests for the same tile are merged into one upstream request.")
            << QStringLiteral("technical_readme.md") << QStringLiteral("terms") << QStringLiteral("**tile**");
    }

    void answersWhatWasAsked()
    {
        QFETCH(QString, prompt);
        QFETCH(QString, fixtureName);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        const QString document = fixture(fixtureName);
        // "prose_with_typos.md" becomes "prose_with_typos.fixed.md". QString::replace changes
        // every ".md" in the name, not only the last one.
        const QString fixedName = QString(fixtureName).replace(QLatin1String(".md"), QLatin1String(".fixed.md"));
        // A fixture counts as faulty exactly when a mended copy of it exists next to it. That copy
        // is the expected result of accepting every proposal.
        const bool hasFaults = QFile::exists(qEnvironmentVariable("INKWRIGHT_TEST_SOURCE_DIR") + QStringLiteral("/server/fixtures/") + fixedName);

        // The app's chat sends 0.7; a tuned temperature must not change what the engine does.
        for (const double temperature : {0.7, 0.3}) {
            // Both temperatures, 0.7 and 0.3, must pass every check below, so the engine's choice
            // of answer cannot depend on sampling settings.
            const EventStream s = chat({{QStringLiteral("prompt"), prompt},
                                        {QStringLiteral("file_content"), document},
                                        {QStringLiteral("temperature"), temperature},
                                        {QStringLiteral("top_p"), 0.9}});
            QVERIFY(s.done);
            QVERIFY(s.errors.isEmpty());
            const QString answer = s.text();
            QVERIFY2(answer.contains(expected), qPrintable(answer));
            // The introduction and the hint about the upstream URL variable must each appear
            // exactly once, even when an answer is made of several parts.
            QCOMPARE(answer.count(QLatin1String("built-in offline assistant")), 1);
            QCOMPARE(answer.count(QLatin1String("INKWRIGHT_UPSTREAM_URL")), 1);

            const QList<QPair<QString, QString>> blocks = editBlocks(answer);
            // Every quoted summary sentence must appear in the fixture once backticks are removed,
            // so the summary may drop code markup but may not reword anything.
            if (kind == QLatin1String("summary")) {
                QVERIFY2(answer.contains(QLatin1String("extractive summary of the document")), qPrintable(answer));
                const QStringList quoted = bullets(answer);
                QVERIFY(quoted.size() >= 2);
                const QString plain = QString(document).remove(u'`');
                for (const QString &sentence : quoted)
                    QVERIFY2(plain.contains(sentence), qPrintable(sentence));
            } else if (kind == QLatin1String("passages")) {
                // The best-matching passage must come first and contain the expected text, with no
                // more than three passages quoted in all.
                QVERIFY2(answer.contains(QLatin1String("These passages match")), qPrintable(answer));
                // The passage that answers comes first, and few others with it.
                const QStringList quoted = bullets(answer);
                QVERIFY2(!quoted.isEmpty() && quoted.first().contains(expected), qPrintable(answer));
                QVERIFY2(quoted.size() <= 3, qPrintable(answer));
            } else if (kind == QLatin1String("terms")) {
                // Explanations must cite the WordNet dictionary and list at least two terms.
                QVERIFY2(answer.contains(QLatin1String("WordNet dictionary")), qPrintable(answer));
                QVERIFY2(bullets(answer).size() >= 2, qPrintable(answer));
            } else if (kind == QLatin1String("clean")) {
                QVERIFY(blocks.isEmpty());
            }
            if (kind != QLatin1String("proposals") && kind != QLatin1String("clean")) {
                // For answers other than proofreading, a short note about other faults appears
                // exactly when the fixture has a mended copy. Inviting the user to accept or
                // reject proposals is kept for proofreading answers.
                QCOMPARE(answer.contains(QLatin1String("I also noticed")), hasFaults);
                QVERIFY(!answer.contains(QLatin1String("accept or reject")));
            }
            if (kind == QLatin1String("proposals")) {
                // A proofreading answer carries only the proposals, with no side note and no
                // summary.
                QVERIFY(!answer.contains(QLatin1String("I also noticed")));
                QVERIFY(!answer.contains(QLatin1String("summary")));
            }
            if (kind != QLatin1String("proposals")) {
                // Proposals belong to proofreading: other answers say in one line that fixes are there.
                QVERIFY2(blocks.isEmpty(), qPrintable(answer));
                // Non-proofreading rows end here for this temperature. The loop then moves on to
                // the next one.
                continue;
            }
            // Every proposal applies where it was made, and together they mend exactly the faults.
            QVERIFY(hasFaults);
            // Accepting every block in order must reproduce the mended fixture exactly, which also
            // requires that no proposal touches correct text.
            QCOMPARE(acceptAll(document, answer), fixture(fixedName));
        }
    }

    // The editor's Rephrase and Summarize buttons want the bare text back; they are told by their instruction.
    void selectionRequests_data()
    {
        QTest::addColumn<QString>("instruction");
        QTest::addColumn<QString>("selection");
        QTest::addColumn<double>("temperature");
        // "sentences" is a marker rather than an answer: it asks for the sentence check instead of
        // a direct comparison.
        QTest::addColumn<QString>("expected"); // the answer; empty when an error is expected

        // Holds a misspelling, a doubled space and "long long". The expected rephrasing mends all
        // three.
        const QString withFaults = QStringLiteral("I recieved the logbooks after his death and read them  over one long long winter.");
        const QString clean = QStringLiteral("Ships passing the reef depended on that light to find the safe channel.");
        const QString paragraph = QStringLiteral(
            "Chen reported that the new search index makes startup slower on large projects. Dana suggested building the "
            "index in the background after the window opens. The team agreed to measure startup time on the the largest "
            "sample project first. Bruno will adress the crash first.");
        QTest::newRow("rephrase, faults") << rephraseInstruction << withFaults << 0.3
                                          << QStringLiteral("I received the logbooks after his death and read them over one long winter.");
        // A clean selection must not be echoed back as a rephrasing, and the row expects an error.
        // The next row shows that temperature does not change this.
        QTest::newRow("rephrase, clean") << rephraseInstruction << clean << 0.3 << QString();
        QTest::newRow("rephrase, clean, other temperature") << rephraseInstruction << clean << 0.8 << QString();
        // The paragraph holds faults, yet the summary must still quote its sentences unchanged.
        QTest::newRow("summarize, faults") << summaryInstruction << paragraph << 0.3 << QStringLiteral("sentences");
        // section(u'\n', 2, 2) takes the third line of the fixture, counting from 0, as the
        // selection.
        QTest::newRow("summarize, clean, other temperature") << summaryInstruction << fixture(QStringLiteral("technical_readme.md")).section(u'\n', 2, 2)
                                                              << 0.5 << QStringLiteral("sentences");
    }

    void selectionRequests()
    {
        QFETCH(QString, instruction);
        QFETCH(QString, selection);
        QFETCH(double, temperature);
        QFETCH(QString, expected);
        // The document here is "Intro." plus the selection, unlike oneShot, which also adds a
        // closing paragraph.
        const EventStream s = chat({{QStringLiteral("prompt"), instruction + QStringLiteral("\n\n") + selection},
                                    {QStringLiteral("file_content"), QStringLiteral("Intro.\n\n") + selection},
                                    {QStringLiteral("temperature"), temperature},
                                    {QStringLiteral("top_p"), 0.9}});
        // An expected error must come without [DONE] and without tokens, as exactly one error
        // event naming the upstream URL variable.
        if (expected.isEmpty()) {
            // Never the input back as if it were a rephrasing: an error that says what would do it.
            QVERIFY(!s.done);
            QVERIFY(s.tokens.isEmpty());
            QCOMPARE(s.errors.size(), 1);
            QVERIFY2(s.errors.first().contains(QLatin1String("INKWRIGHT_UPSTREAM_URL")), qPrintable(s.errors.first()));
            return;
        }
        QVERIFY(s.done);
        QVERIFY(s.errors.isEmpty());
        const QString answer = s.text();
        // Bare-text answers must not carry the offline assistant's introduction, because the
        // editor pastes them in as they are.
        QVERIFY(!answer.contains(QLatin1String("built-in")));
        if (expected != QLatin1String("sentences")) {
            QCOMPARE(answer, expected);
            return;
        }
        // Two or three sentences, each as it stands in the selection.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, answer);
        int count = 0;
        qsizetype start = 0;
        // QTextBoundaryFinder gives sentence boundaries. The piece between two boundaries,
        // trimmed, is one sentence, and pieces that are only whitespace are skipped.
        while (finder.toNextBoundary() != -1) {
            const QString sentence = answer.mid(start, finder.position() - start).trimmed();
            start = finder.position();
            if (sentence.isEmpty())
                continue;
            ++count;
            // Each sentence must stand unchanged in the selection, so the summary stays
            // extractive.
            QVERIFY2(selection.contains(sentence), qPrintable(sentence));
        }
        // Two or three sentences in all. A single sentence or four sentences both fail.
        QVERIFY2(count >= 2 && count <= 3, qPrintable(answer));
    }


    void suggestionsAreKeyPhrases()
    {
        const QString document = QStringLiteral(
            "# Solar power\n\nSolar panels convert sunlight into electricity. Solar panels work best facing south. "
            "Battery storage keeps electricity for the night. Battery storage costs are falling.\n\n"
            "```\nignored_code_identifier ignored_code_identifier ignored_code_identifier\n```\n");
        // Suggestions come from a separate endpoint whose JSON body has only a "content" field.
        const HttpResult r = m_http.postJson(*m_server, QStringLiteral("/v1/suggest-context"), {{QStringLiteral("content"), document}});
        QCOMPARE(r.status, 200);
        const QJsonArray list = r.json().value(QLatin1String("suggestions")).toArray();
        QVERIFY(!list.isEmpty());
        // At most five suggestions, and at least one for this text.
        QVERIFY(list.size() <= 5);
        QStringList names;
        for (const QJsonValue &v : list)
            names.append(v.toString());
        QVERIFY2(names.contains(QLatin1String("Solar panels")), qPrintable(names.join(u',')));
        QVERIFY2(names.contains(QLatin1String("Battery storage")), qPrintable(names.join(u',')));
        // The identifier repeated in the fenced block is the most frequent token in the text. It
        // still must not be suggested, so fenced code must be left out of the count.
        QVERIFY(!names.join(u' ').contains(QLatin1String("ignored_code")));
        // removeDuplicates returns how many entries it removed, so 0 proves every suggestion is
        // distinct.
        QCOMPARE(names.removeDuplicates(), 0);

        // Whitespace-only content must succeed with an empty list rather than fail.
        const HttpResult empty = m_http.postJson(*m_server, QStringLiteral("/v1/suggest-context"), {{QStringLiteral("content"), QStringLiteral("  \n")}});
        QCOMPARE(empty.status, 200);
        QCOMPARE(empty.json().value(QLatin1String("suggestions")).toArray().size(), 0);
    }

    void conceptsComeFromWordNet_data()
    {
        QTest::addColumn<QString>("term");
        QTest::addColumn<QString>("status");
        QTest::newRow("one sense") << QStringLiteral("photosynthesis") << QStringLiteral("success");
        // Leading and trailing blanks and a capital letter must not change the lookup.
        QTest::newRow("one sense, other case and blanks") << QStringLiteral("  Photosynthesis ") << QStringLiteral("success");
        // A plural must be reduced to its base form before the lookup.
        QTest::newRow("inflected form") << QStringLiteral("serendipities") << QStringLiteral("success");
        QTest::newRow("several senses") << QStringLiteral("bank") << QStringLiteral("ambiguous");
        QTest::newRow("unknown") << QStringLiteral("qwzzxv") << QStringLiteral("not_found");
        // An empty term is answered with not_found rather than an error status.
        QTest::newRow("empty") << QString() << QStringLiteral("not_found");
    }

    void conceptsComeFromWordNet()
    {
        // The test is skipped rather than failed when the WordNet noun index is absent at this
        // path.
        if (!QFile::exists(QStringLiteral("/usr/share/wordnet/index.noun")))
            QSKIP("WordNet data is not installed");
        QFETCH(QString, term);
        QFETCH(QString, status);
        const HttpResult r = m_http.postJson(*m_server, QStringLiteral("/v1/expand-concept"), {{QStringLiteral("concept"), term}});
        QCOMPARE(r.status, 200);
        const QJsonObject answer = r.json();
        QCOMPARE(answer.value(QLatin1String("status")).toString(), status);
        // A failing QVERIFY2 inside the lambda returns only from the lambda, so the test function
        // runs on, but QTest still reports the failure.
        auto checkCard = [](const QJsonObject &card) {
            for (const char *key : {"title", "subtitle", "content"})
                QVERIFY2(!card.value(QLatin1String(key)).toString().isEmpty(), key);
        };
        if (status == QLatin1String("success")) {
            checkCard(answer.value(QLatin1String("card")).toObject());
            QVERIFY(!answer.contains(QLatin1String("options")));
        } else if (status == QLatin1String("ambiguous")) {
            const QJsonArray options = answer.value(QLatin1String("options")).toArray();
            // An ambiguous term must offer between 2 and 10 senses.
            QVERIFY(options.size() >= 2 && options.size() <= 10);
            QSet<QString> titles;
            for (const QJsonValue &o : options) {
                checkCard(o.toObject());
                titles.insert(o.toObject().value(QLatin1String("title")).toString());
            }
            // A set of titles as large as the list proves each option has its own title.
            QCOMPARE(titles.size(), options.size()); // cards are told apart by title
            QVERIFY(titles.contains(QStringLiteral("bank (depository financial institution)")));
        } else {
            QVERIFY(!answer.contains(QLatin1String("card")));
            QVERIFY(!answer.contains(QLatin1String("options")));
        }
    }

    void conceptCardContent()
    {
        if (!QFile::exists(QStringLiteral("/usr/share/wordnet/index.noun")))
            QSKIP("WordNet data is not installed");
        const QJsonObject card = m_http.postJson(*m_server, QStringLiteral("/v1/expand-concept"), {{QStringLiteral("concept"), QStringLiteral("photosynthesis")}})
                                     .json()
                                     .value(QLatin1String("card"))
                                     .toObject();
        QCOMPARE(card.value(QLatin1String("title")).toString(), QStringLiteral("photosynthesis"));
        // The subtitle joins the source, the word class and a category with " · ". The test fixes
        // that exact text.
        QCOMPARE(card.value(QLatin1String("subtitle")).toString(), QStringLiteral("WordNet · noun · process"));
        QVERIFY2(card.value(QLatin1String("content")).toString().contains(QLatin1String("radiant energy")),
                 qPrintable(card.value(QLatin1String("content")).toString()));
    }

    void withoutWordNetConceptsAreNotFound()
    {
        QTemporaryDir empty;
        // An empty temporary folder as the WordNet search path. Because it is declared before the
        // server, the server is destroyed before the folder is removed.
        TestServer bare({{QStringLiteral("WNSEARCHDIR"), empty.path()}});
        QVERIFY2(bare.start(), qPrintable(bare.output()));
        const HttpResult r = m_http.postJson(bare, QStringLiteral("/v1/expand-concept"), {{QStringLiteral("concept"), QStringLiteral("photosynthesis")}});
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json().value(QLatin1String("status")).toString(), QStringLiteral("not_found"));
        // The server must log that the data was not found, and must still answer each request with
        // status 200.
        QVERIFY(bare.output().contains(QLatin1String("not found")));
    }

    void digestIsShortAndExtractive_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("expectedPart");

        QString longText = QStringLiteral("# Travel log\n\n");
        // 80 sentences with accents and an emoji, far beyond the digest limit.
        for (int i = 0; i < 80; ++i)
            longText += QStringLiteral("Día %1: caminamos por la montaña y vimos águilas 🦅 sobre el valle. ").arg(i);
        // Long prose is expected to start with its heading followed by ": ".
        QTest::newRow("long prose") << QStringLiteral("log.md") << longText << QStringLiteral("Travel log: ");
        QTest::newRow("short note whole") << QStringLiteral("note.txt") << QStringLiteral("Buy milk. Call Anna.")
                                          << QStringLiteral("Buy milk. Call Anna.");
        // Code lines are expected to be joined with " / ", leaving out the blank line.
        QTest::newRow("code lines") << QStringLiteral("main.cpp") << QStringLiteral("#include <x>\n\nint main()\n{\n    return 0;\n}\n")
                                    << QStringLiteral("#include <x> / int main()");
        // Empty content still gives a non-empty digest.
        QTest::newRow("empty") << QStringLiteral("empty.md") << QString() << QStringLiteral("Empty file.");
        // 5000 letters with no space or sentence end. The digest must still be cut to the limit.
        QTest::newRow("one endless word") << QStringLiteral("x.md") << QString(5000, u'x') << QStringLiteral("xxxx");
    }

    void digestIsShortAndExtractive()
    {
        QFETCH(QString, filename);
        QFETCH(QString, content);
        QFETCH(QString, expectedPart);
        const HttpResult r = m_http.postJson(*m_server, QStringLiteral("/v1/digest-file"),
                                             {{QStringLiteral("filename"), filename}, {QStringLiteral("content"), content}});
        QCOMPARE(r.status, 200);
        const QString digest = r.json().value(QLatin1String("digest")).toString();
        QVERIFY(!digest.isEmpty());
        // toUcs4 counts code points, so the emoji in the long row counts as one character rather
        // than two UTF-16 units. The limit is 500.
        QVERIFY2(digest.toUcs4().size() <= 500, qPrintable(QString::number(digest.toUcs4().size())));
        QVERIFY2(digest.contains(expectedPart), qPrintable(digest));
    }

    void pacedTokensArriveOverTime()
    {
        // 20 ms between tokens, so the stream has to arrive over many network reads.
        TestServer paced({{QStringLiteral("INKWRIGHT_TOKEN_DELAY_MS"), QStringLiteral("20")}});
        QVERIFY2(paced.start(), qPrintable(paced.output()));
        QNetworkReply *reply = m_http.manager().post(
            paced.request(QStringLiteral("/v1/chat/completions")),
            QJsonDocument(QJsonObject{{QStringLiteral("prompt"), QStringLiteral("check")},
                                      {QStringLiteral("file_content"), QStringLiteral("One teh fault.")}})
                .toJson());
        // owner deletes the reply when the test returns. The readyRead lambda uses the reply and
        // the locals only while the test is still inside this function.
        std::unique_ptr<QNetworkReply> owner(reply);
        int chunks = 0;
        QByteArray body;
        // Each readyRead adds to the count of chunks and takes in what has arrived so far.
        connect(reply, &QNetworkReply::readyRead, this, [&] {
            ++chunks;
            body += reply->readAll();
        });
        // Processes events for up to 20 s until the reply has finished, which lets the readyRead
        // handler run meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
        // Collects anything that came in after the last readyRead.
        body += reply->readAll();
        // More than five separate arrivals show that the tokens came paced over time rather than
        // in one write.
        QVERIFY2(chunks > 5, qPrintable(QString::number(chunks)));
        QVERIFY(EventStream::parse(body).done);
    }
};

// QTEST_MAIN provides main(). The moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(BuiltinEngineTest)
#include "tst_BuiltinEngine.moc"
