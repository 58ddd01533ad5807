/*
 * Tests LocalAIService's chat and one-shot completion at three levels. The first is the wire
 * format: request bodies, how single stream lines are classified, the context status line and line
 * splitting. The second is the event stream against a small local TCP server that sends a fixed
 * reply. The third is whole conversations against a real companion server started through
 * startAndWait. Each test gets a fresh service and document directory in init, and cleanup stops
 * its server, while the home directory stays the same for the run. Conversation tests call
 * sendMessage or streamCompletion, wait with waitFor or waitUntilIdle, and then inspect
 * chatMessages, contextStatus and the history stored for the active document.
 */
#include "Services/LocalAIService.h"
#include "Services/CompanionClient.h"
#include "Foundation/StreamLineReader.h"
#include "Foundation/TokenAccumulator.h"
#include "tst_serviceharness.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtConcurrent>

#include <csignal>

namespace {
// The hint starts with a line break, so the first line of a cut-off reason is the transfer's own
// text and the hint follows on a line of its own.
const QString kConnectionHint = QStringLiteral("\nMake sure the local server is built and running.");

// Builds an item with a subtitle, content derived from the name and no digest, so its JSON has no
// digest key.
ContextItem item(const QString &name)
{
    return ContextItem{name, QStringLiteral("Concept"), QStringLiteral("about ") + name, std::nullopt};
}

QString lastAnswer(const LocalAIService &service)
{
    const auto messages = service.chatMessages();
    return messages.isEmpty() ? QString() : messages.last().content;
}

// Waits for pending session writes first, because the history file is written off this thread and
// could still hold an older list. Every stored entry must decode, since fromJson's result is
// dereferenced unchecked.
QList<ChatMessage> storedChat(LocalAIService &service, const QUrl &document)
{
    service.sessionWritesDone().waitForFinished(); // session files are written on the store's thread
    const QByteArray bytes = readAllOf(*SessionStore::sessionDirectory(document) + "/chat_history.json");
    QList<ChatMessage> messages;
    for (const QJsonValue &v : QJsonDocument::fromJson(bytes).array())
        messages.append(*ChatMessage::fromJson(v.toObject()));
    return messages;
}
} // namespace

