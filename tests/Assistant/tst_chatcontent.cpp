// Message text: visible text, the four displays, rendered Markdown, links and images.
#include "Assistant/AnswerDocument.h"
#include "Assistant/AssistantLinks.h"
#include "Assistant/ChatContent.h"
#include "Assistant/ChatMarkdown.h"
#include "Assistant/RemoteImageLoader.h"
#include "Foundation/NotificationCenter.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBlock>
#include <QTextList>

using MessageDisplay = ChatContent::Display;
// Registers the enum with the meta-type system, so QTest::addColumn and QFETCH can carry it in
// data rows.
Q_DECLARE_METATYPE(MessageDisplay)

namespace {
// One complete proposal block; the data rows wrap it in other text to see what stays visible.
const QString block = QStringLiteral("<<<<<<< SEARCH\nold\n=======\nnew\n>>>>>>> REPLACE");

// Answers every connection with the given HTTP response and counts the requests.
class OneShotHttp : public QObject {
public:
    // The server listens before any URL is handed out. requests counts accepted connections, not
    // parsed requests. Each readyRead throws away what arrived, writes the whole canned response
    // and closes gracefully.
    explicit OneShotHttp(QByteArray response)
        : m_response(std::move(response))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++requests;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    socket->write(m_response);
                    socket->flush();
                    socket->disconnectFromHost();
                });
            }
        });
    }
    // The path must begin with "/" because it is appended right after the port.
    QUrl url(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path)); }
    int requests = 0;

private:
    QTcpServer m_server;
    QByteArray m_response;
};

// Encodes a solid red image of the given size as PNG bytes in memory, for the image servers.
QByteArray pngOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Content-Length is the real body size, so the client reads exactly the body; "Connection: close"
// matches the server closing after the reply.
QByteArray httpResponse(const QByteArray &body, const QByteArray &type = "image/png")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}
} // namespace

