// Black-box tests of inkwright-server's wire contract: endpoints, event stream, access checks, bad input
// and the process lifecycle.

#include "ServerTestSupport.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// Black-box checks of the server's HTTP contract: access checks, input rejection, stream format,
// context statistics, resource limits and process lifecycle. Most slots use the shared instance
// started once in initTestCase. Slots that need other settings start their own TestServer with
// extra environment values, and that server lives only as long as the slot.
class ServerProtocolTest : public QObject
{
    Q_OBJECT

private:
    // Reached through operator* and operator->, so it behaves like a pointer to the TestServer
    // started in initTestCase and stopped in cleanupTestCase. Slots before or after that window
    // must not use it.
    SharedServer m_server;
    // Client for the request/response helpers. Its manager() is also used directly when a slot
    // needs several replies in flight at once.
    Http m_http;

    TestServer &server() { return *m_server; }

    // Builds a request line and headers by hand so that any Host or Authorization value, or none,
    // can be sent unaltered. A POST always gets Content-Type and Content-Length, even with an
    // empty body, so an empty POST declares a length of 0 instead of leaving the length open.
    QByteArray raw(const QByteArray &method, const QByteArray &path, const QByteArray &headers,
                   const QByteArray &body = {})
    {
        QByteArray request = method + ' ' + path + " HTTP/1.1\r\n" + headers;
        if (!body.isEmpty() || method == "POST")
            request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        // Connection: close asks the server to end the connection after its one answer. The body
        // goes right after the blank line that ends the header block.
        request += "Connection: close\r\n\r\n" + body;
        return rawExchange(server().port(), request);
    }

