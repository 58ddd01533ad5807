/*
 * Exercises the context side of LocalAIService against one running local server that every test
 * shares: decoding and re-encoding concept-expansion answers, suggestions tied to the active file,
 * concept expansion, file digests, and how refused or failed requests report themselves.
 * initTestCase isolates the home directory and starts the service before any test runs, and
 * cleanupTestCase stops it. The tests therefore share its state, including the suggestion list and
 * the active file. Most checks poll with waitFor, because every request finishes asynchronously,
 * either through a future or through a change to suggestedContexts.
 */
#include "Services/ConceptCard.h"
#include "Services/LocalAIService.h"
#include "tst_serviceharness.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

class TestLocalAIContext : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // The home directory is replaced by a temporary one and INKWRIGHT_UPSTREAM_URL is cleared
        // before the service exists, so the server it launches does not see the caller's values.
        isolateHome(m_home.path());
        qunsetenv("INKWRIGHT_UPSTREAM_URL");
        QVERIFY(m_docs.isValid());
        m_service = makeService();
        QVERIFY(startAndWait(*m_service));
    }

    void cleanupTestCase()
    {
        // The server process is stopped while the service is still whole, and only then is the
        // service destroyed.
        m_service->stopServer();
        m_service.reset();
    }

    void conceptAnswersDecode_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("hasCard");
        QTest::addColumn<int>("options"); // -1: absent
        // Rows: extra keys are ignored; an ambiguous answer may carry options without a card;
        // explicit nulls count as absent rather than invalid; a card without a subtitle, an option
        // without its fields, or a missing status makes the whole answer undecodable.
        QTest::newRow("success")
            << QByteArray(R"({"status":"success","card":{"title":"T","subtitle":"S","content":"C"},"extra":1})") << true
            << true << -1;
        QTest::newRow("ambiguous without card")
            << QByteArray(R"({"status":"ambiguous","options":[{"title":"A","subtitle":"s","content":"c"},{"title":"B","subtitle":"s","content":"c"}]})")
            << true << false << 2;
        QTest::newRow("null card and options") << QByteArray(R"({"status":"not_found","card":null,"options":null})")
                                               << true << false << -1;
        QTest::newRow("card without subtitle")
            << QByteArray(R"({"status":"success","card":{"title":"T","content":"C"}})") << false << false << -1;
        QTest::newRow("bad option") << QByteArray(R"({"status":"ambiguous","options":[{"title":"A"}]})") << false << false
                                    << -1;
        QTest::newRow("no status") << QByteArray(R"({"card":{"title":"T","subtitle":"S","content":"C"}})") << false
                                   << false << -1;
    }
    void conceptAnswersDecode()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(bool, hasCard);
        QFETCH(int, options);
        // An invalid row yields an empty optional, so nothing further is checked for it.
        const auto response = ConceptExpansionResponse::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(response.has_value(), valid);
        if (!response)
            return;
        QCOMPARE(response->card.has_value(), hasCard);
        // A missing options list is mapped to -1 to match the column's convention.
        QCOMPARE(response->options ? int(response->options->size()) : -1, options);
        // Encoding writes what is present and nothing else.
        const QJsonObject encoded = response->toJson();
        QCOMPARE(encoded.contains("card"), hasCard);
        QCOMPARE(encoded.contains("options"), options >= 0);
        // Decoding the encoded object must give back an equal response, so the round trip loses
        // nothing.
        QCOMPARE(ConceptExpansionResponse::fromJson(encoded), response);
    }

    void suggestionsApplyOnlyToTheActiveDocument()
    {
        // The two texts share nothing, so their suggestion lists can be told apart.
        const QUrl a = document("a.md", longDocument());
        const QUrl b = document("b.md", "Completely different words about gardening and tomatoes.");
        m_service->setActiveFile(a);
        QVERIFY(waitFor([&] { return !m_service->suggestedContexts().isEmpty(); }));
        const QStringList forA = m_service->suggestedContexts();

        m_service->setActiveFile(b);
        // Waiting for a list that differs from A's is how the switch is seen to have fetched B's
        // suggestions.
        QVERIFY(waitFor([&] { return m_service->suggestedContexts() != forA; }));
        const QStringList forB = m_service->suggestedContexts();

        // A late answer for A is dropped while B is active; an answer for no document is taken.
        auto late = m_service->fetchSuggestions(QString::fromUtf8(longDocument()), a);
        // The late request names A explicitly, so its answer is dropped because B is the active
        // file.
        QVERIFY(waitFor([&] { return late.isFinished(); }));
        QCOMPARE(m_service->suggestedContexts(), forB);
        auto anyDocument = m_service->fetchSuggestions(QString::fromUtf8(longDocument()), std::nullopt);
        QVERIFY(waitFor([&] { return anyDocument.isFinished(); }));
        // The answer for no document is applied, and it equals A's list because the text is the
        // one A was written with.
        QCOMPARE(m_service->suggestedContexts(), forA);
    }

    void switchingDropsThePendingSuggestions()
    {
        const QUrl a = document("c.md", longDocument());
        const QUrl b = document("d.md", " ");
        // A non-empty starting list shows that the blank document clears it, rather than the list
        // being empty already.
        m_service->setSuggestedContexts({"before"});
        m_service->setActiveFile(a);
        m_service->setActiveFile(b); // blank: empties the list at once, A's request is cancelled
        QVERIFY(waitFor([&] { return m_service->suggestedContexts().isEmpty(); }));
        // Another request for the blank document's neighbour settles; A's answer never lands.
        auto probe = m_service->fetchSuggestions("sentinel text about harbors", QUrl::fromLocalFile("/not/active.md"));
        // The probe names a file that is not active, so its own answer is dropped too; the list
        // must still be empty once it settles.
        QVERIFY(waitFor([&] { return probe.isFinished(); }));
        QVERIFY(m_service->suggestedContexts().isEmpty());
    }

    void cancelledSuggestionsPrintTheirLine()
    {
        const QUrl a = document("e.md", longDocument());
        StdoutCapture out;
        m_service->setActiveFile(a);
        m_service->setActiveFile(std::nullopt); // cancels A's request
        // The exact line, trailing newline included, is what cancelling an in-flight suggestion
        // request prints.
        QVERIFY(waitFor([&] { return out.text().contains("Failed to fetch suggestions: The request was cancelled.\n"); }));
        out.restore();
    }

    void conceptExpansionAnswers()
    {
        auto future = m_service->expandConcept("harbor");
        QVERIFY(waitFor([&] { return future.isFinished(); }));
        const auto response = future.result();
        QVERIFY(response.has_value());
        QVERIFY(!response->status.isEmpty());
        // Only the success and ambiguous statuses put a requirement on card and options; any other
        // non-empty status is accepted as it is.
        if (response->status == "success")
            QVERIFY(response->card.has_value());
        if (response->status == "ambiguous")
            QVERIFY(response->options.has_value());
    }

    void digestAnswers()
    {
        auto future = m_service->digestFile("notes.md", QString::fromUtf8(longDocument()));
        QVERIFY(waitFor([&] { return future.isFinished(); }));
        // The digest result is optional, and a successful one must be present and non-empty.
        QVERIFY(future.result().has_value());
        QVERIFY(!future.result()->isEmpty());
    }

    void refusedRequestReturnsNothingSilently()
    {
        StdoutCapture out;
        auto expansion = m_service->expandConcept(oversizedText()); // answered with 413
        QVERIFY(waitFor([&] { return expansion.isFinished(); }, 60000));
        out.restore();
        // A refusal gives no result, like a failure, but unlike a failure it prints nothing.
        QVERIFY(!expansion.result().has_value());
        QVERIFY2(out.text().isEmpty(), qPrintable(out.text()));
    }

    void failedRequestsPrintTheirLine()
    {
        // This service is never started and its port was merely free when picked, so each request
        // ends with the not-running error checked below.
        LocalAIService stopped(LocalAIService::Config{TestServer::freePort(), QStringList{}, 600});
        stopped.setSuggestedContexts({"kept"});
        StdoutCapture out;
        auto expansion = stopped.expandConcept("harbor");
        auto digest = stopped.digestFile("a.md", "text");
        auto suggestions = stopped.fetchSuggestions("some text", std::nullopt);
        QVERIFY(waitFor([&] { return expansion.isFinished() && digest.isFinished() && suggestions.isFinished(); }));
        out.restore();
        QVERIFY(!expansion.result().has_value());
        QVERIFY(!digest.result().has_value());
        // A failed suggestion fetch leaves the existing list as it was.
        QCOMPARE(stopped.suggestedContexts(), QStringList{"kept"});
        const QStringList lines = out.lines();
        // There is exactly one line per failed request and nothing else.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.contains("Concept expansion failed: Local AI server is not running"));
        QVERIFY(lines.contains("Failed to fetch file digest: Local AI server is not running"));
        QVERIFY(lines.contains("Failed to fetch suggestions: Local AI server is not running"));
    }

private:
    QUrl document(const QString &name, const QByteArray &text)
    {
        // Writes the text into the shared temporary documents directory and returns the file's
        // URL.
        return writeDocument(m_docs.path(), name, text);
    }

    QTemporaryDir m_home;
    QTemporaryDir m_docs;
    std::unique_ptr<LocalAIService> m_service;
};

QTEST_GUILESS_MAIN(TestLocalAIContext)
#include "tst_localaicontext.moc"