class TestChatContent : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Test mode points QStandardPaths at separate test locations, so anything stored there by
        // the code under test stays apart from the user's own data.
        QStandardPaths::setTestModeEnabled(true);
    }

    // Only outer whitespace is trimmed: in "text around" the block goes but the blank lines on
    // both sides stay, leaving four newlines between the words. A block is removed even inside a
    // code fence. An unfinished block stays, wrapped in a "~~~text" fence, or in a fence one tilde
    // longer when its own text holds "~~~". In "two blocks" what remains is "\nmid\n", which trims
    // to "mid".
    void visibleText_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("visible");
        QTest::newRow("plain") << "Hello" << "Hello";
        QTest::newRow("trimmed") << "\n\n  Hello world \n" << "Hello world";
        QTest::newRow("only a block") << "\n\n" + block + "\n\n" << "";
        QTest::newRow("text around") << "Before\n\n" + block + "\n\nAfter" << "Before\n\n\n\nAfter";
        QTest::newRow("inside a fence") << "```\n" + block + "\n```" << "```\n\n```";
        QTest::newRow("CR LF block") << "A\r\n<<<<<<< SEARCH\r\nold\r\n=======\r\nnew\r\n>>>>>>> REPLACE\r\nB" << "A\r\n\r\nB";
        QTest::newRow("unfinished block stays, fenced") << "<<<<<<< SEARCH\nold\n=======\nne"
                                                        << "~~~text\n<<<<<<< SEARCH\nold\n=======\nne\n~~~";
        QTest::newRow("unfinished block after text") << "Fix:\n\n<<<<<<< SEARCH\n~~~\nold"
                                                     << "Fix:\n\n~~~~text\n<<<<<<< SEARCH\n~~~\nold\n~~~~";
        QTest::newRow("two blocks") << block + "\nmid\n" + block << "mid";
        QTest::newRow("blank lines inside kept") << "one\n\ntwo" << "one\n\ntwo";
    }
    void visibleText()
    {
        QFETCH(QString, content);
        QFETCH(QString, visible);
        QCOMPARE(ChatContent::visibleText(content), visible);
    }

    // User messages always show as plain text, whatever they hold. An empty assistant message
    // shows as writing while it streams and as no answer once it has ended. One whose visible text
    // is empty shows nothing, and any role other than user reads as Markdown.
    void display_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<MessageDisplay>("display");
        QTest::newRow("user, verbatim") << "user" << "**bold** " + block << false << MessageDisplay::plainText;
        QTest::newRow("user, empty") << "user" << "" << false << MessageDisplay::plainText;
        QTest::newRow("waiting for the first token") << "assistant" << "" << true << MessageDisplay::writing;
        QTest::newRow("ended empty") << "assistant" << "" << false << MessageDisplay::noAnswer;
        QTest::newRow("only a block") << "assistant" << "\n" + block + "\n" << false << MessageDisplay::nothing;
        QTest::newRow("text") << "assistant" << "Hi" << true << MessageDisplay::markdown;
        QTest::newRow("other role reads as an answer") << "system" << "Hi" << false << MessageDisplay::markdown;
    }
    void display()
    {
        QFETCH(QString, role);
        QFETCH(QString, content);
        QFETCH(bool, streaming);
        QFETCH(MessageDisplay, display);
        QCOMPARE(ChatContent::display(role, content, streaming), display);
    }

    void markdownUsesTheExtensionsAndNoRawHtml()
    {
        // The input mixes task items, strikethrough, a bare www address, a table and raw HTML. The
        // checks expect the extensions to be rendered, the address linked with http added, and
        // neither the script element nor the raw bold tag passed through.
        const QString html = ChatMarkdown::renderHtml(
            QStringLiteral("- [ ] open\n- [x] done\n\n~~gone~~ www.example.com\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
                           "<script>alert(1)</script>\n\n<b>raw</b>"));
        QVERIFY(html.contains(QLatin1String("<del>gone</del>")));
        QVERIFY(html.contains(QLatin1String("href=\"http://www.example.com\"")));
        QVERIFY(html.contains(QLatin1String("<table>")));
        QVERIFY(!html.contains(QLatin1String("<script")));
        QVERIFY(!html.contains(QLatin1String("<b>raw")));

        const QString styled = ChatMarkdown::styledHtml(QStringLiteral("- [ ] open\n- [x] done\n\n> quoted\n\n```\ncode\n```\n\n| a |\n|---|\n| 1 |"),
                                                        ChatTheme::from(QPalette()));
        // The styled form draws task boxes as the characters U+2610 and U+2611 instead of input
        // elements. It marks quotes and code blocks with classes, and gives tables a border.
        QVERIFY(styled.contains(QStringLiteral("\u2610 open")));
        QVERIFY(styled.contains(QStringLiteral("\u2611 done")));
        QVERIFY(!styled.contains(QLatin1String("<input")));
        QVERIFY(styled.contains(QLatin1String("class=\"quote\"")));
        QVERIFY(styled.contains(QLatin1String("class=\"code\"")));
        QVERIFY(styled.contains(QLatin1String("border=\"1\"")));
        // Qt draws it without complaint.
        AnswerDocument document;
        document.setHtml(styled);
        QVERIFY(document.toPlainText().contains(QLatin1String("quoted")));
    }

    // What Qt draws: struck-through text, task items with a box and no bullet, and a proposal
    // block that never closed shown as the text that came (no heading, no nested quotes).
    void renderedAnswersLookAsWritten()
    {
        const ChatTheme theme = ChatTheme::from(QPalette());
        AnswerDocument struck;
        struck.setHtml(ChatMarkdown::styledHtml(QStringLiteral("Keep ~~gone~~ here"), theme));
        bool sawStrike = false;
        // sawStrike ends as the strike-out flag of the last fragment holding "gone", so only that
        // fragment decides the result.
        for (QTextBlock block = struck.begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it)
                if (it.fragment().text().contains(QLatin1String("gone")))
                    sawStrike = it.fragment().charFormat().fontStrikeOut();
        QVERIFY(sawStrike);

        AnswerDocument tasks;
        tasks.setHtml(ChatMarkdown::styledHtml(QStringLiteral("- [ ] open\n- [x] done\n\nThen:\n\n- plain"), theme));
        int taskItems = 0;
        for (QTextBlock block = tasks.begin(); block.isValid(); block = block.next()) {
            QTextList *list = block.textList();
            // Task items must carry no list style at all, so no bullet is drawn before the box;
            // the ordinary item after them keeps a real list style.
            if (block.text().startsWith(QChar(0x2610)) || block.text().startsWith(QChar(0x2611))) {
                ++taskItems;
                QVERIFY(!list || list->format().style() == QTextListFormat::ListStyleUndefined);
            } else if (block.text() == QLatin1String("plain")) {
                QVERIFY(list && list->format().style() != QTextListFormat::ListStyleUndefined);
            }
        }
        QCOMPARE(taskItems, 2);

        // A proposal cut off before its replacement ended. It still displays as Markdown because
        // its visible text is not empty. Fenced, its lines show verbatim, so the "=======" line
        // cannot turn the line above it into a setext heading.
        const QString stopped = QStringLiteral("Here is a fix:\n\n<<<<<<< SEARCH\nold line\n=======\nnew li");
        QCOMPARE(ChatContent::display(QStringLiteral("assistant"), stopped, false), MessageDisplay::markdown);
        AnswerDocument unfinished;
        unfinished.setHtml(ChatMarkdown::styledHtml(ChatContent::visibleText(stopped), theme));
        QVERIFY(unfinished.toPlainText().contains(QLatin1String("<<<<<<< SEARCH\nold line\n=======\nnew li")));
        QVERIFY(!ChatMarkdown::renderHtml(ChatContent::visibleText(stopped)).contains(QLatin1String("<h")));
        QVERIFY(!ChatMarkdown::renderHtml(ChatContent::visibleText(stopped)).contains(QLatin1String("<blockquote")));
        // Closed blocks are still left out, and a closed one before an open one too.
        QCOMPARE(ChatContent::visibleText(block + QStringLiteral("\n\nDone.")), QStringLiteral("Done."));
    }

    // "paragraphs" splits into "one\ntwo", "three", "# Four" and "> five". Blank lines inside a
    // fence do not split it. A "~~~" line does not close a "~~~~" fence, so everything from the
    // opening on is one piece after "a". A list, indented code, setext underlines with breaks, and
    // a link reference each keep the whole text as one piece. Rendered on its own, the definition
    // at the end could not resolve the earlier "[x]". An empty text is one empty piece.
    void splitBlocks_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<int>("pieces");
        QTest::newRow("paragraphs") << QStringLiteral("one\ntwo\n\nthree\n\n# Four\n\n> five") << 4;
        QTest::newRow("blank lines in a fence") << QStringLiteral("a\n\n```\nx\n\n\ny\n```\n\nb") << 3;
        QTest::newRow("unclosed fence") << QStringLiteral("a\n\n~~~~\nx\n\nnot a paragraph\n~~~\n\nstill code") << 2;
        QTest::newRow("loose list") << QStringLiteral("intro\n\n- a\n\n- b\n\n  more of b\n\n1. c\n\n2) d") << 1;
        QTest::newRow("indented code") << QStringLiteral("a\n\n    code\n\n    more code") << 1;
        QTest::newRow("setext and breaks") << QStringLiteral("Title\n\n===\n\n---\n\n***") << 1;
        QTest::newRow("link reference") << QStringLiteral("see [x]\n\nnext\n\n[x]: https://example.com") << 1;
        QTest::newRow("table after text") << QStringLiteral("text\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nend\n") << 3;
        QTest::newRow("empty") << QString() << 1;
    }

    void splitBlocks()
    {
        // The pieces give the text back and render as the whole does.
        QFETCH(QString, markdown);
        QFETCH(int, pieces);
        // Three rules for every input: the expected count, joining the pieces gives back the input
        // unchanged, and rendering the pieces one by one and concatenating equals rendering the
        // whole.
        const QStringList split = ChatMarkdown::splitBlocks(markdown);
        QCOMPARE(split.size(), pieces);
        QCOMPARE(split.join(QString()), markdown);
        QString html;
        for (const QString &piece : split)
            html += ChatMarkdown::renderHtml(piece);
        QCOMPARE(html, ChatMarkdown::renderHtml(markdown));
    }

    // Only the lowercase in-app scheme with the lowercase add-context host is handled, and the
    // path is ignored. Only the first concept item is posted, percent-decoded but with "+" kept as
    // a plus. A bare item, a query without a concept item, or no query is handled without a post,
    // while "concept=" posts an empty string.
    void addContextLinks_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<QStringList>("posted");
        QTest::newRow("concept") << "inkwright://add-context?concept=Hamlet" << true << QStringList{"Hamlet"};
        QTest::newRow("percent-decoded") << "inkwright://add-context?concept=Prince%20Hamlet" << true << QStringList{"Prince Hamlet"};
        QTest::newRow("plus kept") << "inkwright://add-context?concept=C++" << true << QStringList{"C++"};
        QTest::newRow("case kept") << "inkwright://add-context?concept=Oph%C3%A9lia" << true << QStringList{QStringLiteral("Oph\u00e9lia")};
        QTest::newRow("first concept only") << "inkwright://add-context?topic=x&concept=A&concept=B" << true << QStringList{"A"};
        QTest::newRow("bare item") << "inkwright://add-context?concept" << true << QStringList{};
        QTest::newRow("no concept item") << "inkwright://add-context?topic=x" << true << QStringList{};
        QTest::newRow("no query") << "inkwright://add-context" << true << QStringList{};
        QTest::newRow("empty value") << "inkwright://add-context?concept=" << true << QStringList{""};
        QTest::newRow("path ignored") << "inkwright://add-context/any/path?concept=A" << true << QStringList{"A"};
        QTest::newRow("other host") << "inkwright://other?concept=A" << false << QStringList{};
        QTest::newRow("scheme in capitals") << "INKWRIGHT://add-context?concept=A" << false << QStringList{};
        QTest::newRow("host in capitals") << "inkwright://ADD-CONTEXT?concept=A" << false << QStringList{};
        QTest::newRow("web link") << "https://example.com/?concept=A" << false << QStringList{};
    }
    void addContextLinks()
    {
        QFETCH(QString, href);
        QFETCH(bool, handled);
        QFETCH(QStringList, posted);
        QStringList concepts;
        // The connection is removed right after the call, so notifications from later rows cannot
        // land in this row's list.
        auto connection = connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
                                  [&](const QString &name, const QVariantMap &info) {
                                      if (name == Notifications::AddContextConceptTriggered)
                                          concepts.append(info.value(Notifications::Key::Concept).toString());
                                  });
        const auto result = AssistantLinks::handleOpenURL(href);
        disconnect(connection);
        QCOMPARE(result == AssistantLinks::Result::handled, handled);
        QCOMPARE(concepts, posted);
    }

    // Only http, https and mailto links are handed to the system; local files, scripts, other
    // schemes, relative paths and in-app links are not.
    void onlyWebAndMailLinksReachTheSystem_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://example.com/a" << true;
        QTest::newRow("http") << "http://example.com" << true;
        QTest::newRow("mailto") << "mailto:someone@example.com" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "vscode://open?x" << false;
        QTest::newRow("relative") << "notes/a.md" << false;
        QTest::newRow("in-app link") << "inkwright://add-context?concept=A" << false;
    }
    void onlyWebAndMailLinksReachTheSystem()
    {
        QFETCH(QString, href);
        QFETCH(bool, opened);
        QList<QUrl> seen;
        // The opener is swapped for a recorder, so nothing really opens, and reset to an empty
        // function afterwards.
        AssistantLinks::setExternalOpener([&](const QUrl &url) { seen.append(url); });
        AssistantLinks::activate(href);
        AssistantLinks::setExternalOpener({});
        QCOMPARE(seen.size(), opened ? 1 : 0);
    }

    void answersNeverReadLocalFiles()
    {
        // QTextBrowser's own loader would read these; /dev/zero never ends.
        AnswerBrowser browser;
        // The images point at a device file, a file URL and a Qt resource, and the link at a file
        // URL. Showing the browser lays the document out, which asks loadResource for the images.
        browser.setHtml(ChatMarkdown::styledHtml(QStringLiteral("![x](/dev/zero) ![y](file:///etc/passwd) ![z](qrc:/images/Logo) "
                                                                "[p](file:///etc/passwd)"),
                                                 ChatTheme::from(QPalette())));
        browser.resize(300, 200);
        browser.show(); // reading /dev/zero would never end
        // loadResource must refuse each local source, as an image and as a style sheet, in the
        // browser widget and in the plain document alike.
        for (const QString &name : {QStringLiteral("/dev/zero"), QStringLiteral("file:///etc/passwd"), QStringLiteral("qrc:/images/Logo")})
            QVERIFY(!browser.loadResource(QTextDocument::ImageResource, QUrl(name)).isValid());
        QVERIFY(!browser.loadResource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("file:///etc/passwd"))).isValid());
        AnswerDocument document;
        QVERIFY(!document.loadResource(QTextDocument::ImageResource, QUrl::fromLocalFile(QStringLiteral("/etc/hostname"))).isValid());
    }

    void remoteImagesAreFetchedWithinTheirCaps()
    {
        // Three servers: a small valid PNG, a valid PNG 5000 pixels wide, and a reply whose
        // declared length of 20,000,000 bytes is far more than the 4096 bytes actually sent.
        OneShotHttp small(httpResponse(pngOf(20, 10)));
        OneShotHttp huge(httpResponse(pngOf(5000, 4)));
        OneShotHttp oversized("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 20000000\r\n\r\n" + QByteArray(4096, 'x'));
        RemoteImageLoader loader;
        QSignalSpy finished(&loader, &RemoteImageLoader::finished);
        for (const OneShotHttp *server : {&small, &huge, &oversized})
            QVERIFY(loader.image(server->url(QStringLiteral("/i.png"))).isNull());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 10000);
        QCOMPARE(loader.image(small.url(QStringLiteral("/i.png"))).size(), QSize(20, 10));
        // The wide image and the oversized reply end as failures rather than images. Asked for
        // again, a failed URL stays null without a second request, as the request count of one
        // shows.
        QVERIFY(loader.hasFailed(huge.url(QStringLiteral("/i.png"))));
        QVERIFY(loader.hasFailed(oversized.url(QStringLiteral("/i.png"))));
        // A failed image is not asked for again.
        QVERIFY(loader.image(huge.url(QStringLiteral("/i.png"))).isNull());
        QCOMPARE(huge.requests, 1);
        // Only web schemes are allowed; ftp and inline data URLs are refused.
        QVERIFY(!RemoteImageLoader::isAllowed(QUrl(QStringLiteral("ftp://example.com/a.png"))));
        QVERIFY(!RemoteImageLoader::isAllowed(QUrl(QStringLiteral("data:image/png;base64,AAAA"))));
    }
};

QTEST_MAIN(TestChatContent)
#include "tst_chatcontent.moc"
