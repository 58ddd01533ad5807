/*
 * Tests three parts of TextWords. The first splits text into words under WordOption flags. The
 * second lowers text without a locale and ends in composed form. The third checks the two
 * stop-word lists: every query stop word must already be lowered and must also be in the prose
 * list.
 */
#include "Foundation/TextWords.h"

#include <QTest>

using namespace TextWords;

class TestTextWords : public QObject {
    Q_OBJECT
private slots:
    void splitsIntoWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("options");
        QTest::addColumn<QStringList>("words");
        // The options go into the data table as plain ints, and splitsIntoWords rebuilds them with
        // WordOptions(int).
        const int plain = int(WordOption::none);
        const int underscore = int(WordOption::underscoreJoins);
        const int apostrophe = int(WordOption::apostropheJoins);
        QTest::newRow("digits and dots") << "rev3.1" << plain << QStringList{"rev3", "1"};
        QTest::newRow("underscore splits") << "my_notes" << plain << QStringList{"my", "notes"};
        QTest::newRow("underscore joins") << "my_notes _x_" << underscore << QStringList{"my_notes", "_x_"};
        QTest::newRow("apostrophe splits") << "don't" << plain << QStringList{"don", "t"};
        QTest::newRow("apostrophe joins") << "don't rock'n'roll" << apostrophe << QStringList{"don't", "rock'n'roll"};
        // The typographic apostrophe U+2019 joins like the ASCII one and comes out as an ASCII
        // apostrophe.
        QTest::newRow("typographic apostrophe") << "it\u2019s" << apostrophe << QStringList{"it's"};
        // Even with apostropheJoins, an apostrophe at the start or end of a word is dropped. In
        // this row "'tis" gives "tis" and "9'" gives "9".
        QTest::newRow("apostrophe at the edges") << "'tis dogs' 9'" << apostrophe << QStringList{"tis", "dogs", "9"};
        QTest::newRow("combining mark stays") << "cafe\u0301 ok" << plain << QStringList{"cafe\u0301", "ok"};
        QTest::newRow("scripts") << "東京, déjà-vu" << plain << QStringList{"東京", "déjà", "vu"};
        QTest::newRow("astral letters") << "𝒜𝒷𝒸 x" << plain << QStringList{"𝒜𝒷𝒸", "x"};
        // A lone high surrogate is not kept inside a word. It splits the text, and it is not
        // returned itself.
        QTest::newRow("lone surrogate splits") << QStringLiteral("ab") + QChar(0xD800) + QStringLiteral("cd") << plain
                                               << QStringList{"ab", "cd"};
        QTest::newRow("nothing") << "-- !!" << apostrophe << QStringList{};
    }
    void splitsIntoWords()
    {
        QFETCH(QString, text);
        QFETCH(int, options);
        QFETCH(QStringList, words);
        QCOMPARE(TextWords::words(text, WordOptions(options)), words);
    }

    void lowersWithoutLocaleInComposedForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii") << "README Draft_2" << "readme draft_2";
        // Capital E plus a combining acute lowers to e plus the mark and is then composed into
        // U+00E9, so each accented letter ends as one code unit.
        QTest::newRow("composed afterwards") << "E\u0301TE\u0301" << "\u00e9t\u00e9";
        QTest::newRow("dotted capital I, whatever the locale") << "I\u0130" << QStringLiteral("ii\u0307");
        QTest::newRow("empty") << "" << "";
    }
    void lowersWithoutLocaleInComposedForm()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(lowered(text), expected);
    }

    void queryStopWordsAreFewAndPartOfTheProseList()
    {
        // The query list holds exactly 24 words, so changing that list means changing this count.
        QCOMPARE(queryStopWords().size(), 24);
        for (const QString &word : queryStopWords()) {
            QVERIFY2(proseStopWords().contains(word), qPrintable(word));
            QCOMPARE(lowered(word), word);
        }
        // Short function words are left to the prompt's length rule, not the query list.
        QVERIFY(!queryStopWords().contains("the"));
        QVERIFY(proseStopWords().contains("the"));
        QVERIFY(proseStopWords().contains("don't"));
    }
};

QTEST_GUILESS_MAIN(TestTextWords)
#include "tst_textwords.moc"
