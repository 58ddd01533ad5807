// Black-box tests of inkwright-server's upstream engine against a fake OpenAI-compatible model server.

#include "FakeModelServer.h"
#include "ServerTestSupport.h"

// Slots that use a FakeModelServer point the real server at it through the INKWRIGHT_UPSTREAM_*
// environment variables. They then check both sides: the event stream the server sends back, and
// the requests the fake recorded.
class UpstreamEngineTest : public QObject
{
    Q_OBJECT

private:
    // One client shared by every slot; healthStatus uses it and the slots pass it to postChat.
    Http m_http;

    // The suffix lets addressForms hand the server the fake's address with an extra path such as
    // "/v1/". The model name is fixed so chatGoesToTheModelServer can check that "fake-model"
    // reaches the fake.
    static QHash<QString, QString> upstreamEnvironment(const FakeModelServer &fake, const QString &suffix = QString())
    {
        return {{QStringLiteral("INKWRIGHT_UPSTREAM_URL"), fake.url(suffix)},
                {QStringLiteral("INKWRIGHT_UPSTREAM_MODEL"), QStringLiteral("fake-model")}};
    }

    // Only the HTTP status of GET /health is kept: the slots read 200 as ready and 503 as not
    // ready.
    int healthStatus(TestServer &server)
    {
        return m_http.get(server.request(QStringLiteral("/health")), 2000).status;
    }

    // One attached item, one workspace item and two history turns. This is why
    // chatGoesToTheModelServer expects four messages (system, two turns, prompt) and counts of 1,
    // 1 and 2. longMaterialIsFittedToTheWindow swaps in a huge file_content.
    static QJsonObject fullRequest()
    {
        return {{QStringLiteral("prompt"), QStringLiteral("Make the intro punchier.")},
                {QStringLiteral("file_content"), QStringLiteral("# Intro\n\nThis is the document text.")},
                {QStringLiteral("context_items"),
                 QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("style.md")},
                                        {QStringLiteral("subtitle"), QStringLiteral("Local File")},
                                        {QStringLiteral("content"), QStringLiteral("Prefer short sentences.")}}}},
                {QStringLiteral("workspace_context_items"),
                 QJsonArray{contextItem(QStringLiteral("notes/plan.md"), QStringLiteral("The plan has three steps."))}},
                {QStringLiteral("history"),
                 QJsonArray{historyItem(QStringLiteral("user"), QStringLiteral("Earlier question")),
                            historyItem(QStringLiteral("assistant"), QStringLiteral("Earlier answer"))}},
                {QStringLiteral("temperature"), 0.7},
                {QStringLiteral("top_p"), 0.9}};
    }

