#include "Foundation/TextRope.h"

#include <QtTest/QtTest>

#include <random>

// TextRope against a plain QString doing the same edits.
class TestTextRope : public QObject {
    Q_OBJECT
private slots:
    void randomEditsMatchAString_data();
    void randomEditsMatchAString();
    void copiesAreIndependent();
    void searchesAndComparisons();
    void windowsOnAString();
};

namespace {
QString letters(std::mt19937 &rng, qsizetype n)
{
    static const QString alphabet = QStringLiteral("abc \n\r\u00E9\u2029");
    QString s;
    for (qsizetype i = 0; i < n; ++i)
        s += alphabet[qsizetype(rng() % unsigned(alphabet.size()))];
    return s;
}

void checkSame(const TextRope &rope, const QString &expected, std::mt19937 &rng)
{
    QCOMPARE(rope.size(), expected.size());
    // Reads of random ranges, some across pieces and past the end.
    for (int k = 0; k < 4; ++k) {
        const qsizetype at = qsizetype(rng() % unsigned(expected.size() + 2));
        const qsizetype n = qsizetype(rng() % 20000);
        QCOMPARE(rope.mid(at, n), expected.mid(at, n));
        if (at < expected.size())
            QCOMPARE(rope.at(at), expected.at(at));
        QCOMPARE(rope.indexOf(u'\n', at), expected.indexOf(u'\n', at));
        if (at < expected.size())
            QCOMPARE(rope.lastIndexOf(u'\r', at), expected.lastIndexOf(u'\r', at));
    }
}
} // namespace

void TestTextRope::randomEditsMatchAString_data()
{
    QTest::addColumn<int>("seed");
    QTest::addColumn<int>("initialLength");
    QTest::addColumn<int>("largestEdit");
    QTest::addColumn<int>("steps");
    QTest::newRow("empty start, small edits") << 1 << 0 << 8 << 3000;
    QTest::newRow("one large string, typing") << 2 << 200000 << 3 << 3000;
    QTest::newRow("one large string, mixed edits") << 3 << 100000 << 3000 << 3000;
    QTest::newRow("pastes larger than a piece") << 4 << 30000 << 20000 << 400;
    QTest::newRow("pastes kept whole") << 6 << 30000 << 100000 << 200;
    QTest::newRow("short text, deletions win") << 5 << 5000 << 400 << 3000;
}

void TestTextRope::randomEditsMatchAString()
{
    QFETCH(int, seed);
    QFETCH(int, initialLength);
    QFETCH(int, largestEdit);
    QFETCH(int, steps);
    std::mt19937 rng{unsigned(seed)};
    QString expected = letters(rng, initialLength);
    TextRope rope(expected);
    qsizetype caret = expected.size() / 2;
    for (int step = 0; step < steps; ++step) {
        // Mostly typing near the last edit, as a user does; sometimes a jump elsewhere.
        if (rng() % 10 == 0)
            caret = qsizetype(rng() % unsigned(expected.size() + 1));
        caret = std::min(caret, expected.size());
        const qsizetype removed = std::min<qsizetype>(qsizetype(rng() % unsigned(largestEdit + 1)) * (rng() % 3 == 0),
                                                      expected.size() - caret);
        const QString inserted = letters(rng, qsizetype(rng() % unsigned(largestEdit + 1)));
        expected.replace(caret, removed, inserted);
        if (step % 2)
            rope.replace(caret, removed, inserted); // a long string is kept shared
        else
            rope.replace(caret, removed, QStringView(inserted));
        caret += inserted.size();
        if (step % 97 == 0 || largestEdit > 10000) {
            checkSame(rope, expected, rng);
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(QStringLiteral("after step %1").arg(step)));
        }
        if (step % 499 == 0 || step % 41 == 0)
            QCOMPARE(rope.toString(), expected); // and the rope goes on from one piece
    }
    checkSame(rope, expected, rng);
    QVERIFY(rope == expected);
    QCOMPARE(rope.toString(), expected);
    // Typing never splits a text into many more pieces than it has edit places.
    QVERIFY2(rope.pieceCount() <= size_t(expected.size() / (TextRope::pieceLength / 4) + 2),
             qPrintable(QString::number(rope.pieceCount())));
}