class TestLocalAIChat : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
        qunsetenv("INKWRIGHT_UPSTREAM_URL");
    }

    void init()
    {
        // A fresh document directory per test keeps one test's files out of the next; the home
        // directory from initTestCase is shared by all.
        m_docs = std::make_unique<QTemporaryDir>();
        m_service = makeService();
    }

    void cleanup()
    {
        // Stops the server while the service still exists, then destroys the service.
        if (m_service)
            m_service->stopServer();
        m_service.reset();
    }

    // --- wire format -----------------------------------------------------------------------

    void requestBodyLeavesOutWhatIsAbsent()
    {
        // The arguments are prompt, document, context items, workspace items, history, temperature
        // and top_p. With no document and empty lists, only the three always-present keys are
        // written.
        const QJsonObject first = ChatStreamer::requestBody("Hi", std::nullopt, {}, {}, {}, 0.7, 0.9);
        QCOMPARE(first, (QJsonObject{{"prompt", "Hi"}, {"temperature", 0.7}, {"top_p", 0.9}}));

        // An empty but present document is still sent, as an empty file_content, unlike the absent
        // one above.
        const QJsonObject emptyDocument = ChatStreamer::requestBody("Hi", QString(), {}, {}, {}, 0.3, 0.9);
        QCOMPARE(emptyDocument.value("file_content"), QJsonValue(""));

        // Forty messages alternate user and assistant, and the one at index 5 is the stop notice.
        // All 40 are sent as history, the notice like any other entry.
        QList<ChatMessage> history;
        for (int i = 0; i < 40; ++i)
            history.append(ChatMessage::make(i % 2 ? "assistant" : "user", i == 5 ? "Generation stopped." : QString::number(i)));
        const QJsonObject full = ChatStreamer::requestBody("Q", "doc", {item("a")}, {item("b"), item("c")}, history, 0.7, 0.9);
        QCOMPARE(full.value("context_items").toArray(), QJsonArray{item("a").toJson()});
        QCOMPARE(full.value("workspace_context_items").toArray().size(), 2);
        const QJsonArray sent = full.value("history").toArray();
        QCOMPARE(sent.size(), 40);
        // History entries carry only role and content, not the message id.
        QCOMPARE(sent.at(5).toObject(), (QJsonObject{{"role", "assistant"}, {"content", "Generation stopped."}}));
        QCOMPARE(sent.at(39).toObject().value("content").toString(), QStringLiteral("39"));
        const QByteArray encoded = QJsonDocument(full).toJson(QJsonDocument::Compact);
        // Absent values are left out, not written as null.
        QVERIFY(!encoded.contains("null"));
    }

    // Chat mode accepts data: with or without a blank, trims blanks and tabs around the payload,
    // and prefers token when error also appears. It ignores other field names, indented lines,
    // non-JSON payloads, non-string tokens, unknown keys and statistics lacking a member.
    void chatLinesAreRead_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        using K = ChatStreamEvent::Kind;
        QTest::newRow("token") << QByteArray(R"(data: {"token":" Hello"})") << int(K::token) << " Hello";
        QTest::newRow("no blank after data:") << QByteArray(R"(data:{"token":"x"})") << int(K::token) << "x";
        QTest::newRow("blanks and tabs around") << QByteArray("data: \t{\"token\":\"y\"}\t ") << int(K::token) << "y";
        QTest::newRow("done") << QByteArray("data: [DONE]") << int(K::done) << "";
        QTest::newRow("done, no blank") << QByteArray("data:[DONE]") << int(K::done) << "";
        QTest::newRow("error") << QByteArray(R"(data: {"error":"boom"})") << int(K::error) << "boom";
        QTest::newRow("token wins over error") << QByteArray(R"(data: {"token":"t","error":"e"})") << int(K::token) << "t";
        QTest::newRow("other field line") << QByteArray("event: token") << int(K::ignored) << "";
        QTest::newRow("indented data") << QByteArray(R"( data: {"token":"x"})") << int(K::ignored) << "";
        QTest::newRow("not JSON") << QByteArray("data: hello") << int(K::ignored) << "";
        QTest::newRow("token not a string") << QByteArray(R"(data: {"token":5})") << int(K::ignored) << "";
        QTest::newRow("unknown event") << QByteArray(R"(data: {"tokens":"x"})") << int(K::ignored) << "";
        // This context object lacks history_message_count, so it is ignored rather than read as
        // statistics.
        QTest::newRow("statistics missing a member")
            << QByteArray(R"(data: {"context":{"context_window_tokens":1,"estimated_input_tokens":2,"active_document_chars":3,"attached_context_count":4,"workspace_context_count":5}})")
            << int(K::ignored) << "";
        QTest::newRow("empty") << QByteArray("") << int(K::ignored) << "";
    }
    void chatLinesAreRead()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QFETCH(QString, text);
        const ChatStreamEvent event = CompanionEventStream::parseLine(line, CompanionEventStream::Mode::chat);
        QCOMPARE(int(event.kind), kind);
        QCOMPARE(event.text, text);
    }

    // Completion mode is stricter: the data: prefix needs its blank, and context statistics are
    // skipped even with every member present.
    void oneShotReadsOnlyDataBlankLinesTokensAndErrors_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind");
        using K = ChatStreamEvent::Kind;
        QTest::newRow("token") << QByteArray(R"(data: {"token":"x"})") << int(K::token);
        QTest::newRow("no blank") << QByteArray(R"(data:{"token":"x"})") << int(K::ignored);
        QTest::newRow("done") << QByteArray("data: [DONE] ") << int(K::done);
        QTest::newRow("error") << QByteArray(R"(data: {"error":"x"})") << int(K::error);
        QTest::newRow("statistics skipped")
            << QByteArray(R"(data: {"context":{"context_window_tokens":1,"estimated_input_tokens":2,"active_document_chars":3,"attached_context_count":4,"workspace_context_count":5,"history_message_count":6}})")
            << int(K::ignored);
    }
    void oneShotReadsOnlyDataBlankLinesTokensAndErrors()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QCOMPARE(int(CompanionEventStream::parseLine(line, CompanionEventStream::Mode::completion).kind), kind);
    }

    // The sources count is attached plus workspace items, for example 2 + 3 = 5. Counts of 1000
    // tokens or more show in thousands with one decimal, so 12345 gives ~12.3K. Zero document
    // characters reads no document.
    void statisticsLine_data()
    {
        QTest::addColumn<qint64>("documentChars");
        QTest::addColumn<qint64>("attached");
        QTest::addColumn<qint64>("workspace");
        QTest::addColumn<qint64>("tokens");
        QTest::addColumn<QString>("line");
        QTest::newRow("example") << 5120ll << 2ll << 3ll << 12345ll << "Using document + 5 sources \u00b7 ~12.3K tokens";
        QTest::newRow("999") << 1ll << 0ll << 0ll << 999ll << "Using document + 0 sources \u00b7 ~999 tokens";
        QTest::newRow("1000") << 1ll << 0ll << 0ll << 1000ll << "Using document + 0 sources \u00b7 ~1.0K tokens";
        QTest::newRow("no document") << 0ll << 1ll << 0ll << 10ll << "Using no document + 1 sources \u00b7 ~10 tokens";
        // C rounds the exact binary value to even: 1.25 gives 1.2, 1.35 (really 1.350000000000000088) gives 1.4.
        QTest::newRow("tie") << 1ll << 0ll << 0ll << 1250ll << "Using document + 0 sources \u00b7 ~1.2K tokens";
        QTest::newRow("near tie") << 1ll << 0ll << 0ll << 1350ll << "Using document + 0 sources \u00b7 ~1.4K tokens";
    }
    void statisticsLine()
    {
        QFETCH(qint64, documentChars);
        QFETCH(qint64, attached);
        QFETCH(qint64, workspace);
        QFETCH(qint64, tokens);
        QFETCH(QString, line);
        ContextStats stats;
        stats.activeDocumentChars = documentChars;
        stats.attachedContextCount = attached;
        stats.workspaceContextCount = workspace;
        stats.estimatedInputTokens = tokens;
        // The window size and history count are set to values that must not appear in the line.
        stats.contextWindowTokens = 999999;
        stats.historyMessageCount = 77;
        QCOMPARE(ChatStreamer::contextLine(stats), line);
    }

    // Pieces are joined until a line break, and a CR just before the LF is dropped. A blank line
    // yields an empty line, and text after the last break waits for finish.
    void lineReaderJoinsPiecesAndKeepsTheLastLine()
    {
        StreamLineReader reader;
        QList<QByteArray> lines;
        const auto collect = [&](QByteArrayView line) {
            lines.append(line.toByteArray());
            return true;
        };
        reader.feed("data: a", collect);
        reader.feed("bc\r", collect);
        reader.feed("\ndata: d\n\n", collect);
        reader.feed("tail", collect);
        // After four feeds, tail has no line break yet, so it is still held back.
        QCOMPARE(lines, (QList<QByteArray>{"data: abc", "data: d", ""}));
        reader.finish(collect);
        QCOMPARE(lines.last(), QByteArray("tail"));
    }

    // Both modes report an incomplete answer when the body ends without [DONE]. Chat mode keeps
    // reading tokens after [DONE], while completion mode stops there. A final [DONE] without a
    // line end still counts, and a server error event becomes the error string.
    void streamIsWholeOnlyWithDone_data()
    {
        // What a server sends after its head, and how the two readers end on it.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("tokens");
        const int chat = int(CompanionEventStream::Mode::chat);
        const int completion = int(CompanionEventStream::Mode::completion);
        // Two tokens and no [DONE], so even a cleanly closed connection reads as cut off.
        const QByteArray cut = "data: {\"token\":\"a\"}\n\ndata: {\"token\":\"b\"}\n\n";
        const QString incomplete = QStringLiteral("The answer ended before it was complete.");
        QTest::newRow("chat: cut") << cut << chat << incomplete << 2;
        QTest::newRow("completion: cut") << cut << completion << incomplete << 2;
        QTest::newRow("chat: whole, reads past [DONE]") << cut + "data: [DONE]\n\ndata: {\"token\":\"c\"}\n" << chat
                                                        << QString() << 3;
        QTest::newRow("completion: whole, stops at [DONE]")
            << cut + "data: [DONE]\n\ndata: {\"token\":\"c\"}\n" << completion << QString() << 2;
        QTest::newRow("chat: [DONE] as the last line without a line end") << cut + "data:[DONE]" << chat << QString() << 2;
        const QByteArray refusal = "data: {\"error\":\"Rephrasing needs a model server.\"}\n\n";
        QTest::newRow("completion: the server's error") << refusal << completion
                                                        << QStringLiteral("Rephrasing needs a model server.") << 0;
        QTest::newRow("chat: the server's error") << cut + refusal << chat
                                                  << QStringLiteral("Rephrasing needs a model server.") << 2;
    }
    void streamIsWholeOnlyWithDone()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, mode);
        QFETCH(QString, error);
        QFETCH(int, tokens);
        // A server that closes cleanly after the body, as a server cut off mid-answer may seem to.
        QTcpServer fixture;
        // Port 0 lets the system pick a free port, which the client then takes from serverPort.
        QVERIFY(fixture.listen(QHostAddress::LocalHost, 0));
        connect(&fixture, &QTcpServer::newConnection, &fixture, [&] {
            QTcpSocket *socket = fixture.nextPendingConnection();
            // The reply goes out once the request arrives, with Content-Length and Connection:
            // close, and the socket is then closed. The HTTP transfer itself therefore ends
            // without error, and only the body decides the result.
            connect(socket, &QTcpSocket::readyRead, socket, [socket, body] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: "
                              + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
        });
        CompanionClient client(fixture.serverPort());
        client.setToken("t");
        CompanionEventStream *stream = client.openEventStream("/v1/chat/completions", {{"prompt", "x"}}, 5000,
                                                              CompanionEventStream::Mode(mode), &client);
        QVERIFY(stream);
        int received = 0;
        connect(stream, &CompanionEventStream::eventReceived, stream, [&](const ChatStreamEvent &event) {
            // Adds one per token event, since a bool converts to 0 or 1.
            received += event.kind == ChatStreamEvent::Kind::token;
        });
        QSignalSpy finished(stream, &CompanionEventStream::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(stream->errorString(), error);
        // The failures here come from the stream's content, not from the connection.
        QVERIFY(!stream->isTransportError());
        QCOMPARE(received, tokens);
    }

    // --- against the server ----------------------------------------------------------------

    void answerStreamsIntoTheConversationAndIsSaved()
    {
        // The three sources expected in the status are the one context item plus the two workspace
        // items.
        QVERIFY(startAndWait(*m_service));
        const QUrl doc = document("notes.md", longDocument());
        m_service->setActiveFile(doc);
        QFuture<bool> ran = m_service->sendMessage("Summarize the harbor notes", QString::fromUtf8(longDocument()),
                                                   {item("A")}, {item("B"), item("C")});
        QVERIFY(!ran.isFinished()); // finishes when the answer's task has ended
        QVERIFY(m_service->isGenerating());
        QVERIFY(m_service->hasGenerationTask());
        // sendMessage adds the user prompt and an empty assistant message at once, before any
        // token arrives.
        QCOMPARE(m_service->chatMessages().size(), 2);
        QCOMPARE(m_service->chatMessages().at(0).role, QStringLiteral("user"));
        QCOMPARE(m_service->chatMessages().at(0).content, QStringLiteral("Summarize the harbor notes"));
        QCOMPARE(m_service->chatMessages().at(1).role, QStringLiteral("assistant"));
        QCOMPARE(storedChat(*m_service, doc).size(), 1); // the prompt is saved before the answer starts

        QVERIFY(waitUntilIdle(*m_service));
        QVERIFY(ran.isFinished());
        QCOMPARE(ran.result(), true);
        QVERIFY(!m_service->hasGenerationTask());
        QVERIFY(!lastAnswer(*m_service).isEmpty());
        QVERIFY2(QRegularExpression("^Using document \\+ 3 sources \u00b7 ~[0-9.]+K? tokens$")
                     .match(m_service->contextStatus()).hasMatch(),
                 qPrintable(m_service->contextStatus()));
        // Once idle, the stored history holds the same messages as the conversation in memory,
        // with the same ids and final content.
        QCOMPARE(storedChat(*m_service, doc), m_service->chatMessages());

        // The next prompt carries the conversation so far as its history.
        m_service->sendMessage("And the lighthouse?", std::nullopt, {}, {});
        QVERIFY(waitUntilIdle(*m_service));
        // The second exchange adds two messages to the first two. With no document and no items
        // the status reads no document + 0 sources.
        QCOMPARE(m_service->chatMessages().size(), 4);
        QVERIFY(m_service->contextStatus().startsWith("Using no document + 0 sources"));
    }

    void promptsAreRefusedWhileGeneratingOrWithoutServer()
    {
        // With no server running, the future is already finished with false and nothing is added
        // to the conversation.
        QFuture<bool> refused = m_service->sendMessage("nobody listens", std::nullopt, {}, {});
        QVERIFY(refused.isFinished());
        QCOMPARE(refused.result(), false);
        QVERIFY(m_service->chatMessages().isEmpty());
        QVERIFY(!m_service->isGenerating());

        QVERIFY(startAndWait(*m_service, 20));
        QFuture<bool> first = m_service->sendMessage("first", QString::fromUtf8(longDocument()), {}, {});
        // While the first answer runs, a second prompt is refused at once and leaves only the
        // first prompt's two messages.
        QFuture<bool> second = m_service->sendMessage("second", std::nullopt, {}, {});
        QCOMPARE(m_service->chatMessages().size(), 2);
        QVERIFY(second.isFinished());
        QCOMPARE(second.result(), false);
        QVERIFY(!first.isFinished());
        // cancelGeneration finishes the running future before it returns, so no wait is needed.
        m_service->cancelGeneration();
        QVERIFY(first.isFinished());
        QCOMPARE(first.result(), true); // stopped, but it ran
    }

    void displayUpdatesAreThrottled()
    {
        QVERIFY(startAndWait(*m_service, 2));
        int updates = 0;
        int tokens = 0;
        QObject context;
        int listChanges = 0;
        QUuid streamed;
        // Each content update must already be visible through chatMessages when emitted, and it
        // names the streamed message by id.
        connect(m_service.get(), &LocalAIService::messageContentChanged, &context,
                [&](const QUuid &id, const QString &content) {
                    ++updates;
                    streamed = id;
                    QCOMPARE(m_service->chatMessages().last().content, content);
                });
        connect(m_service.get(), &LocalAIService::chatMessagesChanged, &context, [&] { ++listChanges; });
        m_service->sendMessage("Summarize", QString::fromUtf8(longDocument()), {}, {});
        // The stream is a child of the service, and exactly one exists while a single answer runs.
        // Tokens are counted straight from it to compare with the number of display updates.
        const QList<CompanionEventStream *> streams = m_service->findChildren<CompanionEventStream *>();
        QCOMPARE(streams.size(), 1);
        connect(streams.first(), &CompanionEventStream::eventReceived, &context, [&](const ChatStreamEvent &event) {
            if (event.kind == ChatStreamEvent::Kind::token)
                ++tokens;
        });
        // While streaming, the service names the last message, the empty answer, as the one being
        // streamed; the id is cleared once idle.
        QCOMPARE(m_service->streamingMessageId(), std::optional<QUuid>(m_service->chatMessages().last().id));
        QVERIFY(waitUntilIdle(*m_service));
        QVERIFY(!m_service->streamingMessageId());
        // The list changed twice (the prompt and the empty answer appended); every token update
        // changed one message only.
        QCOMPARE(listChanges, 2);
        QCOMPARE(streamed, m_service->chatMessages().last().id);
        --updates; // the final update comes whenever the answer ends
        QVERIFY2(updates >= 2, "a long answer gives several display updates");
        // Unthrottled, every token would be one update; tokens 2 ms apart give many to each 50 ms.
        // (The intervals themselves are measured by bench/chat_stream, not here.)
        QVERIFY2(updates * 2 < tokens, qPrintable(QStringLiteral("%1 updates for %2 tokens").arg(updates).arg(tokens)));
        QVERIFY(!lastAnswer(*m_service).isEmpty()); // the final update shows everything
    }

    void stopKeepsWhatArrived()
    {
        QVERIFY(startAndWait(*m_service, 20));
        const QUrl doc = document("a.md", "x");
        m_service->setActiveFile(doc);
        m_service->sendMessage("Summarize", QString::fromUtf8(longDocument()), {}, {});
        // Waits until some text has arrived, so the stop happens mid-answer.
        QVERIFY(waitFor([&] { return !lastAnswer(*m_service).isEmpty(); }));
        m_service->cancelGeneration();
        QVERIFY(!m_service->isGenerating());
        QVERIFY(!m_service->hasGenerationTask());
        // The status says the answer was stopped, while the partial text stays as the answer and
        // is stored for the document.
        QCOMPARE(m_service->contextStatus(), QStringLiteral("Generation stopped"));
        const QString kept = lastAnswer(*m_service);
        QVERIFY(!kept.isEmpty());
        QVERIFY(kept != QStringLiteral("Generation stopped."));
        QCOMPARE(storedChat(*m_service, doc).last().content, kept);

        // Stopped before any token arrived.
        m_service->sendMessage("Again", QString::fromUtf8(longDocument()), {}, {});
        // Cancelled at once, before any token, the empty answer is replaced by the stop notice,
        // which is stored as well.
        m_service->cancelGeneration();
        QCOMPARE(lastAnswer(*m_service), QStringLiteral("Generation stopped."));
        QCOMPARE(storedChat(*m_service, doc).last().content, QStringLiteral("Generation stopped."));
    }

    void switchingDocumentsStopsTheAnswerAndKeepsItWithItsDocument()
    {
        QVERIFY(startAndWait(*m_service, 20));
        const QUrl a = document("a.md", "alpha");
        const QUrl b = document("b.md", "beta");
        m_service->setActiveFile(a);
        m_service->sendMessage("Summarize", QString::fromUtf8(longDocument()), {}, {});
        const QUuid answerId = m_service->chatMessages().last().id;
        QVERIFY(waitFor([&] { return !lastAnswer(*m_service).isEmpty(); }));

        // Switching to another document stops the answer and clears the conversation and status.
        // The first document's two messages are stored, including the partial answer under its own
        // id.
        m_service->setActiveFile(b);
        QVERIFY(!m_service->isGenerating());
        QVERIFY(m_service->chatMessages().isEmpty());
        QCOMPARE(m_service->contextStatus(), QString());
        const QList<ChatMessage> savedA = storedChat(*m_service, a);
        QCOMPARE(savedA.size(), 2);
        QCOMPARE(savedA.last().id, answerId);
        QVERIFY(!savedA.last().content.isEmpty());

        // Nothing of A's answer reaches B afterwards.
        m_service->sendMessage("About B", std::nullopt, {}, {});
        QVERIFY(waitUntilIdle(*m_service));
        // A later answer for B must not reuse A's answer id, and A's stored history must be
        // unchanged, so no late token from A's stream was written anywhere.
        for (const ChatMessage &m : m_service->chatMessages())
            QVERIFY(m.id != answerId);
        QCOMPARE(storedChat(*m_service, a), savedA);
    }

    void theSameDocumentAgainLeavesTheAnswerRunning()
    {
        QVERIFY(startAndWait(*m_service, 20));
        const QUrl a = document("a.md", "alpha");
        m_service->setActiveFile(a);
        QFuture<bool> ran = m_service->sendMessage("Summarize", QString::fromUtf8(longDocument()), {}, {});
        QVERIFY(waitFor([&] { return !lastAnswer(*m_service).isEmpty(); }));
        const QUuid answerId = m_service->chatMessages().last().id;

        m_service->setActiveFile(a); // a panel shown again with the same document
        // Setting the same file again does not stop the answer: the conversation is saved and
        // loaded again with the same ids, and the task keeps running.
        QVERIFY(m_service->isGenerating());
        QVERIFY(!ran.isFinished());
        QCOMPARE(m_service->chatMessages().size(), 2); // saved and loaded again
        QCOMPARE(m_service->chatMessages().last().id, answerId);

        QVERIFY(waitUntilIdle(*m_service));
        // Neither the status nor the answer shows the stop notice, so the answer ended on its own.
        QVERIFY(m_service->contextStatus() != QStringLiteral("Generation stopped"));
        QVERIFY(lastAnswer(*m_service) != QStringLiteral("Generation stopped."));
        QCOMPARE(storedChat(*m_service, a).last().content, lastAnswer(*m_service));
    }

    void errorEventShowsInTheStatusAndKeepsTheText()
    {
        // A server asked to stop mid-answer says so in an error event and ends without "[DONE]".
        QVERIFY(startAndWait(*m_service, 20));
        m_service->sendMessage("Summarize", QString::fromUtf8(longDocument()), {}, {});
        QVERIFY(waitFor([&] { return !lastAnswer(*m_service).isEmpty(); }));
        ::kill(pid_t(m_service->serverProcessId()), SIGTERM);
        QVERIFY(waitUntilIdle(*m_service));
        // The server's error event sets the status with an AI error: prefix, and the text already
        // received is kept, not replaced by the error.
        QCOMPARE(m_service->contextStatus(), QStringLiteral("AI error: The server is stopping."));
        QVERIFY(!lastAnswer(*m_service).startsWith("Connection failed"));
        QVERIFY(!lastAnswer(*m_service).startsWith("The server is stopping."));
        // The answer is marked as cut off, with the reason.
        QCOMPARE(m_service->chatMessages().last().cutOffReason, QStringLiteral("The server is stopping."));
    }

    // What came before the server died stays, marked as cut off with the transfer's failure.
    void serverDyingMidAnswerKeepsTheTextAndSaysWhy()
    {
        QVERIFY(startAndWait(*m_service, 20));
        m_service->sendMessage("Summarize", QString::fromUtf8(longDocument()), {}, {});
        QVERIFY(waitFor([&] { return !lastAnswer(*m_service).isEmpty(); }));
        // The earlier status is expected to stay, since this failure is reported on the answer
        // instead.
        const QString statusBefore = m_service->contextStatus();
        ::kill(pid_t(m_service->serverProcessId()), SIGKILL);
        QVERIFY(waitUntilIdle(*m_service));
        const ChatMessage answer = m_service->chatMessages().last();
        QVERIFY2(!answer.content.isEmpty() && !answer.content.startsWith("Connection failed"), qPrintable(answer.content));
        // The answer stays a normal message, not an error message; its cut-off reason is the
        // transfer failure followed by the connection hint.
        QVERIFY(!answer.isError);
        QVERIFY2(answer.cutOffReason.startsWith("Connection failed: "), qPrintable(answer.cutOffReason));
        QVERIFY(answer.cutOffReason.endsWith(kConnectionHint));
        // The transfer's own text is a sentence: it ends with its full stop.
        const QString reason = answer.cutOffReason.section(u'\n', 0, 0);
        // Exactly one full stop ends it: a text that already had one must not get a second.
        QVERIFY2(reason.endsWith(u'.') && !reason.endsWith(QLatin1String("..")), qPrintable(reason));
        QCOMPARE(m_service->contextStatus(), statusBefore);
    }

    void refusedRequestShowsTheStatus()
    {
        // The server refuses bodies over 32 MiB.
        QVERIFY(startAndWait(*m_service));
        // The server's 413 reply becomes the answer text.
        m_service->sendMessage(oversizedText(), std::nullopt, {}, {});
        // This test waits up to 60 s rather than the usual limit, allowing for the oversized body.
        QVERIFY(waitUntilIdle(*m_service, 60000));
        QCOMPARE(lastAnswer(*m_service), QStringLiteral("Server error: Status code 413"));
    }

    // --- one-shot completion ---------------------------------------------------------------

    void oneShotCollectsTheAnswer()
    {
        QVERIFY(startAndWait(*m_service));
        // The accumulator is shared with the service, which appends tokens as they arrive; the
        // caller reads the whole text from it.
        auto accumulator = std::make_shared<TokenAccumulator>();
        // The editor's Rephrase instruction, which the built-in engine answers with the text mended.
        auto future = m_service->streamCompletion("Rephrase this exact text selection from the active document. Return ONLY "
                                                  "the new rephrased version of the text, with absolutely no preamble, no "
                                                  "explanations, no chat commentary, and no SEARCH/REPLACE headers. Just "
                                                  "output the clean rephrased text directly:\n\nThe harbor is is calm.",
                                                  "# Notes\nThe harbor is is calm.", accumulator);
        QVERIFY(waitFor([&] { return future.isFinished(); }));
        // On failure the message shows the error's description, or an empty one when no error is
        // set.
        QVERIFY2(future.result().ok(), qPrintable(future.result().error.value_or(ServiceError{}).description));
        QCOMPARE(accumulator->text(), QStringLiteral("The harbor is calm."));
        QVERIFY(!m_service->isGenerating()); // the chat is not involved

        // From a worker thread too.
        auto other = std::make_shared<TokenAccumulator>();
        LocalAIService *service = m_service.get();
        // Called on a pool thread, streamCompletion's future becomes the worker's result, so the
        // wait checks both the outer and the inner future.
        auto outer = QtConcurrent::run([service, other] {
            return service->streamCompletion("Summarize the following text.\n\n" + QString::fromUtf8(longDocument()),
                                             std::nullopt, other);
        });
        QVERIFY(waitFor([&] { return outer.isFinished() && outer.result().isFinished(); }));
        QVERIFY(outer.result().result().ok());
        QVERIFY(!other->text().isEmpty());
    }

    void oneShotFailsOnAStatusOtherThan200()
    {
        QVERIFY(startAndWait(*m_service));
        auto accumulator = std::make_shared<TokenAccumulator>();
        auto future = m_service->streamCompletion(oversizedText(), std::nullopt, accumulator);
        QVERIFY(waitFor([&] { return future.isFinished(); }, 60000));
        // A status other than 200 gives code -2 with the status in the text, and no tokens reach
        // the accumulator.
        QCOMPARE(future.result().error, (std::optional<ServiceError>{{"LocalAIService", -2, "Server returned status code 413"}}));
        QVERIFY(accumulator->text().isEmpty());
    }

    void oneShotWithoutDoneIsAnError()
    {
        QVERIFY(startAndWait(*m_service, 20));
        auto accumulator = std::make_shared<TokenAccumulator>();
        auto future = m_service->streamCompletion("Summarize the following text.\n\n" + QString::fromUtf8(longDocument()),
                                                  QString::fromUtf8(longDocument()), accumulator);
        QVERIFY(waitFor([&] { return !accumulator->text().isEmpty(); }));
        ::kill(pid_t(m_service->serverProcessId()), SIGTERM); // the server ends the stream early
        QVERIFY(waitFor([&] { return future.isFinished(); }));
        QVERIFY(!future.result().ok());
        // A stream that ends without [DONE] gives code -3, distinct from -2 for a bad status.
        QCOMPARE(future.result().error->code, -3);
        QVERIFY(!accumulator->text().isEmpty()); // what arrived stays with the caller
    }

    void oneShotWithoutServerFails()
    {
        auto accumulator = std::make_shared<TokenAccumulator>();
        // Without a running server the future still finishes, with an error instead of a result.
        auto future = m_service->streamCompletion("Rephrase", "x", accumulator);
        QVERIFY(waitFor([&] { return future.isFinished(); }));
        QVERIFY(!future.result().ok());
        QCOMPARE(future.result().error->description, QStringLiteral("Local AI server is not running"));
    }

private:
    // Writes the file into this test's own document directory and returns its URL.
    QUrl document(const QString &name, const QByteArray &text)
    {
        return writeDocument(m_docs->path(), name, text);
    }

    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_docs;
    std::unique_ptr<LocalAIService> m_service;
};

QTEST_GUILESS_MAIN(TestLocalAIChat)
#include "tst_localaichat.moc"
