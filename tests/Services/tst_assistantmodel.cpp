/*
 * Tests the chat data types without a server. It covers ChatMessage ids and JSON, and the
 * SEARCH/REPLACE blocks a message yields as EditSuggestions. It also covers ContextItem's JSON
 * with optional fields, its equality and hash, EditSuggestion's JSON, and TokenAccumulator under
 * concurrent appends. Most cases are table driven: a _data slot supplies rows that the slot of the
 * same name checks.
 */
#include "Services/ChatMessage.h"
#include "Services/ContextItem.h"
#include "Services/EditSuggestion.h"
#include "Foundation/TokenAccumulator.h"
#include "support/TestHome.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

using Blocks = QList<QPair<QString, QString>>;
// QTest::addColumn needs its column type known to the meta-type system, so the list of (search,
// replacement) pairs is declared here.
Q_DECLARE_METATYPE(Blocks)

namespace {
// Text that is not a JSON object gives an empty object, so a malformed literal shows up only as a
// failed decode.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}
} // namespace

class TestAssistantModel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
    }

    void chatMessageRoundTripsWithUpperCaseId()
    {
        const ChatMessage message = ChatMessage::make("assistant", "Hello \u201Cworld\u201D\r\n");
        const QJsonObject json = message.toJson();
        // QJsonObject::keys returns keys sorted, so this checks that exactly these three keys are
        // written and no others.
        QCOMPARE(json.keys(), (QStringList{"content", "id", "role"}));
        const QString id = json.value("id").toString();
        // The written id is a bare UUID with upper-case hex digits only.
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(id).hasMatch());
        QCOMPARE(id, message.idString());
        QCOMPARE(ChatMessage::fromJson(json), message);
        // Two messages with the same role and content still get different ids, so each make call
        // creates a fresh id.
        QVERIFY(ChatMessage::make("user", "a").id != ChatMessage::make("user", "a").id);
    }

    // Decoding accepts any letter case and the nil UUID, and it ignores unknown keys. It needs id,
    // role and string content, and it rejects an id that is not a bare UUID, including one in
    // braces.
    void chatMessageDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::newRow("complete") << QByteArray(R"({"id":"0E2C3B4A-1111-4222-8333-944455556666","role":"user","content":"x"})") << true;
        QTest::newRow("lower-case id") << QByteArray(R"({"id":"0e2c3b4a-1111-4222-8333-944455556666","role":"user","content":""})") << true;
        QTest::newRow("nil uuid") << QByteArray(R"({"id":"00000000-0000-0000-0000-000000000000","role":"user","content":""})") << true;
        QTest::newRow("extra key") << QByteArray(R"({"id":"0E2C3B4A-1111-4222-8333-944455556666","role":"user","content":"","x":1})") << true;
        QTest::newRow("no id") << QByteArray(R"({"role":"user","content":"x"})") << false;
        QTest::newRow("no role") << QByteArray(R"({"id":"0E2C3B4A-1111-4222-8333-944455556666","content":"x"})") << false;
        QTest::newRow("no content") << QByteArray(R"({"id":"0E2C3B4A-1111-4222-8333-944455556666","role":"user"})") << false;
        QTest::newRow("id not a uuid") << QByteArray(R"({"id":"message-1","role":"user","content":"x"})") << false;
        QTest::newRow("braced id") << QByteArray(R"({"id":"{0E2C3B4A-1111-4222-8333-944455556666}","role":"user","content":"x"})") << false;
        QTest::newRow("content not text") << QByteArray(R"({"id":"0E2C3B4A-1111-4222-8333-944455556666","role":"user","content":5})") << false;
    }
    void chatMessageDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        const auto message = ChatMessage::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(message.has_value(), valid);
        // An accepted lower-case id comes back upper case when written again, so the expected
        // value is the input id upper-cased.
        if (valid)
            QCOMPARE(message->toJson().value("id").toString(),
                     QJsonDocument::fromJson(json).object().value("id").toString().toUpper());
    }

    // The last two columns say whether subtitle and digest decode as present. A JSON null counts
    // as absent, while an empty string counts as present.
    void contextItemJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("hasSubtitle");
        QTest::addColumn<bool>("hasDigest");
        QTest::newRow("minimal") << QByteArray(R"({"name":"a.md","content":"x"})") << true << false << false;
        QTest::newRow("full") << QByteArray(R"({"name":"a.md","subtitle":"Local File","content":"x","digest":"d"})") << true << true << true;
        QTest::newRow("null optionals") << QByteArray(R"({"name":"a.md","subtitle":null,"content":"x","digest":null})") << true << false << false;
        QTest::newRow("empty subtitle is present") << QByteArray(R"({"name":"a","subtitle":"","content":""})") << true << true << false;
        QTest::newRow("no name") << QByteArray(R"({"content":"x"})") << false << false << false;
        QTest::newRow("no content") << QByteArray(R"({"name":"a"})") << false << false << false;
        QTest::newRow("subtitle not text") << QByteArray(R"({"name":"a","content":"x","subtitle":3})") << false << false << false;
    }
    void contextItemJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(bool, hasSubtitle);
        QFETCH(bool, hasDigest);
        const auto item = ContextItem::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(item.has_value(), valid);
        if (!valid)
            return;
        QCOMPARE(item->subtitle.has_value(), hasSubtitle);
        QCOMPARE(item->digest.has_value(), hasDigest);
        // Absent optionals are left out when written, and the item survives a round trip.
        const QJsonObject written = item->toJson();
        QCOMPARE(written.contains("subtitle"), hasSubtitle);
        QCOMPARE(written.contains("digest"), hasDigest);
        // Both sides are optionals, so this also fails if the written object no longer decodes. A
        // valid decode must equal the first item field for field.
        QCOMPARE(ContextItem::fromJson(written), item);
    }

    // An absent subtitle and a present empty one must differ under both == and qHash, while equal
    // items must hash alike.
    void contextItemEqualityAndHash()
    {
        const ContextItem absent{"a", std::nullopt, "x", std::nullopt};
        const ContextItem empty{"a", QString(), "x", std::nullopt};
        QVERIFY(absent != empty);
        QVERIFY(qHash(absent) != qHash(empty));
        QCOMPARE(qHash(absent), qHash(ContextItem{"a", std::nullopt, "x", std::nullopt}));
    }

    void editSuggestionJson()
    {
        const EditSuggestion suggestion{"ID_0", "old", "new"};
        QCOMPARE(EditSuggestion::fromJson(suggestion.toJson()), suggestion);
        // Without replacementText the decode yields an empty optional, which tests false.
        QVERIFY(!EditSuggestion::fromJson(object(R"({"id":"x","originalText":"a"})")));
    }

    // Each row pairs a reply text with the expected (search, replacement) pairs. Markers must
    // start a line, and the first separator line ends the search text. A block without its REPLACE
    // marker runs on into the next one. An empty search text needs a blank line between SEARCH and
    // the separator.
    void editSuggestions_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<Blocks>("blocks");
        QTest::newRow("none") << "Just an answer." << Blocks{};
        QTest::newRow("CR LF block then LF block")
            << "Intro\r\n<<<<<<< SEARCH\r\nold one\r\n=======\r\nnew one\r\n>>>>>>> REPLACE\r\n"
               "and\n<<<<<<< SEARCH\nold\ntwo\n=======\nnew two\n>>>>>>> REPLACE\n"
            << Blocks{{"old one", "new one"}, {"old\ntwo", "new two"}};
        QTest::newRow("text around the markers is not part of the block")
            << "see <<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE done" << Blocks{{"a", "b"}};
        QTest::newRow("separator line inside the search text cuts it")
            << "<<<<<<< SEARCH\nx\n=======\ny\n=======\nz\n>>>>>>> REPLACE" << Blocks{{"x", "y\n=======\nz"}};
        QTest::newRow("missing REPLACE swallows the next block")
            << "<<<<<<< SEARCH\na\n=======\nb\n<<<<<<< SEARCH\nc\n=======\nd\n>>>>>>> REPLACE"
            << Blocks{{"a", "b\n<<<<<<< SEARCH\nc\n=======\nd"}};
        QTest::newRow("empty search needs two line breaks")
            << "<<<<<<< SEARCH\n\n=======\nadded\n>>>>>>> REPLACE" << Blocks{{"", "added"}};
        QTest::newRow("empty search with one line break is no block")
            << "<<<<<<< SEARCH\n=======\nadded\n>>>>>>> REPLACE" << Blocks{};
        QTest::newRow("empty replacement") << "<<<<<<< SEARCH\ngone\n=======\n\n>>>>>>> REPLACE" << Blocks{{"gone", ""}};
        QTest::newRow("marker must begin its line") << "<<<<<<< SEARCH\na\n=======\nb\n >>>>>>> REPLACE" << Blocks{};
        // From a\r\r\n only the CR paired with the line break is removed, leaving a\r.
        QTest::newRow("trailing CR kept inside the texts")
            << "<<<<<<< SEARCH\na\r\r\n=======\nb\r\n>>>>>>> REPLACE" << Blocks{{"a\r", "b"}};
    }
    void editSuggestions()
    {
        QFETCH(QString, content);
        QFETCH(Blocks, blocks);
        const ChatMessage message = ChatMessage::make("assistant", content);
        const QList<EditSuggestion> suggestions = message.editSuggestions();
        QCOMPARE(suggestions.size(), blocks.size());
        for (qsizetype i = 0; i < blocks.size(); ++i) {
            // Suggestion ids are the message id, an underscore and the block's index, such as
            // <id>_0 for the first block.
            QCOMPARE(suggestions.at(i).id, message.idString() + "_" + QString::number(i));
            QCOMPARE(suggestions.at(i).originalText, blocks.at(i).first);
            QCOMPARE(suggestions.at(i).replacementText, blocks.at(i).second);
        }
    }

    // Four writers each append a two-character text 1000 times, so 4 × 1000 × 2 = 8000 characters
    // arrive only if no append is lost.
    void tokenAccumulatorCollectsFromManyThreads()
    {
        TokenAccumulator accumulator;
        QList<QFuture<void>> writers;
        for (int t = 0; t < 4; ++t)
            writers.append(QtConcurrent::run([&accumulator] {
                for (int i = 0; i < 1000; ++i)
                    accumulator.append(QStringLiteral("ab"));
            }));
        for (auto &w : writers)
            w.waitForFinished();
        QCOMPARE(accumulator.text().size(), 8000);
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestAssistantModel)
#include "tst_assistantmodel.moc"