void TestTextRope::copiesAreIndependent()
{
    const QString original = QString(50000, u'x') + QStringLiteral("tail");
    TextRope rope(original);
    const TextRope snapshot = rope;
    rope.replace(25000, 10, QStringLiteral("edited"));
    rope.append(QStringLiteral("!"));
    QCOMPARE(snapshot.toString(), original);
    QCOMPARE(original.size(), 50004); // the string it was made from is untouched
    QString expected = original;
    expected.replace(25000, 10, QStringLiteral("edited"));
    expected += u'!';
    QCOMPARE(rope.toString(), expected);
    // A reference to the whole string keeps what it showed when the text goes on changing.
    const QString whole = rope.toString();
    rope.remove(0, rope.size());
    QVERIFY(rope.isEmpty());
    QCOMPARE(rope.toString(), QString());
    QCOMPARE(whole, expected);
    // A text made from a reference into itself.
    TextRope self(expected);
    self = self.toString();
    QCOMPARE(self.toString(), expected);
}

void TestTextRope::searchesAndComparisons()
{
    TextRope rope(QStringLiteral("first line\nsecond"));
    rope.insert(5, QString(20000, u'-'));
    QCOMPARE(rope.indexOf(u'\n'), 20010);
    QCOMPARE(rope.lastIndexOf(u'f'), 0);
    QCOMPARE(rope.lastIndexOf(u'\n', 20009), -1);
    QCOMPARE(rope.indexOf(u'z'), -1);
    QVERIFY(rope.equals(20011, u"second"));
    QVERIFY(!rope.equals(20011, u"seconds"));
    QVERIFY(rope.equals(0, u"first"));
    QVERIFY(rope != QStringView(u"first line\nsecond"));
    QVERIFY(rope != QString()); // a prefix is not the text
    QVERIFY(rope != QStringLiteral("first"));
    TextRope other(rope.toString());
    QVERIFY(other == rope);
    other.replace(3, 1, u"S");
    QVERIFY(!(other == rope));
    QCOMPARE(TextRope().mid(0, 3), QString());
    QCOMPARE(rope.mid(-5, 10), QStringLiteral("first"));
}

QTEST_GUILESS_MAIN(TestTextRope)
// A text built from a long string and changes of it, then edited as any other.
void TestTextRope::windowsOnAString()
{
    std::mt19937 rng{7};
    const QString original = letters(rng, 300000);
    const QString kept = original;
    TextRope rope;
    QString expected;
    qsizetype at = 0;
    size_t longStretches = 0;
    while (at < original.size()) {
        // Stretches of every length between changes: short ones, long ones, none.
        const qsizetype stretch = std::min<qsizetype>(original.size() - at, qsizetype(rng() % 3 == 0 ? rng() % 20000 : rng() % 40));
        rope.appendWindow(original, at, stretch);
        expected += QStringView(original).mid(at, stretch);
        at += stretch;
        const QString change = letters(rng, qsizetype(rng() % 6));
        rope.appendWindow(change, 0, change.size());
        expected += change;
        at += std::min<qsizetype>(original.size() - at, qsizetype(rng() % 4));
        longStretches += stretch >= TextRope::windowLength;
    }
    QCOMPARE(original, kept);
    rope.squeeze(); // spare room of the short parts goes; the text stays, windows stay shared
    checkSame(rope, expected, rng);
    QVERIFY(rope == expected);
    TextRope alone(original);
    alone.squeeze();
    QVERIFY(alone.toString().constData() == original.constData());
    // Short parts go together: pieces come with the long stretches, not with every change.
    QVERIFY2(rope.pieceCount() <= 2 * longStretches + 1, qPrintable(QString::number(rope.pieceCount())));
    for (int step = 0; step < 500; ++step) {
        const qsizetype p = qsizetype(rng() % unsigned(expected.size() + 1));
        const qsizetype removed = std::min<qsizetype>(qsizetype(rng() % 50), expected.size() - p);
        const QString inserted = letters(rng, qsizetype(rng() % 10));
        expected.replace(p, removed, inserted);
        rope.replace(p, removed, inserted);
    }
    checkSame(rope, expected, rng);
    QCOMPARE(rope.toString(), expected);
    QCOMPARE(original, kept);
    // Nearly all of a long shared piece removed at once.
    TextRope whole(original);
    whole.replace(10, original.size() - 20, QStringLiteral("mid"));
    QCOMPARE(whole.toString(), original.left(10) + QStringLiteral("mid") + original.right(10));
    QCOMPARE(original, kept);
}

#include "tst_textrope.moc"