    static int connectLoopback(quint16 port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // SOCK_CLOEXEC keeps these descriptors out of any server process started later, so a child
        // never holds a client connection open.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Threads of the process blocked in poll() or ppoll() (x86-64 system calls 7 and 271).
    static int threadsInPoll(qint64 pid)
    {
        int count = 0;
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile file(tasks + QLatin1Char('/') + task + QStringLiteral("/syscall"));
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray call = file.readAll().split(' ').value(0).trimmed();
                // The bool converts to 0 or 1, so each thread adds at most one.
                count += call == "7" || call == "271";
            }
        }
        return count;
    }

    // A figure in kB from /proc/<pid>/status ("VmRSS", "VmHWM").
    static qint64 statusKb(qint64 pid, const char *key)
    {
        QFile file(QStringLiteral("/proc/%1/status").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith(QByteArray(key) + ':'))
                return line.mid(int(std::strlen(key)) + 1).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

    // Prose over a vocabulary of thousands of made-up words, most of them rare, as long notes have.
    static QString variedProse(qsizetype chars)
    {
        static const char *syllables[] = {"ka", "lo", "mer", "sti", "van", "qua", "dor", "pel", "tri", "son",
                                          "ga", "bel", "rin", "to", "mus", "che", "ar", "ne", "vol", "fen"};
        std::mt19937 random(27);
        QStringList vocabulary;
        // Forms 6000 words of one to three syllables from the 20-entry table. Duplicate words are
        // possible and left in.
        for (int i = 0; i < 6000; ++i) {
            QString word;
            for (int p = 0, parts = 1 + int(random() % 3); p < parts; ++p)
                word += QLatin1String(syllables[random() % 20]);
            vocabulary.append(word);
        }
        QString text;
        // Every twelfth paragraph, starting with the first, opens with a "## " heading taken from
        // the 50 most frequent words. Each paragraph has four sentences of 6 to 19 words.
        for (int paragraph = 0; text.size() < chars; ++paragraph) {
            if (paragraph % 12 == 0)
                text += QStringLiteral("## ") + vocabulary[random() % 50] + QStringLiteral("\n\n");
            for (int sentence = 0; sentence < 4; ++sentence) {
                for (int w = 0, length = 6 + int(random() % 14); w < length; ++w) {
                    // u is uniform in [0,1], so pow(6000, u) spreads indices log-uniformly over
                    // 1..6000. About half the picks fall among the first 77 words (6000^0.5 ≈ 77),
                    // while most of the vocabulary is seldom used. When u reaches 1 the index is
                    // 5999, still in range.
                    const double u = double(random()) / double(std::mt19937::max());
                    // About a third of words are "the", which gives the text a frequent common
                    // word beside the long tail.
                    text += (w ? QStringLiteral(" ") : QString()) + (random() % 3 == 0 ? QStringLiteral("the")
                                                 : vocabulary[qsizetype(std::pow(6000.0, u)) - 1]);
                }
                text += QStringLiteral(". ");
            }
            text += QStringLiteral("\n\n");
        }
        return text;
    }

    // Each returns one complete header line ending in CRLF, ready to concatenate into a hand-built
    // request.
    QByteArray hostHeader() const { return "Host: 127.0.0.1:" + QByteArray::number(m_server->port()) + "\r\n"; }
    QByteArray authHeader() const { return "Authorization: " + m_server->authorization() + "\r\n"; }

private slots:
    void initTestCase() { m_server.start(); }
    void cleanupTestCase() { m_server.stop(); }

    void healthAnswersOkOnceListening()
    {
        // The logged "listening on" line must carry the same port the helper connects to, so the
        // announced address matches where the server actually listens.
        const HttpResult r = m_http.get(server().request(QStringLiteral("/health")));
        QCOMPARE(r.status, 200);
        const QString out = server().output();
        QVERIFY2(out.contains(QStringLiteral("listening on http://127.0.0.1:%1").arg(server().port())), qPrintable(out));
        // The token is a secret: it never appears in the output the application logs.
        QVERIFY(!out.contains(QString::fromLatin1(server().token())));
    }

    void accessChecks_data()
    {
        // The data rows use placeholders that accessChecks substitutes. PORT becomes the server's
        // port, TOKEN the full token, and PREFIX the token's first 8 characters.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("host");          // "" = none; "OK" = 127.0.0.1:port
        QTest::addColumn<QByteArray>("authorization"); // "OK" = the right bearer token
        QTest::addColumn<int>("status");

        // The Bearer scheme name must match without regard to case. The token itself must match
        // exactly: a prefix, an extra character, an empty value or another scheme is refused with
        // 401.
        QTest::newRow("right token") << QByteArray("GET") << QByteArray("/health") << QByteArray("OK") << QByteArray("OK") << 200;
        QTest::newRow("scheme in lower case") << QByteArray("GET") << QByteArray("/health") << QByteArray("OK") << QByteArray("bearer TOKEN") << 200;
        QTest::newRow("localhost host") << QByteArray("GET") << QByteArray("/health") << QByteArray("localhost:PORT") << QByteArray("OK") << 200;
        QTest::newRow("no token") << QByteArray("GET") << QByteArray("/health") << QByteArray("OK") << QByteArray() << 401;
        QTest::newRow("wrong token") << QByteArray("GET") << QByteArray("/health") << QByteArray("OK") << QByteArray("Bearer nope") << 401;
        QTest::newRow("token prefix only") << QByteArray("GET") << QByteArray("/health") << QByteArray("OK") << QByteArray("Bearer PREFIX") << 401;
        QTest::newRow("token with more") << QByteArray("GET") << QByteArray("/health") << QByteArray("OK") << QByteArray("Bearer TOKENx") << 401;
        QTest::newRow("basic scheme") << QByteArray("GET") << QByteArray("/health") << QByteArray("OK") << QByteArray("Basic TOKEN") << 401;
        QTest::newRow("empty bearer") << QByteArray("GET") << QByteArray("/health") << QByteArray("OK") << QByteArray("Bearer ") << 401;
        // Each /v1 endpoint is listed once without a token, so every route goes through the
        // authorization check and not just /health.
        QTest::newRow("no token on chat") << QByteArray("POST") << QByteArray("/v1/chat/completions") << QByteArray("OK") << QByteArray() << 401;
        QTest::newRow("no token on suggest") << QByteArray("POST") << QByteArray("/v1/suggest-context") << QByteArray("OK") << QByteArray() << 401;
        QTest::newRow("no token on concept") << QByteArray("POST") << QByteArray("/v1/expand-concept") << QByteArray("OK") << QByteArray() << 401;
        QTest::newRow("no token on digest") << QByteArray("POST") << QByteArray("/v1/digest-file") << QByteArray("OK") << QByteArray() << 401;
        // The Host check accepts only the loopback name or address together with the server's own
        // port. Another name, a missing port, a different port or no Host header at all gets 403
        // even when the token is right.
        QTest::newRow("foreign host") << QByteArray("GET") << QByteArray("/health") << QByteArray("example.com") << QByteArray("OK") << 403;
        QTest::newRow("rebinding host with port") << QByteArray("GET") << QByteArray("/health") << QByteArray("attacker.test:PORT") << QByteArray("OK") << 403;
        QTest::newRow("host without port") << QByteArray("GET") << QByteArray("/health") << QByteArray("127.0.0.1") << QByteArray("OK") << 403;
        QTest::newRow("host with other port") << QByteArray("GET") << QByteArray("/health") << QByteArray("127.0.0.1:1") << QByteArray("OK") << 403;
        QTest::newRow("no host") << QByteArray("GET") << QByteArray("/health") << QByteArray() << QByteArray("OK") << 403;
        QTest::newRow("foreign host on chat") << QByteArray("POST") << QByteArray("/v1/chat/completions") << QByteArray("evil.test") << QByteArray("OK") << 403;
        // With both checks passing, an unknown path gets 404. Every non-200 status here must still
        // carry a JSON error.
        QTest::newRow("unknown path") << QByteArray("GET") << QByteArray("/v1/models") << QByteArray("OK") << QByteArray("OK") << 404;
    }

    void accessChecks()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, authorization);
        QFETCH(int, status);

        const QByteArray port = QByteArray::number(server().port());
        QByteArray headers;
        // "OK" selects the correct header, an empty value sends no header, and anything else is
        // sent after placeholder substitution. For example "Bearer PREFIX" becomes "Bearer " plus
        // the first 8 token characters.
        if (host == "OK")
            headers += hostHeader();
        else if (!host.isEmpty())
            headers += "Host: " + QByteArray(host).replace("PORT", port) + "\r\n";
        if (authorization == "OK")
            headers += authHeader();
        else if (!authorization.isEmpty())
            headers += "Authorization: "
                       + QByteArray(authorization).replace("TOKEN", server().token()).replace("PREFIX", server().token().left(8))
                       + "\r\n";
        // The POST body carries every field that any of the endpoints requires. A refusal
        // therefore reflects the access checks and not a missing field.
        const QByteArray body = method == "POST" ? QByteArray(R"({"prompt":"hi","content":"x","concept":"x","filename":"x"})") : QByteArray();
        const QByteArray response = raw(method, path, headers, body);
        QCOMPARE(rawStatus(response), status);
        if (status != 200) {
            // The body starts 4 bytes past the first blank line. A non-200 answer must be a JSON
            // object whose "error" member is a string.
            const QByteArray responseBody = response.mid(response.indexOf("\r\n\r\n") + 4);
            QVERIFY2(QJsonDocument::fromJson(responseBody).object().value(QLatin1String("error")).isString(), responseBody);
        }
    }

    void withoutTokenVariableNoTokenIsNeeded()
    {
        // Setting the token variable to an empty value starts a server that asks for no
        // authorization and says so in its output.
        TestServer open({{QStringLiteral("INKWRIGHT_API_TOKEN"), QString()}});
        QVERIFY2(open.start(), qPrintable(open.output()));
        QNetworkRequest request(open.url(QStringLiteral("/health")));
        QCOMPARE(m_http.get(request).status, 200);
        QVERIFY(open.output().contains(QStringLiteral("authentication: off")));
    }

    void badInput_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");

        // Each row must be refused with 400. The rows cover malformed JSON, wrong top-level type,
        // missing or wrongly typed fields, invalid UTF-8 inside a string, and nesting 100000
        // levels deep.
        const QString chat = QStringLiteral("/v1/chat/completions");
        QTest::newRow("chat: not JSON") << chat << QByteArray("{\"prompt\": ");
        QTest::newRow("chat: empty body") << chat << QByteArray();
        QTest::newRow("chat: array") << chat << QByteArray("[1,2]");
        QTest::newRow("chat: no prompt") << chat << QByteArray(R"({"file_content":"x"})");
        QTest::newRow("chat: prompt number") << chat << QByteArray(R"({"prompt":5})");
        QTest::newRow("chat: file_content object") << chat << QByteArray(R"({"prompt":"a","file_content":{}})");
        QTest::newRow("chat: context item without content") << chat << QByteArray(R"({"prompt":"a","context_items":[{"name":"n"}]})");
        QTest::newRow("chat: context items not a list") << chat << QByteArray(R"({"prompt":"a","context_items":"n"})");
        QTest::newRow("chat: workspace item not an object") << chat << QByteArray(R"({"prompt":"a","workspace_context_items":[3]})");
        QTest::newRow("chat: history without role") << chat << QByteArray(R"({"prompt":"a","history":[{"content":"c"}]})");
        QTest::newRow("chat: temperature text") << chat << QByteArray(R"({"prompt":"a","temperature":"hot"})");
        QTest::newRow("chat: invalid UTF-8") << chat << QByteArray("{\"prompt\":\"\xff\xfe\"}");
        QTest::newRow("chat: deep nesting") << chat << (QByteArray("{\"prompt\":\"a\",\"x\":") + QByteArray(100000, '[') + QByteArray(100000, ']') + "}");
        QTest::newRow("suggest: no content") << QStringLiteral("/v1/suggest-context") << QByteArray(R"({"text":"x"})");
        QTest::newRow("suggest: content null") << QStringLiteral("/v1/suggest-context") << QByteArray(R"({"content":null})");
        QTest::newRow("concept: no concept") << QStringLiteral("/v1/expand-concept") << QByteArray("{}");
        QTest::newRow("concept: not JSON") << QStringLiteral("/v1/expand-concept") << QByteArray("concept=x");
        QTest::newRow("digest: no filename") << QStringLiteral("/v1/digest-file") << QByteArray(R"({"content":"x"})");
        QTest::newRow("digest: no content") << QStringLiteral("/v1/digest-file") << QByteArray(R"({"filename":"x"})");
    }

    void badInput()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        // After each refusal /health must still answer, so a bad body neither stops nor stalls the
        // server.
        const HttpResult r = m_http.post(server().request(path), body);
        QCOMPARE(r.status, 400);
        QVERIFY2(!r.json().value(QLatin1String("error")).toString().isEmpty(), r.body);
        // Still serving.
        QCOMPARE(m_http.get(server().request(QStringLiteral("/health"))).status, 200);
    }

    void oversizedBodyIsRefused_data()
    {
        QTest::addColumn<QString>("framing");
        QTest::newRow("declared length") << QStringLiteral("length");
        QTest::newRow("chunked") << QStringLiteral("chunked");
        QTest::newRow("small but compressed") << QStringLiteral("deflate");
    }

    void oversizedBodyIsRefused()
    {
        QFETCH(QString, framing);
        // The content string alone is 32 MiB plus 16 bytes, so the body exceeds 32 MiB under every
        // framing.
        const QByteArray body = "{\"content\":\"" + QByteArray(32 * 1024 * 1024 + 16, 'a') + "\"}";
        int status = 0;
        QByteArray answer;
        if (framing == QLatin1String("length")) {
            // The plain case sends a Content-Length, so the size is known before any of the body
            // is read. The 60-second timeout covers uploading about 32 MiB.
            const HttpResult r = m_http.post(server().request(QStringLiteral("/v1/suggest-context")), body, 60000);
            status = r.status;
            answer = r.body;
        } else {
            QByteArray head = "POST /v1/suggest-context HTTP/1.1\r\n" + hostHeader() + authHeader()
                              + "Content-Type: application/json\r\nConnection: close\r\n";
            QByteArray payload;
            if (framing == QLatin1String("chunked")) {
                head += "Transfer-Encoding: chunked\r\n";
                // Splits the body into 1 MiB chunks. Each chunk is prefixed by its size in hex, so
                // a full chunk is announced as "100000", and a zero-size chunk ends the stream. No
                // length is declared up front, so the limit has to be applied while reading.
                for (qsizetype at = 0; at < body.size(); at += 1 << 20) {
                    const QByteArray piece = body.mid(at, 1 << 20);
                    payload += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
                }
                payload += "0\r\n\r\n";
            } else {
                // qCompress prepends a 4-byte length, and dropping it leaves the zlib stream that
                // Content-Encoding: deflate carries. The long run of one letter compresses far
                // below the limit, so only the decoded size can exceed it.
                payload = qCompress(body, 1).mid(4); // a small zlib stream
                head += "Content-Encoding: deflate\r\nContent-Length: " + QByteArray::number(payload.size()) + "\r\n";
            }
            const QByteArray response = rawExchange(server().port(), head + "\r\n" + payload, 60000);
            status = rawStatus(response);
            answer = response.mid(response.indexOf("\r\n\r\n") + 4);
        }
        // All three framings must give 413 with a JSON error, and the server must keep answering
        // /health afterwards.
        QCOMPARE(status, 413);
        QVERIFY2(QJsonDocument::fromJson(answer).object().value(QLatin1String("error")).isString(), answer.left(200));
        QCOMPARE(m_http.get(server().request(QStringLiteral("/health"))).status, 200);
    }

    // Large requests take turns for memory; more of them than fit at once all get their answer, and small
    // requests do not wait behind them.
    void largeRequestsTakeTurns()
    {
        QString document;
        const QString paragraph = QStringLiteral("The keeper climbed the stairs and lit the lamp at dusk.\n\n");
        // Repeats one short paragraph until the document reaches 24 MiB of characters. Three such
        // requests are sent at once, so they must be served in turns.
        while (document.size() < 24 * 1024 * 1024)
            document += paragraph;
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("prompt"), QStringLiteral("Summarize this")},
                                                          {QStringLiteral("file_content"), document}})
                                    .toJson(QJsonDocument::Compact);
        // The document is cleared once encoded, so the test process holds only the encoded body
        // while the three uploads run.
        document.clear();
        // The last one waits for the others in silence: long on a loaded machine, so the client's
        // limits are those of the application's chat (the server gives up on a turn after 5 minutes).
        QNetworkRequest request = server().request(QStringLiteral("/v1/chat/completions"));
        request.setTransferTimeout(240000);
        QList<QNetworkReply *> replies;
        for (int i = 0; i < 3; ++i)
            replies.append(m_http.manager().post(request, body));
        // /health is asked while the three large chats are pending and must answer within 60
        // seconds. Small requests do not queue behind large ones.
        QCOMPARE(m_http.get(server().request(QStringLiteral("/health")), 60000).status, 200);
        for (QNetworkReply *reply : replies) {
            // Each reply must complete with status 200, a final done marker, and the offline
            // summary text. Every large request is served eventually, not dropped.
            const HttpResult r = Http::wait(reply, 240000);
            QCOMPARE(r.status, 200);
            const EventStream s = EventStream::parse(r.body);
            QVERIFY(s.done);
            QVERIFY(s.text().contains(QLatin1String("extractive summary")));
        }
    }

    // A header that never ends is refused, not buffered without limit.
    void endlessHeaderIsRefused()
    {
        // The 2000 filler headers of about 55 bytes each come to roughly 110 KB, and no blank line
        // ever ends the header block. The server has to refuse on size (431) instead of waiting
        // for the end.
        QByteArray request = "GET /health HTTP/1.1\r\n" + hostHeader() + authHeader();
        for (int i = 0; i < 2000; ++i)
            request += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(40, 'x') + "\r\n";
        QCOMPARE(rawStatus(rawExchange(server().port(), request)), 431);
        QCOMPARE(m_http.get(server().request(QStringLiteral("/health"))).status, 200);
    }

    void chatStreamFormat()
    {
        const QJsonObject body{{QStringLiteral("prompt"), QStringLiteral("What is this about?")},
                               {QStringLiteral("file_content"), QStringLiteral("Rivers carve valleys over time. Wind shapes dunes.")},
                               {QStringLiteral("temperature"), 0.7},
                               {QStringLiteral("top_p"), 0.9}};
        // The first exchange is sent by hand so the raw response headers can be inspected: chunked
        // transfer with an event-stream content type. The local name raw hides the member raw()
        // within this slot.
        const QByteArray raw = rawExchange(server().port(),
                                           "POST /v1/chat/completions HTTP/1.1\r\n" + hostHeader() + authHeader()
                                               + "Content-Type: application/json\r\nConnection: close\r\nContent-Length: "
                                               + QByteArray::number(QJsonDocument(body).toJson().size()) + "\r\n\r\n"
                                               + QJsonDocument(body).toJson());
        QCOMPARE(rawStatus(raw), 200);
        const QByteArray head = raw.left(raw.indexOf("\r\n\r\n")).toLower();
        QVERIFY2(head.contains("transfer-encoding: chunked"), head);
        QVERIFY2(head.contains("content-type: text/event-stream"), head);

        // The same body is then sent through the client to check the parsed stream: no stray
        // lines, exactly one done marker at the very end, and no error events.
        const HttpResult r = m_http.postJson(server(), QStringLiteral("/v1/chat/completions"), body);
        QCOMPARE(r.status, 200);
        const EventStream s = EventStream::parse(r.body);
        QVERIFY2(s.strayLines.isEmpty(), qPrintable(s.strayLines.join(u'\n')));
        QVERIFY(s.done);
        QVERIFY(!s.linesAfterDone);
        QVERIFY(r.body.endsWith("data: [DONE]\n\n"));
        QVERIFY(s.errors.isEmpty());
        // The statistics come first, then only tokens.
        QVERIFY(s.events.size() > 2);
        // The first event carries the context statistics and every later event carries a token.
        QVERIFY(s.events.first().contains(QLatin1String("context")));
        for (qsizetype i = 1; i < s.events.size(); ++i)
            QVERIFY(s.events[i].contains(QLatin1String("token")));
        // Each event is one compact line.
        for (const QByteArray &line : r.body.split('\n')) {
            if (!line.isEmpty())
                QVERIFY2(line.startsWith("data: {") || line == "data: [DONE]", line);
        }
        QVERIFY(s.text().contains(QLatin1String("built-in offline assistant")));
    }

    void contextStatistics_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<qint64>("documentChars");
        QTest::addColumn<qint64>("attached");
        QTest::addColumn<qint64>("workspace");
        QTest::addColumn<qint64>("history");

        // The columns give the expected document length in characters and the counts of attached
        // items, workspace items and history messages.
        QTest::newRow("prompt only") << QJsonObject{{QStringLiteral("prompt"), QStringLiteral("hello")}} << qint64(0) << qint64(0) << qint64(0) << qint64(0);
        // Characters, not bytes: "é" is two bytes in UTF-8, the emoji four.
        const QString document = QString(300, QChar(0x00E9)) + QStringLiteral("\U0001F600") + QString(99, u'a');
        QJsonArray attached{contextItem(QStringLiteral("A"), QStringLiteral("alpha")), contextItem(QStringLiteral("B"), QStringLiteral("beta"))};
        QJsonArray workspace{contextItem(QStringLiteral("W1"), QStringLiteral("one")), contextItem(QStringLiteral("W2"), QStringLiteral("two")),
                             contextItem(QStringLiteral("W3"), QStringLiteral("three"))};
        QJsonArray history;
        // 40 history turns alternate user and assistant, starting with user at index 0.
        for (int i = 0; i < 40; ++i)
            history.append(historyItem(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), QStringLiteral("turn %1").arg(i)));
        QTest::newRow("everything") << QJsonObject{{QStringLiteral("prompt"), QStringLiteral("hello")},
                                                   {QStringLiteral("file_content"), document},
                                                   {QStringLiteral("context_items"), attached},
                                                   {QStringLiteral("workspace_context_items"), workspace},
                                                   {QStringLiteral("history"), history},
                                                   {QStringLiteral("temperature"), 0.7},
                                                   {QStringLiteral("top_p"), 0.9}}
                                    << qint64(400) << qint64(2) << qint64(3) << qint64(40);
        // An empty document counts as 0 characters, the same as leaving the field out.
        QTest::newRow("empty document") << QJsonObject{{QStringLiteral("prompt"), QStringLiteral("hello")}, {QStringLiteral("file_content"), QString()}}
                                        << qint64(0) << qint64(0) << qint64(0) << qint64(0);
    }

    void contextStatistics()
    {
        QFETCH(QJsonObject, body);
        QFETCH(qint64, documentChars);
        QFETCH(qint64, attached);
        QFETCH(qint64, workspace);
        QFETCH(qint64, history);

        const HttpResult r = m_http.postJson(server(), QStringLiteral("/v1/chat/completions"), body);
        QCOMPARE(r.status, 200);
        const EventStream s = EventStream::parse(r.body);
        // Exactly one context event is expected, and it must have exactly the six listed members,
        // each a JSON number with no fractional part.
        QCOMPARE(s.contexts.size(), 1);
        const QJsonObject c = s.contexts.first();
        const QStringList fields{QStringLiteral("context_window_tokens"), QStringLiteral("estimated_input_tokens"),
                                 QStringLiteral("active_document_chars"), QStringLiteral("attached_context_count"),
                                 QStringLiteral("workspace_context_count"), QStringLiteral("history_message_count")};
        QCOMPARE(c.size(), fields.size());
        for (const QString &f : fields) {
            QVERIFY2(c.value(f).isDouble(), qPrintable(f));
            QCOMPARE(c.value(f).toDouble(), std::floor(c.value(f).toDouble()));
        }
        // 8192 is the context window when no setting overrides it; the next slot checks the
        // override.
        QCOMPARE(c.value(QLatin1String("context_window_tokens")).toInteger(), 8192);
        QCOMPARE(c.value(QLatin1String("active_document_chars")).toInteger(), documentChars);
        QCOMPARE(c.value(QLatin1String("attached_context_count")).toInteger(), attached);
        QCOMPARE(c.value(QLatin1String("workspace_context_count")).toInteger(), workspace);
        QCOMPARE(c.value(QLatin1String("history_message_count")).toInteger(), history);
        // The estimate covers at least the material itself at four characters a token.
        const qint64 material = QJsonDocument(body).toJson().size();
        QVERIFY(c.value(QLatin1String("estimated_input_tokens")).toInteger() > 0);
        QVERIFY2(c.value(QLatin1String("estimated_input_tokens")).toInteger() >= (documentChars + 5) / 4,
                 qPrintable(QString::number(material)));
    }

    void contextWindowComesFromEnvironment()
    {
        // Both settings come through the environment. The window must appear in the statistics
        // event and the model id in the server's output.
        TestServer small({{QStringLiteral("INKWRIGHT_CONTEXT_TOKENS"), QStringLiteral("4096")},
                          {QStringLiteral("INKWRIGHT_MODEL_ID"), QStringLiteral("test-model-1")}});
        QVERIFY2(small.start(), qPrintable(small.output()));
        const HttpResult r = m_http.postJson(small, QStringLiteral("/v1/chat/completions"), {{QStringLiteral("prompt"), QStringLiteral("hi")}});
        const EventStream s = EventStream::parse(r.body);
        QCOMPARE(s.contexts.value(0).value(QLatin1String("context_window_tokens")).toInteger(), 4096);
        QVERIFY(small.output().contains(QLatin1String("test-model-1")));
    }

    void answersAreDeterministic()
    {
        const QJsonObject body{{QStringLiteral("prompt"), QStringLiteral("Summarize")},
                               {QStringLiteral("file_content"), QStringLiteral("One fact is here. Another fact is there. A third fact closes it.")}};
        // Two identical requests must produce byte-identical streams, events and statistics
        // included.
        const QByteArray first = m_http.postJson(server(), QStringLiteral("/v1/chat/completions"), body).body;
        const QByteArray second = m_http.postJson(server(), QStringLiteral("/v1/chat/completions"), body).body;
        QVERIFY(!first.isEmpty());
        QCOMPARE(first, second);
    }

    void slowClientsDoNotBlockOthers()
    {
        // One worker thread configured; clients that never finish their request must not hold up others.
        TestServer busy({{QStringLiteral("INKWRIGHT_THREADS"), QStringLiteral("1")},
                         {QStringLiteral("INKWRIGHT_TOKEN_DELAY_MS"), QStringLiteral("500")}});
        QVERIFY2(busy.start(), qPrintable(busy.output()));

        QList<QTcpSocket *> stalled;
        // Six sockets each send only part of a request line and Host header and then stop, leaving
        // the server waiting for the rest.
        for (int i = 0; i < 6; ++i) {
            auto *socket = new QTcpSocket(this);
            socket->connectToHost(QHostAddress::LocalHost, busy.port());
            QVERIFY(socket->waitForConnected(5000));
            socket->write("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:");
            socket->flush();
            stalled.append(socket);
        }
        // A slow stream is running too.
        QNetworkReply *stream = m_http.manager().post(
            busy.request(QStringLiteral("/v1/chat/completions")),
            QJsonDocument(QJsonObject{{QStringLiteral("prompt"), QStringLiteral("hi")},
                                      {QStringLiteral("file_content"), QStringLiteral("A slow answer is streaming now.")}})
                .toJson());
        QSignalSpy streaming(stream, &QNetworkReply::readyRead);
        // Waiting for the first data shows the stream has begun before /health is asked.
        QVERIFY(streaming.wait(30000));

        // Answered while the stalled clients are still connected and the stream still runs: a worker
        // held by either would leave "/health" waiting until the header deadline closes them.
        const HttpResult health = m_http.get(busy.request(QStringLiteral("/health")), 60000);
        QCOMPARE(health.status, 200);
        // The stream must still be running and every stalled socket still connected. This shows
        // /health was answered while both were held, not after the server dropped them.
        QVERIFY(!stream->isFinished());
        for (QTcpSocket *socket : stalled)
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        stream->abort();
        delete stream;
        qDeleteAll(stalled);
    }

    // Clients that send their header a byte a second, without a token, take no worker away from the app:
    // "/health" keeps answering at once, and the server closes them after its header deadline.
    void slowHeadersCannotShutOutTheApp()
    {
        // 1000 slow connections, each opened here and accepted by the server.
        constexpr int slowCount = 1000;
        // The server inherits this limit; it needs a descriptor per connection too.
        rlimit files{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
        // The soft limit is raised to at least 3 × 1000 descriptors before the server starts, so
        // the child inherits it. The slot is skipped when the hard limit cannot allow that.
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < rlim_t(3 * slowCount))
            QSKIP("the descriptor limit is too low for this test");
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 3 * slowCount);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &files) == 0);

        TestServer slowed;
        QVERIFY2(slowed.start(), qPrintable(slowed.output()));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(slowed.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The lambda is fixed to this slot's server and hides the static helper of the same name
        // within this slot.
        auto connectLoopback = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };

        std::vector<int> slow;
        // The guard closes every slow descriptor however the slot ends, including early returns
        // from a failed QVERIFY.
        auto closeAll = qScopeGuard([&] {
            for (int fd : slow)
                ::close(fd);
        });
        for (int i = 0; i < slowCount; ++i) {
            const int fd = connectLoopback();
            QVERIFY(fd >= 0);
            slow.push_back(fd);
        }
        const QByteArray header = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(slowed.port()) + "\r\n";
        int sent = 0;
        // Each call sends the next single byte of the header to every slow connection and moves
        // the offset on by one. The header never gets its closing blank line, so each connection
        // always holds a half-finished header.
        auto trickle = [&] {
            for (int fd : slow)
                ::send(fd, header.constData() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ++sent;
        };
        trickle();

        const QByteArray probe = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(slowed.port())
                                 + "\r\nAuthorization: " + slowed.authorization() + "\r\nConnection: close\r\n\r\n";
        // A slow connection that the server has answered (408) or closed is readable.
        auto allSlowStillOpen = [&] {
            std::vector<pollfd> fds;
            for (int fd : slow)
                fds.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
            return ::poll(fds.data(), fds.size(), 0) == 0;
        };
        int answered = 0;
        int failures = 0;
        int answeredLate = 0;
        // Each probe opens its own connection, sends a complete authorized /health request and
        // reads until the server closes, with a 60-second receive timeout. It is counted as a
        // failure if not 200, as answered if all slow connections were still open, and as late
        // otherwise.
        auto measure = [&] {
            const int fd = connectLoopback();
            QByteArray answer;
            if (fd >= 0 && ::send(fd, probe.constData(), size_t(probe.size()), MSG_NOSIGNAL) == probe.size()) {
                timeval timeout{60, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                char buffer[512];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    answer.append(buffer, n);
            }
            if (fd >= 0)
                ::close(fd);
            if (rawStatus(answer) != 200)
                ++failures;
            else if (allSlowStillOpen())
                ++answered;
            else
                ++answeredLate; // only once the deadline had freed what the slow ones held
        };

        QTimer byteTimer;
        byteTimer.setInterval(1000);
        // One byte per second keeps each slow connection looking alive to any per-read timeout.
        // Probes every 20 ms check that /health answers meanwhile.
        connect(&byteTimer, &QTimer::timeout, this, trickle);
        QTimer probeTimer;
        probeTimer.setInterval(20);
        connect(&probeTimer, &QTimer::timeout, this, measure);
        byteTimer.start();
        probeTimer.start();
        // Latencies are measured by bench/server; here each probe must be answered while all the slow
        // connections are still held open.
        QTRY_VERIFY_WITH_TIMEOUT(answered + answeredLate + failures >= 25, 120000);
        probeTimer.stop();
        QCOMPARE(failures, 0);
        QCOMPARE(answeredLate, 0);

        // Past the deadline every slow connection is closed, those halfway through a header told why.
        QSet<int> closed;
        int timedOut = 0;
        // Reads each still-open slow connection without blocking. A 408 answer counts as timed
        // out, and end-of-stream or a hard error marks it closed. Each connection is read until
        // closed, so its answer is counted once.
        auto collectClosed = [&] {
            for (int fd : slow) {
                if (closed.contains(fd))
                    continue;
                char buffer[512];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0 && QByteArray(buffer, int(n)).startsWith("HTTP/1.1 408"))
                    ++timedOut;
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    closed.insert(fd);
            }
            return closed.size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(collectClosed(), qsizetype(slowCount), 60000);
        byteTimer.stop();
        // Every one of the 1000 must have received 408 before closing, not merely been dropped.
        QCOMPARE(timedOut, slowCount);
    }

    // Bodies that trickle in are cut off by a deadline that grows with what arrived, and while they hold
    // every worker, "/health" still answers.
    void slowBodiesAreCutOffAndHealthAnswers()
    {
        // Each connection sends a full header declaring 1000 body bytes and only the opening of
        // the JSON.
        constexpr int slowCount = 300; // more than the server's workers
        TestServer slowed;
        QVERIFY2(slowed.start(), qPrintable(slowed.output()));
        std::vector<int> slow;
        auto closeAll = qScopeGuard([&] {
            for (int fd : slow)
                ::close(fd);
        });
        const QByteArray header = "POST /v1/suggest-context HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(slowed.port())
                                  + "\r\nAuthorization: " + slowed.authorization()
                                  + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"content\":\"";
        for (int i = 0; i < slowCount; ++i) {
            const int fd = connectLoopback(slowed.port());
            QVERIFY(fd >= 0);
            slow.push_back(fd);
            QCOMPARE(::send(fd, header.constData(), size_t(header.size()), MSG_NOSIGNAL), ssize_t(header.size()));
        }
        // One byte a second: each read gets a byte well within the per-read timeout.
        QSet<int> closed;
        // Each second, any connection that has become readable or failed is marked closed. Every
        // other one gets one more byte. At one byte a second the 1000-byte body would take far
        // longer than the 60 seconds allowed, so only a deadline can close them in time.
        auto poll = [&] {
            for (int fd : slow) {
                if (closed.contains(fd))
                    continue;
                char buffer[512];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    closed.insert(fd); // an answer (the refusal) or the end
                else
                    ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        };
        QTimer byteTimer;
        byteTimer.setInterval(1000);
        connect(&byteTimer, &QTimer::timeout, this, poll);
        byteTimer.start();

        Http http;
        // /health must answer within 5 seconds while the slow bodies hold the workers.
        const HttpResult health = http.get(slowed.request(QStringLiteral("/health")), 5000);
        QCOMPARE(health.status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), qsizetype(slowCount), 60000);
        byteTimer.stop();
        // The workers are free again.
        QCOMPARE(postChat(http, slowed, {{QStringLiteral("prompt"), QStringLiteral("Summarize this")},
                                         {QStringLiteral("file_content"), QStringLiteral("The harbor is calm tonight.")}})
                     .done,
                 true);
    }

    // Readiness checks need no worker: with the only worker held by a body that trickles in, a burst of
    // them on kept-alive connections is answered, and the server starts no thread for it.
    void healthChecksNeedNoWorker()
    {
        // A single worker, held by one trickling upload, shows whether /health needs a worker at
        // all.
        TestServer held({{QStringLiteral("INKWRIGHT_THREADS"), QStringLiteral("1")}});
        QVERIFY2(held.start(), qPrintable(held.output()));
        const qint64 pid = held.process()->processId();
        const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(held.port()) + "\r\nAuthorization: "
                                + held.authorization() + "\r\n";
        const int slow = connectLoopback(held.port());
        QVERIFY(slow >= 0);
        auto closeSlow = qScopeGuard([&] { ::close(slow); });
        const QByteArray header = "POST /v1/suggest-context HTTP/1.1\r\n" + host
                                  + "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"content\":\"";
        // Only the header and the start of the body are sent, against a declared 1000 bytes, so
        // the one worker stays in a read.
        QCOMPARE(::send(slow, header.constData(), size_t(header.size()), MSG_NOSIGNAL), ssize_t(header.size()));
        // The worker waits for the rest of the body.
        QTRY_VERIFY_WITH_TIMEOUT(threadsInPoll(pid) == 1, 20000);
        auto threadCount = [pid] {
            return QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        };
        // The thread count before the burst is the baseline; the peak seen during the burst must
        // equal it.
        const qsizetype before = threadCount();

        constexpr int clients = 20;
        constexpr int checksEach = 10;
        const QByteArray check = "GET /health HTTP/1.1\r\n" + host + "\r\n";
        std::atomic<int> answered{0};
        std::atomic<int> running{clients};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            // Each client thread keeps one connection alive and sends ten checks in turn, reading
            // each full answer before the next. With the 30-second receive timeout, a stuck server
            // ends the loop instead of hanging.
            threads.emplace_back([&] {
                const int fd = connectLoopback(held.port());
                timeval timeout{30, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                QByteArray pending;
                // The length of the first answer in pending once it is all there, else -1.
                auto answerLength = [&pending] {
                    const qsizetype end = pending.indexOf("\r\n\r\n");
                    const qsizetype at = pending.indexOf("Content-Length: ");
                    if (end < 0 || at < 0 || at > end)
                        return qsizetype(-1);
                    const qsizetype length = end + 4 + pending.mid(at + 16, end - at - 16).split('\r').value(0).toInt();
                    return pending.size() >= length ? length : qsizetype(-1);
                };
                for (int i = 0; fd >= 0 && i < checksEach; ++i) {
                    if (::send(fd, check.constData(), size_t(check.size()), MSG_NOSIGNAL) != check.size())
                        break;
                    qsizetype length;
                    while ((length = answerLength()) < 0) {
                        char buffer[1024];
                        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                        if (n <= 0)
                            break;
                        pending.append(buffer, int(n));
                    }
                    if (length < 0 || rawStatus(pending) != 200)
                        break;
                    // The consumed answer is removed so the next check's response starts at offset
                    // 0. Any bytes that arrived early are kept.
                    pending.remove(0, length);
                    ++answered;
                }
                if (fd >= 0)
                    ::close(fd);
                --running;
            });
        }
        qsizetype most = before;
        // The thread count is sampled every millisecond until all client threads finish, catching
        // any short-lived thread started for a check.
        while (running > 0) {
            most = std::max(most, threadCount());
            QTest::qWait(1);
        }
        for (std::thread &t : threads)
            t.join();
        // All 20 × 10 = 200 checks must get 200 with no extra thread.
        QCOMPARE(answered.load(), clients * checksEach);
        QCOMPARE(most, before);
        // The body is still awaited: its worker was held throughout.
        char byte;
        // -1 (nothing to read yet) means the held upload was neither answered nor closed; 0 would
        // mean the server had closed it.
        QCOMPARE(::recv(slow, &byte, 1, MSG_DONTWAIT), ssize_t(-1));
    }

    // Requests sent along with others on one connection are answered in order, readiness checks among them.
    void requestsSentTogetherAnswerInOrder()
    {
        const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server().port()) + "\r\nAuthorization: "
                                + server().authorization() + "\r\n";
        const QByteArray body = R"({"content":"The lighthouse keeper logs every ship."})";
        const QByteArray health = "GET /health HTTP/1.1\r\n" + host + "\r\n";
        // One write carries five requests back to back: /health, a suggest-context POST, /health
        // twice, and an unknown path marked Connection: close so the server ends the exchange.
        const QByteArray requests = health + "POST /v1/suggest-context HTTP/1.1\r\n" + host
                                    + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                                    + "\r\n\r\n" + body + health + health + "GET /nowhere HTTP/1.1\r\n" + host
                                    + "Connection: close\r\n\r\n";
        const QByteArray answers = rawExchange(server().port(), requests);
        QList<int> statuses;
        // Each "HTTP/1.1 " prefix is 9 bytes long and is followed by the status code, so the codes
        // are read in the order they arrived.
        for (qsizetype at = 0; (at = answers.indexOf("HTTP/1.1 ", at)) >= 0; at += 9)
            statuses.append(answers.mid(at + 9, 3).toInt());
        QCOMPARE(statuses, QList<int>({200, 200, 200, 200, 404}));
        // The suggestions body must appear before the last /health body, showing the answers
        // follow the order of the requests.
        QVERIFY(answers.indexOf("\"suggestions\"") < answers.lastIndexOf("\"status\":\"ok\""));
    }

    // Out of descriptors, the server leaves new clients waiting and serves them once some have gone.
    void acceptsAgainOnceDescriptorsAreFree()
    {
        TestServer limited;
        QVERIFY2(limited.start(), qPrintable(limited.output()));
        const qint64 pid = limited.process()->processId();
        // Counts the descriptors the server already has open. Allowing only 4 more means the 12
        // idle connections exhaust the limit.
        const auto open = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size();
        rlimit few{rlim_t(open + 4), rlim_t(open + 4)};
        // prlimit lowers both the soft and hard limits of the running server. Where that is not
        // permitted, the slot is skipped.
        if (::prlimit(pid_t(pid), RLIMIT_NOFILE, &few, nullptr) != 0)
            QSKIP("the server's descriptor limit cannot be lowered here");
        std::vector<int> idle;
        auto closeIdle = qScopeGuard([&] {
            for (int fd : idle)
                ::close(fd);
        });
        for (int i = 0; i < 12; ++i) {
            const int fd = connectLoopback(limited.port());
            QVERIFY(fd >= 0);
            idle.push_back(fd);
        }
        // A check that has to wait for a descriptor, sent before the idle clients leave.
        const int waiting = connectLoopback(limited.port());
        QVERIFY(waiting >= 0);
        auto closeWaiting = qScopeGuard([&] { ::close(waiting); });
        const QByteArray check = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(limited.port())
                                 + "\r\nAuthorization: " + limited.authorization() + "\r\nConnection: close\r\n\r\n";
        QCOMPARE(::send(waiting, check.constData(), size_t(check.size()), MSG_NOSIGNAL), ssize_t(check.size()));
        for (int fd : idle)
            ::close(fd);
        idle.clear();
        timeval timeout{30, 0};
        ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        QByteArray answer;
        char buffer[512];
        ssize_t n;
        // Reads until the server closes or the 30-second timeout passes. A 200 shows the queued
        // client was served once descriptors were freed, and a fresh exchange after that must work
        // too.
        while ((n = ::recv(waiting, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, int(n));
        QCOMPARE(rawStatus(answer), 200);
        QCOMPARE(rawStatus(rawExchange(limited.port(), check)), 200);
    }

    // Long strings are read apart from the rest of the body, to spare memory; every escape and character
    // comes through as the JSON parser reads it, and what it refuses is refused the same way.
    void longStringsKeepEveryCharacter()
    {
        // One line mixes a misspelling, an accented letter, quotes, a backslash, a slash, an emoji
        // and a newline. It is repeated 2000 times so the string is long.
        QString line = QStringLiteral("Teh caf\u00e9 says \"hi\" \\ path/to \U0001F600 end.\n");
        QString selection = line.repeated(2000);
        QString mended = selection;
        mended.replace(QLatin1String("Teh"), QLatin1String("The"));
        QByteArray escaped;
        for (const char32_t c : selection.toUcs4()) {
            if (c == u'"')
                escaped += "\\\"";
            else if (c == u'\\')
                escaped += "\\\\";
            else if (c == u'\n')
                escaped += "\\n";
            else if (c == u'/')
                escaped += "\\/";
            else if (c == 0xE9)
                escaped += "\\u00E9";
            else if (c == 0x1F600)
                escaped += "\\ud83d\\ude00";
            else
                escaped += char(c);
        }
        // The escaped text must exceed 64 KiB, so the string takes the long-string path.
        QVERIFY(escaped.size() > 64 * 1024);
        const QByteArray instruction = "Rephrase this exact text selection from the active document. Return ONLY the new "
                                       "rephrased version of the text, with absolutely no preamble, no explanations, no chat "
                                       "commentary, and no SEARCH/REPLACE headers. Just output the clean rephrased text "
                                       "directly:\\n\\n";
        const QByteArray body = "{\"prompt\": \"" + instruction + escaped + "\", \"file_content\":\"" + escaped
                                + "\", \"context_items\": [], \"temperature\": 0.3}";
        const HttpResult r = m_http.post(server().request(QStringLiteral("/v1/chat/completions")), body);
        QCOMPARE(r.status, 200);
        const EventStream s = EventStream::parse(r.body);
        QVERIFY(s.done);
        // The streamed text must equal the selection with each "Teh" corrected, so every other
        // character survived decoding unchanged. The character count must equal the selection's
        // code point count, not its UTF-16 length.
        QCOMPARE(s.text(), mended);
        QCOMPARE(s.contexts.first().value(QLatin1String("active_document_chars")).toInteger(),
                 qint64(selection.toUcs4().size()));

        // Refused as a short string would be.
        const QByteArray filler(70 * 1024, 'a');
        for (const QByteArray &bad : {QByteArray("\\ud83d x"), QByteArray("\\q"), QByteArray("\x01"), QByteArray("\xff"),
                                      QByteArray("\xc0\xaf"), QByteArray("\\u12zz")}) {
            const QByteArray badBody = "{\"prompt\":\"" + filler + bad + filler + "\"}";
            QVERIFY2(m_http.post(server().request(QStringLiteral("/v1/chat/completions")), badBody).status == 400, bad.toHex().constData());
        }
        // A long key stays a key.
        const QByteArray longKey = "{\"" + filler + "\":\"x\",\"prompt\":\"Summarize this\"}";
        QCOMPARE(m_http.post(server().request(QStringLiteral("/v1/chat/completions")), longKey).status, 200);
    }

    // The text analyses of a long, varied document cost a few times its size, not many times (words and
    // phrases each held as objects of their own cost 14 to 140 times).
    void longTextsCostAFewTimesTheirSize_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("textKey");
        QTest::addColumn<QString>("prompt");
        QTest::newRow("context suggestions") << QStringLiteral("/v1/suggest-context") << QStringLiteral("content") << QString();
        QTest::newRow("digest") << QStringLiteral("/v1/digest-file") << QStringLiteral("content") << QString();
        QTest::newRow("summary") << QStringLiteral("/v1/chat/completions") << QStringLiteral("file_content")
                                 << QStringLiteral("Summarize this document");
    }

    void longTextsCostAFewTimesTheirSize()
    {
        QFETCH(QString, path);
        QFETCH(QString, textKey);
        QFETCH(QString, prompt);
        TestServer own;
        QVERIFY2(own.start(), qPrintable(own.output()));
        const qint64 pid = own.process()->processId();
        // Builds a compact body with the text under the row's key. It adds a filename for digests
        // and a prompt for the summary row, so each endpoint's required fields are present.
        auto request = [&](const QString &text) {
            QJsonObject body{{textKey, text}};
            if (path.endsWith(QLatin1String("digest-file")))
                body.insert(QStringLiteral("filename"), QStringLiteral("notes.md"));
            if (!prompt.isEmpty())
                body.insert(QStringLiteral("prompt"), prompt);
            return QJsonDocument(body).toJson(QJsonDocument::Compact);
        };
        // Idle as after a small request of the same kind.
        Http http;
        // A short request first brings the server to the idle state the comparison starts from.
        QCOMPARE(http.post(own.request(path), request(QStringLiteral("A short note about the kalomer."))).status, 200);
        const QByteArray body = request(variedProse(2 * 1024 * 1024));
        // The peak depends on how the server's threads were scheduled (a busy machine runs more pieces
        // at once): the least of three requests tells the structural cost.
        double times = std::numeric_limits<double>::max();
        // At most three attempts, stopping early once one is within bound. The smallest ratio is
        // kept.
        for (int attempt = 0; attempt < 3 && times > 10.0; ++attempt) {
            const qint64 idleKb = statusKb(pid, "VmRSS");
            QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
            QVERIFY(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
            clear.close();
            const HttpResult r = http.post(own.request(path), body, 120000);
            QCOMPARE(r.status, 200);
            QVERIFY(r.body.size() > 20);
            // The ratio is the peak in kB (VmHWM) minus the idle RSS read before the request,
            // times 1024, over the body bytes. A 6 MB peak over idle for a 2.1 MB body gives about
            // 2.9.
            times = std::min(times, double(statusKb(pid, "VmHWM") - idleKb) * 1024.0 / double(body.size()));
        }
        qInfo("peak above idle: %.2fx the body", times);
        // Measured 2.5-3x (bench/server), though the allocator's state makes one run differ from the next.
        QVERIFY2(times <= 10.0, qPrintable(QString::number(times)));
    }

    // Small bodies count in the memory budget too: while stalled uploads of just under 1 MiB fill it,
    // another request waits until the deadline has cut them off.
    void smallBodiesCountInTheBudget()
    {
        // Each upload declares 1048575 bytes and sends none of them, so each holds its declared
        // share of the budget.
        constexpr int stalledCount = 64; // 64 x (1 MiB - 1) fill the 64 MiB budget
        TestServer stalled;
        QVERIFY2(stalled.start(), qPrintable(stalled.output()));
        std::vector<int> uploads;
        auto closeAll = qScopeGuard([&] {
            for (int fd : uploads)
                ::close(fd);
        });
        // Concepts are looked up, not analysed: their bodies are all they are charged for.
        const QByteArray header = "POST /v1/expand-concept HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(stalled.port())
                                  + "\r\nAuthorization: " + stalled.authorization()
                                  + "\r\nContent-Type: application/json\r\nContent-Length: 1048575\r\n\r\n";
        for (int i = 0; i < stalledCount; ++i) {
            const int fd = connectLoopback(stalled.port());
            QVERIFY(fd >= 0);
            uploads.push_back(fd);
            QCOMPARE(::send(fd, header.constData(), size_t(header.size()), MSG_NOSIGNAL), ssize_t(header.size()));
        }
        // Each upload has its share of the budget and waits in poll() for its body.
        QTRY_VERIFY_WITH_TIMEOUT(threadsInPoll(stalled.process()->processId()) >= stalledCount, 20000);

        Http http;
        // The expansion request needs budget too. The 60-second timeout lets it wait until the
        // deadline starts refusing stalled uploads.
        const HttpResult expansion = http.postJson(stalled, QStringLiteral("/v1/expand-concept"),
                                                 {{QStringLiteral("concept"), QStringLiteral("lighthouse keeper ").repeated(10)}},
                                                 60000);
        QCOMPARE(expansion.status, 200);
        // It was answered only once the stalled uploads began to be cut off, and all of them are.
        QSet<int> refused;
        // Counts uploads that have received a 400 answer. Those already counted are skipped, so
        // each is read once.
        auto collectRefused = [&] {
            for (int fd : uploads) {
                char buffer[512];
                const ssize_t n = refused.contains(fd) ? 0 : ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0 && QByteArray(buffer, int(n)).startsWith("HTTP/1.1 400"))
                    refused.insert(fd);
            }
            return refused.size();
        };
        // At least one refusal must already be there when the expansion is answered, and then
        // every upload must be refused within 30 seconds.
        QVERIFY(collectRefused() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(collectRefused(), qsizetype(stalledCount), 30000);
    }

    void sigtermDuringStreamStopsQuickly()
    {
        // One token per second keeps the stream running long enough for the terminate request to
        // arrive mid-answer.
        TestServer slow({{QStringLiteral("INKWRIGHT_TOKEN_DELAY_MS"), QStringLiteral("1000")}});
        QVERIFY2(slow.start(), qPrintable(slow.output()));
        QNetworkReply *reply = m_http.manager().post(
            slow.request(QStringLiteral("/v1/chat/completions")),
            QJsonDocument(QJsonObject{{QStringLiteral("prompt"), QStringLiteral("hi")},
                                      {QStringLiteral("file_content"), QStringLiteral("Words keep coming, one every second.")}})
                .toJson());
        std::unique_ptr<QNetworkReply> owner(reply);
        QByteArray received;
        connect(reply, &QNetworkReply::readyRead, this, [&] { received += reply->readAll(); });
        QTRY_VERIFY_WITH_TIMEOUT(received.contains("\"token\""), 60000);

        // The answer still has many tokens to go: a server that let it finish would send "[DONE]".
        slow.process()->terminate();
        QTRY_VERIFY_WITH_TIMEOUT(slow.process()->state() == QProcess::NotRunning, 60000);
        QCOMPARE(slow.process()->exitStatus(), QProcess::NormalExit);
        QCOMPARE(slow.process()->exitCode(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 60000);
        received += reply->readAll();
        const EventStream s = EventStream::parse(received);
        // Cut short: no "[DONE]", so no reader takes the partial answer for a complete one.
        QVERIFY2(!s.done, received);
        QVERIFY(slow.output().contains(QLatin1String("stopping")));
    }

    void takenPortIsAClearFailure()
    {
        QTcpServer occupant;
        // Port 0 lets the system pick a free port; the occupant then holds it for the server to
        // collide with.
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("INKWRIGHT_SERVER_PORT"), QString::number(occupant.serverPort()));
        process.setProcessEnvironment(env);
        // The binary is run directly, not through TestServer, so its exit can be observed. It must
        // stop within 10 seconds with a non-zero code and a message naming the busy port.
        process.start(TestServer::binaryPath(), {});
        QVERIFY(process.waitForFinished(10000));
        QVERIFY(process.exitCode() != 0);
        const QString out = QString::fromUtf8(process.readAll());
        QVERIFY2(out.contains(QLatin1String("already in use")), qPrintable(out));
    }

    void unusableSettingsAreReported()
    {
        // A non-numeric thread count and a negative context size must not prevent startup, but
        // each variable must be named in the output.
        TestServer odd({{QStringLiteral("INKWRIGHT_THREADS"), QStringLiteral("many")},
                        {QStringLiteral("INKWRIGHT_CONTEXT_TOKENS"), QStringLiteral("-5")}});
        QVERIFY2(odd.start(), qPrintable(odd.output()));
        const QString out = odd.output();
        QVERIFY2(out.contains(QLatin1String("INKWRIGHT_THREADS")), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("INKWRIGHT_CONTEXT_TOKENS")), qPrintable(out));
    }
};

QTEST_MAIN(ServerProtocolTest)
#include "tst_ServerProtocol.moc"