private slots:
    // Readiness follows the model server through three stages. Nothing listening gives 503, a
    // model list that reports unavailable gives 503, and a ready model list gives 200.
    void healthFollowsTheModelServer()
    {
        // Nothing listens yet: not ready.
        const quint16 modelPort = TestServer::freePort();
        // freePort only probes a port and releases it, so the fake can listen later on the very
        // port the server was told about.
        TestServer server({{QStringLiteral("INKWRIGHT_UPSTREAM_URL"), QStringLiteral("http://127.0.0.1:%1").arg(modelPort)}});
        // launchOnly rather than start(), because start() waits for a 200 that cannot come without
        // a model server.
        QVERIFY(server.launchOnly());
        QTRY_COMPARE_WITH_TIMEOUT(healthStatus(server), 503, 5000);

        // A model server that answers "unavailable" while it loads: still not ready.
        FakeModelServer fake;
        fake.modelsReady = false;
        QVERIFY(fake.listen(modelPort));
        // Waits until the server has polled the fake at least once. The 503 below then comes from
        // the fake's answer rather than from a refused connection.
        QTRY_VERIFY_WITH_TIMEOUT(!fake.received.isEmpty(), 5000);
        QCOMPARE(healthStatus(server), 503);
        // The server's readiness probe goes to the model list at /v1/models.
        QCOMPARE(fake.received.first().path, QByteArray("/v1/models"));

        // Same fake and same server: only later polls can see the change, hence QTRY rather than
        // QCOMPARE.
        fake.modelsReady = true;
        QTRY_COMPARE_WITH_TIMEOUT(healthStatus(server), 200, 5000);
        // The server reports the model server address it uses in its output.
        QVERIFY2(server.output().contains(QStringLiteral("engine: model server at http://127.0.0.1:%1").arg(modelPort)),
                 qPrintable(server.output()));
    }

    void chatGoesToTheModelServer()
    {
        FakeModelServer fake;
        QVERIFY(fake.listen());
        TestServer server(upstreamEnvironment(fake));
        QVERIFY2(server.start(), qPrintable(server.output()));

        // postChat sends fullRequest to the server and returns the parsed event stream.
        const EventStream s = postChat(m_http, server, fullRequest());
        QVERIFY(s.errors.isEmpty());
        QVERIFY(s.done);
        // A context event comes first, before any token.
        QVERIFY(s.events.first().contains(QLatin1String("context")));
        // The fake's tokens arrive unchanged and in order.
        QCOMPARE(s.tokens, fake.tokens);

        QCOMPARE(fake.chatRequests().size(), 1);
        const FakeModelServer::Received sent = fake.chatRequests().first();
        QCOMPARE(sent.path, QByteArray("/v1/chat/completions"));
        QCOMPARE(sent.body.value(QLatin1String("model")).toString(), QStringLiteral("fake-model"));
        // The upstream request asks for a streamed answer, and temperature and top_p pass through
        // as given.
        QCOMPARE(sent.body.value(QLatin1String("stream")).toBool(), true);
        QCOMPARE(sent.body.value(QLatin1String("temperature")).toDouble(), 0.7);
        QCOMPARE(sent.body.value(QLatin1String("top_p")).toDouble(), 0.9);

        const QJsonArray messages = sent.body.value(QLatin1String("messages")).toArray();
        // Order: the system message, then the two history turns as sent, then the prompt as the
        // last user message.
        QCOMPARE(messages.size(), 4);
        const QJsonObject system = messages[0].toObject();
        QCOMPARE(system.value(QLatin1String("role")).toString(), QStringLiteral("system"));
        const QString instructions = system.value(QLatin1String("content")).toString();
        // The system message carries several parts: the document text, the attached item's name,
        // subtitle and content, and the workspace item's path and content. It also carries the
        // three SEARCH/REPLACE markers of the edit format.
        for (const char *expected : {"This is the document text.", "style.md", "Local File", "Prefer short sentences.",
                                     "notes/plan.md", "The plan has three steps.", "<<<<<<< SEARCH\n", "\n=======\n",
                                     "\n>>>>>>> REPLACE"})
            QVERIFY2(instructions.contains(QLatin1String(expected)), expected);
        QCOMPARE(messages[1].toObject(), historyItem(QStringLiteral("user"), QStringLiteral("Earlier question")));
        QCOMPARE(messages[2].toObject(), historyItem(QStringLiteral("assistant"), QStringLiteral("Earlier answer")));
        QCOMPARE(messages[3].toObject(), historyItem(QStringLiteral("user"), QStringLiteral("Make the intro punchier.")));

        // The context event reports how many items of each kind went into the request.
        const QJsonObject stats = s.contexts.first();
        QCOMPARE(stats.value(QLatin1String("attached_context_count")).toInteger(), 1);
        QCOMPARE(stats.value(QLatin1String("workspace_context_count")).toInteger(), 1);
        QCOMPARE(stats.value(QLatin1String("history_message_count")).toInteger(), 2);
    }

    void modelName_data()
    {
        QTest::addColumn<QString>("upstreamModel");
        QTest::addColumn<QString>("modelId");
        // The "none" row expects the request to leave the member out entirely.
        QTest::addColumn<QString>("expected"); // "" = no "model" member
        // INKWRIGHT_UPSTREAM_MODEL wins over INKWRIGHT_MODEL_ID when both are set.
        QTest::newRow("upstream model wins") << QStringLiteral("chosen") << QStringLiteral("catalogue-id") << QStringLiteral("chosen");
        QTest::newRow("falls back to the model id") << QString() << QStringLiteral("catalogue-id") << QStringLiteral("catalogue-id");
        // TestServer removes a variable given an empty QString, so these rows run with the
        // variables unset, not set to empty.
        QTest::newRow("none") << QString() << QString() << QString();
    }

    void modelName()
    {
        QFETCH(QString, upstreamModel);
        QFETCH(QString, modelId);
        QFETCH(QString, expected);
        FakeModelServer fake;
        QVERIFY(fake.listen());
        TestServer server({{QStringLiteral("INKWRIGHT_UPSTREAM_URL"), fake.url()},
                           {QStringLiteral("INKWRIGHT_UPSTREAM_MODEL"), upstreamModel},
                           {QStringLiteral("INKWRIGHT_MODEL_ID"), modelId}});
        QVERIFY2(server.start(), qPrintable(server.output()));
        QVERIFY(postChat(m_http, server, {{QStringLiteral("prompt"), QStringLiteral("hi")}}).done);
        // value(0) yields a default Received when no chat request arrived, so the checks below
        // fail instead of indexing past the end.
        const QJsonObject body = fake.chatRequests().value(0).body;
        // Presence is checked separately, because toString() on a missing member is also empty.
        QCOMPARE(body.contains(QLatin1String("model")), !expected.isEmpty());
        QCOMPARE(body.value(QLatin1String("model")).toString(), expected);
    }

    // A rephrase prompt asks for plain text back. The system message still carries the document
    // but leaves out the edit format.
    void oneShotRequestsCarryNoEditFormat()
    {
        FakeModelServer fake;
        fake.tokens = {QStringLiteral("A"), QStringLiteral(" crisper"), QStringLiteral(" line.")};
        QVERIFY(fake.listen());
        TestServer server(upstreamEnvironment(fake));
        QVERIFY2(server.start(), qPrintable(server.output()));
        const EventStream s = postChat(m_http, server, {{QStringLiteral("prompt"), QStringLiteral("Rephrase this exact text selection from the active document. Return ONLY the new rephrased version of the text, with absolutely no preamble, no explanations, no chat commentary, and no SEARCH/REPLACE headers. Just output the clean rephrased text directly:\n\nA line.")},
                                            {QStringLiteral("file_content"), QStringLiteral("Doc with A line.")},
                                            {QStringLiteral("temperature"), 0.3},
                                            {QStringLiteral("top_p"), 0.9}});
        QVERIFY(s.done);
        QCOMPARE(s.text(), QStringLiteral("A crisper line."));
        const QJsonObject body = fake.chatRequests().value(0).body;
        QCOMPARE(body.value(QLatin1String("temperature")).toDouble(), 0.3);
        const QJsonArray messages = body.value(QLatin1String("messages")).toArray();
        // Without history or context items only the system message and the prompt remain.
        QCOMPARE(messages.size(), 2);
        const QString system = messages[0].toObject().value(QLatin1String("content")).toString();
        QVERIFY(system.contains(QLatin1String("Doc with A line.")));
        QVERIFY(!system.contains(QLatin1String("<<<<<<< SEARCH")));
    }

    // Each suffix is added to the fake's origin; every form must reach the same two paths.
    void addressForms_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("origin") << QString();
        QTest::newRow("origin with slash") << QStringLiteral("/");
        QTest::newRow("v1") << QStringLiteral("/v1");
        QTest::newRow("v1 with slash") << QStringLiteral("/v1/");
        QTest::newRow("full address") << QStringLiteral("/v1/chat/completions");
    }

    void addressForms()
    {
        QFETCH(QString, suffix);
        FakeModelServer fake;
        QVERIFY(fake.listen());
        TestServer server(upstreamEnvironment(fake, suffix));
        QVERIFY2(server.start(), qPrintable(server.output()));
        QVERIFY(postChat(m_http, server, {{QStringLiteral("prompt"), QStringLiteral("hi")}}).done);
        // Chat requests end up at /v1/chat/completions whatever path the address already had.
        QCOMPARE(fake.chatRequests().value(0).path, QByteArray("/v1/chat/completions"));
        // The first request of all is still the readiness probe of /v1/models.
        QCOMPARE(fake.received.first().path, QByteArray("/v1/models"));
    }

    // A non-http address makes the server exit at start-up with a non-zero code and output naming
    // the variable.
    void invalidAddressIsAClearFailure()
    {
        TestServer server({{QStringLiteral("INKWRIGHT_UPSTREAM_URL"), QStringLiteral("ftp://example.test")}});
        // launchOnly, since the process is expected to exit instead of becoming ready.
        QVERIFY(server.launchOnly());
        QVERIFY(server.process()->waitForFinished(5000));
        QVERIFY(server.process()->exitCode() != 0);
        QVERIFY2(server.output().contains(QLatin1String("INKWRIGHT_UPSTREAM_URL")), qPrintable(server.output()));
    }

    void failuresEndTheStreamWithAnError_data()
    {
        // mode picks the fake's misbehaviour, and status and body matter only to the Refuse rows.
        // tokens are those that reach the client before the failure. error is a substring the
        // single error event must contain.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("tokens");
        QTest::addColumn<QString>("error");

        using M = FakeModelServer::Mode;
        // The message inside a JSON error object is quoted after the status.
        QTest::newRow("refused with an error object") << int(M::Refuse) << 500 << QByteArray(R"({"error":{"message":"model exploded"}})")
                                                      << QStringList() << QStringLiteral("status 500: model exploded");
        // A plain-text body is quoted too; the control byte shows up as a space in the error.
        QTest::newRow("refused with plain text") << int(M::Refuse) << 404 << QByteArray("no\x01such route") << QStringList()
                                                 << QStringLiteral("status 404: no such route");
        // Tokens sent before the break still reach the client ahead of the error.
        QTest::newRow("cut off mid-stream") << int(M::CutOff) << 0 << QByteArray() << QStringList{QStringLiteral("Hello")}
                                            << QStringLiteral("broke off");
        QTest::newRow("ends without finishing") << int(M::EndsEarly) << 0 << QByteArray() << QStringList{QStringLiteral("Hello")}
                                                << QStringLiteral("ended its answer early");
        QTest::newRow("error event") << int(M::ErrorEvent) << 0 << QByteArray() << QStringList{QStringLiteral("Hello")}
                                     << QStringLiteral("out of memory");
        QTest::newRow("hangs") << int(M::Hang) << 0 << QByteArray() << QStringList() << QStringLiteral("did not answer within 1 s");
    }

    void failuresEndTheStreamWithAnError()
    {
        QFETCH(int, mode);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, tokens);
        QFETCH(QString, error);

        FakeModelServer fake;
        fake.mode = FakeModelServer::Mode(mode);
        fake.refuseStatus = status;
        fake.refuseBody = body;
        QVERIFY(fake.listen());
        QHash<QString, QString> env = upstreamEnvironment(fake);
        // A short upstream time-out keeps the "hangs" row quick; the other rows are unaffected.
        env.insert(QStringLiteral("INKWRIGHT_UPSTREAM_TIMEOUT_MS"), QStringLiteral("500"));
        TestServer server(env);
        QVERIFY2(server.start(), qPrintable(server.output()));

        const EventStream s = postChat(m_http, server, fullRequest());
        // Every failure still opens with the context event.
        QVERIFY(s.events.first().contains(QLatin1String("context")));
        QCOMPARE(s.tokens, tokens);
        // Exactly one error and no done event, and the server stays healthy for the next request.
        QCOMPARE(s.errors.size(), 1);
        QVERIFY2(s.errors.first().contains(error), qPrintable(s.errors.first()));
        QVERIFY(!s.done);
        QCOMPARE(healthStatus(server), 200);
    }

    // No model server at all: health stays 503, and a chat still gets an error event rather than
    // hanging or finishing.
    void unreachableModelServer()
    {
        const quint16 nowhere = TestServer::freePort();
        TestServer server({{QStringLiteral("INKWRIGHT_UPSTREAM_URL"), QStringLiteral("http://127.0.0.1:%1").arg(nowhere)}});
        // launchOnly, because start() would wait for a 200 that never comes.
        QVERIFY(server.launchOnly());
        QTRY_COMPARE_WITH_TIMEOUT(healthStatus(server), 503, 5000);
        const EventStream s = postChat(m_http, server, {{QStringLiteral("prompt"), QStringLiteral("hi")}});
        QCOMPARE(s.errors.size(), 1);
        QVERIFY2(s.errors.first().contains(QLatin1String("Could not reach the model server")), qPrintable(s.errors.first()));
        QVERIFY(!s.done);
    }

    // In Plain mode the fake answers with a whole, non-streamed body. The server still relays its
    // text and ends with done.
    void answerThatIsNotAStream()
    {
        FakeModelServer fake;
        fake.mode = FakeModelServer::Mode::Plain;
        QVERIFY(fake.listen());
        TestServer server(upstreamEnvironment(fake));
        QVERIFY2(server.start(), qPrintable(server.output()));
        const EventStream s = postChat(m_http, server, {{QStringLiteral("prompt"), QStringLiteral("hi")}});
        QVERIFY(s.done);
        QCOMPARE(s.text(), QStringLiteral("Whole answer."));
    }

    void longMaterialIsFittedToTheWindow()
    {
        FakeModelServer fake;
        QVERIFY(fake.listen());
        QHash<QString, QString> env = upstreamEnvironment(fake);
        // A 2048-token window, far smaller than the 40000-character document below.
        env.insert(QStringLiteral("INKWRIGHT_CONTEXT_TOKENS"), QStringLiteral("2048"));
        TestServer server(env);
        QVERIFY2(server.start(), qPrintable(server.output()));

        QJsonObject body = fullRequest();
        // The known opening lets the test check that the start of the document is what survives
        // the cut.
        const QString document = QStringLiteral("Start of the document. ") + QString(40000, u'w');
        body.insert(QStringLiteral("file_content"), document);
        const EventStream s = postChat(m_http, server, body);
        QVERIFY(s.done);
        const QJsonObject stats = s.contexts.first();
        QCOMPARE(stats.value(QLatin1String("context_window_tokens")).toInteger(), 2048);
        // The estimated input fits the window.
        QVERIFY(stats.value(QLatin1String("estimated_input_tokens")).toInteger() <= 2048);
        // Older turns and project files go first, then the document is cut; the prompt always stays.
        QCOMPARE(stats.value(QLatin1String("history_message_count")).toInteger(), 0);
        // History turns and workspace items are dropped entirely, while the attached item is not
        // checked.
        QCOMPARE(stats.value(QLatin1String("workspace_context_count")).toInteger(), 0);
        const qint64 chars = stats.value(QLatin1String("active_document_chars")).toInteger();
        // The document is cut, not dropped: more than 1000 characters survive, but fewer than all.
        QVERIFY(chars > 1000 && chars < document.size());

        const QJsonArray messages = fake.chatRequests().value(0).body.value(QLatin1String("messages")).toArray();
        // With history dropped, only the system message and the prompt are left.
        QCOMPARE(messages.size(), 2);
        const QString system = messages[0].toObject().value(QLatin1String("content")).toString();
        QVERIFY(system.contains(QLatin1String("Start of the document.")));
        QVERIFY(system.size() < document.size());
        // The prompt reaches the fake untouched.
        QCOMPARE(messages[1].toObject().value(QLatin1String("content")).toString(), QStringLiteral("Make the intro punchier."));
    }

    void stopEndsTheModelServerRequest()
    {
        FakeModelServer fake;
        // In Slow mode the fake keeps the stream open between tokens. The 120 s time-out means
        // only the client's abort can end it early.
        fake.mode = FakeModelServer::Mode::Slow;
        QVERIFY(fake.listen());
        auto environment = upstreamEnvironment(fake);
        environment.insert(QStringLiteral("INKWRIGHT_UPSTREAM_TIMEOUT_MS"), QStringLiteral("120000"));
        TestServer server(environment);
        QVERIFY2(server.start(), qPrintable(server.output()));

        // Posted directly instead of through postChat, so the test can abort the reply mid-stream.
        QNetworkReply *reply = m_http.manager().post(server.request(QStringLiteral("/v1/chat/completions")),
                                                     QJsonDocument(fullRequest()).toJson());
        // The reply is deleted when the slot returns, including on an early QVERIFY failure.
        std::unique_ptr<QNetworkReply> owner(reply);
        QByteArray received;
        // The lambda's context is the reply itself, so the connection goes away when the reply is
        // deleted.
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { received += reply->readAll(); });
        // The first token has arrived, so the upstream stream is open.
        QTRY_VERIFY_WITH_TIMEOUT(received.contains("Hello"), 10000);
        // Exactly one upstream stream is open for the one client request.
        QCOMPARE(fake.openStreams, 1);

        // Stop in the app closes its connection; the model server's request goes with it, long before the
        // next token or the time-out.
        reply->abort();
        QTRY_COMPARE_WITH_TIMEOUT(fake.closedStreams, 1, 10000);
        // The closed stream leaves none open.
        QCOMPARE(fake.openStreams, 0);
        // The server goes on answering.
        QTRY_COMPARE_WITH_TIMEOUT(healthStatus(server), 200, 5000);
        // Back to normal streaming: a new chat on the same server must receive all the fake's
        // tokens.
        fake.mode = FakeModelServer::Mode::Stream;
        QCOMPARE(postChat(m_http, server, fullRequest()).tokens, fake.tokens);
    }

    void sigtermWhileTheModelServerIsSilent()
    {
        FakeModelServer fake;
        // In Hang mode the fake takes the chat request and never answers; no short upstream
        // time-out is set here.
        fake.mode = FakeModelServer::Mode::Hang;
        QVERIFY(fake.listen());
        TestServer server(upstreamEnvironment(fake));
        QVERIFY2(server.start(), qPrintable(server.output()));

        QNetworkReply *reply = m_http.manager().post(server.request(QStringLiteral("/v1/chat/completions")),
                                                     QJsonDocument(fullRequest()).toJson());
        std::unique_ptr<QNetworkReply> owner(reply);
        QByteArray received;
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { received += reply->readAll(); });
        // Waits for the context event and for the chat request to reach the fake, so SIGTERM lands
        // while the upstream request is pending.
        QTRY_VERIFY_WITH_TIMEOUT(received.contains("\"context\""), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(fake.chatRequests().size(), 1, 5000);

        // The model server never answers: only a stop that does not wait for it ends the process.
        server.process()->terminate();
        QTRY_VERIFY_WITH_TIMEOUT(server.process()->state() == QProcess::NotRunning, 60000);
        // Exit code 0: a SIGTERM stop counts as a normal exit.
        QCOMPARE(server.process()->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 60000);
        // Picks up whatever arrived after the last readyRead.
        received += reply->readAll();
        const EventStream s = EventStream::parse(received);
        QVERIFY(!s.done);
        // The client's stream ends with exactly this error and no done event.
        QCOMPARE(s.errors, QStringList{QStringLiteral("The server is stopping.")});
    }
};

// QTEST_MAIN supplies main(); the moc include is needed because the Q_OBJECT class lives in this
// .cpp file.
QTEST_MAIN(UpstreamEngineTest)
#include "tst_UpstreamEngine.moc"
