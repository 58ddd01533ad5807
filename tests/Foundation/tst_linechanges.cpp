/*
 * Checks lineChanges and narrowToCharacters by rebuilding after from before: the found changes are
 * applied to before, last change first, and the result must equal after once paragraph separators
 * are read as newlines. The table test also limits how many changes are found and how many
 * characters of before each one removes. It then checks that narrowed changes stay inside before
 * and never start or end on the low half of a surrogate pair. The random test also checks that the
 * found changes are in order and do not overlap in before.
 */
#include "Foundation/LineChanges.h"

#include <QtTest/QtTest>

#include <random>

// The changes, applied to before last first, must give after; where few lines changed, they must
// name only those lines.
class TestLineChanges : public QObject {
    Q_OBJECT
private slots:
    void changesGiveTheNewText_data();
    void changesGiveTheNewText();
    void randomLineEditsGiveTheNewText();
};

namespace {
// Works from the last change back so that a replacement never shifts the offsets of changes still
// to come. Each change swaps `removed` characters at `before` for `inserted` characters of after
// starting at `after`.
QString applied(QString before, QStringView after, const std::vector<LineChange> &changes)
{
    for (auto c = changes.rbegin(); c != changes.rend(); ++c)
        before.replace(c->before, c->removed, after.mid(c->after, c->inserted).toString());
    return before;
}

QString numbered(int lines, int changeEvery = 0)
{
    QString text;
    for (int i = 0; i < lines; ++i)
        text += changeEvery && i % changeEvery == 3 ? QStringLiteral("- item %1\n").arg(i) : QStringLiteral("* item %1\n").arg(i);
    return text;
}
} // namespace

void TestLineChanges::changesGiveTheNewText_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("changes");       // -1: any
    QTest::addColumn<int>("mostRemoved");   // the most characters of before one change may take
    QTest::newRow("same") << "a\nb\n" << "a\nb\n" << 0 << 0;
    QTest::newRow("both empty") << "" << "" << 0 << 0;
    QTest::newRow("from nothing") << "" << "a\nb" << 1 << 0;
    // "a\nb" is 3 characters, and all of them go in a single change.
    QTest::newRow("to nothing") << "a\nb" << "" << 1 << 3;
    // The limit is the whole changed line with its newline: "b\n" is 2 characters.
    QTest::newRow("one line in the middle") << "a\nb\nc\nd\n" << "a\nB\nc\nd\n" << 1 << 2;
    QTest::newRow("first line") << "a\nb\nc\n" << "x\nb\nc\n" << 1 << 2;
    // The last line has no newline, so only "c" (1 character) is removed.
    QTest::newRow("last line, no end") << "a\nb\nc" << "a\nb\nC" << 1 << 1;
    QTest::newRow("an end added") << "a\nb" << "a\nb\n" << 1 << 1;
    // "Title\n" and "-----\n" are 6 characters each, so the change may remove 12.
    QTest::newRow("two lines become one") << "x\nTitle\n-----\ny\nz\n" << "x\n## Title\ny\nz\n" << 1 << 12;
    QTest::newRow("a line inserted") << "a\nb\nc\nd\n" << "a\nb\nnew\nc\nd\n" << 1 << 0;
    QTest::newRow("a line removed") << "a\nb\nc\nd\n" << "a\nc\nd\n" << 1 << 2;
    // The separators in before end lines just as newlines do, so only the last line differs.
    QTest::newRow("separators are line ends") << QStringLiteral("a\u2029b\u2029c") << "a\nb\nC" << 1 << 1;
    QTest::newRow("blank lines around changes") << "\n\na\n\n\nb\n\n" << "\n\nA\n\n\nB\n\n" << 2 << 2;
    QTest::newRow("every tenth line of 3000") << numbered(3000) << numbered(3000, 10) << 300 << 14;
    // The first pair keeps its high half and changes only the low one; the second pair changes
    // only the high half.
    QTest::newRow("surrogate pairs differing in either half")
        << QStringLiteral("x\na\U0001F600b\ny\n\U0001F600z\n") << QStringLiteral("x\na\U0001F601b\ny\n\U0001FA00z\n") << -1 << 12;
    // Count and removal limits are left open, so only the rebuild is checked.
    QTest::newRow("all different") << numbered(200) << QString(numbered(200)).replace('*', '+') << -1 << INT_MAX;
}

void TestLineChanges::changesGiveTheNewText()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, changes);
    QFETCH(int, mostRemoved);
    const std::vector<LineChange> found = lineChanges(before, after);
    QString expected = after;
    expected.replace(QChar::ParagraphSeparator, u'\n');
    // Unchanged lines keep their separators from before, so both sides map them to newlines and
    // only the text and line ends are compared.
    QCOMPARE(applied(before, after, found).replace(QChar::ParagraphSeparator, u'\n'), expected);
    if (changes >= 0)
        QCOMPARE(int(found.size()), changes);
    for (const LineChange &c : found)
        QVERIFY2(c.removed <= mostRemoved, qPrintable(QString::number(c.removed)));
    // Narrowed to the characters that differ, they give the same, and never cut a pair.
    std::vector<LineChange> narrowed = found;
    narrowToCharacters(narrowed, before, after);
    QCOMPARE(applied(before, after, narrowed).replace(QChar::ParagraphSeparator, u'\n'), expected);
    for (const LineChange &c : narrowed) {
        QVERIFY(c.before >= 0 && c.removed >= 0 && c.inserted >= 0);
        // A change that started on a low surrogate would leave its high half outside the change.
        QVERIFY(c.before == before.size() || !before.at(c.before).isLowSurrogate());
        QVERIFY(c.before + c.removed == before.size() || !before.at(c.before + c.removed).isLowSurrogate());
    }
}

// Lines changed, inserted, removed and moved at random, over many blank and repeated lines.
void TestLineChanges::randomLineEditsGiveTheNewText()
{
    // A fixed seed makes every run use the same edits.
    std::mt19937 rng(7);
    // The empty string appears twice, so blank and repeated lines are common.
    const QStringList pool{"", "", "a", "b", "# head", "- item", "text text"};
    for (int round = 0; round < 300; ++round) {
        QStringList lines;
        const int n = int(rng() % 200);
        for (int i = 0; i < n; ++i)
            lines << pool[rng() % pool.size()];
        QStringList edited = lines;
        const int edits = int(rng() % 20);
        for (int e = 0; e < edits; ++e) {
            const int at = edited.isEmpty() ? 0 : int(rng() % edited.size());
            switch (rng() % 3) {
            case 0:
                // The "!" makes an inserted line differ from every line in the pool.
                edited.insert(at, pool[rng() % pool.size()] + "!");
                break;
            case 1:
                if (!edited.isEmpty())
                    edited.removeAt(at);
                break;
            default:
                if (!edited.isEmpty())
                    edited[at] += "?";
            }
        }
        const QString before = lines.join('\n');
        // After uses either newlines or paragraph separators as line ends, chosen at random.
        const QString after = edited.join(rng() % 2 ? QChar(u'\n') : QChar::ParagraphSeparator);
        QString expected = after;
        expected.replace(QChar::ParagraphSeparator, u'\n');
        const std::vector<LineChange> found = lineChanges(before, after);
        QCOMPARE(applied(before, after, found).replace(QChar::ParagraphSeparator, u'\n'), expected);
        std::vector<LineChange> narrowed = found;
        narrowToCharacters(narrowed, before, after);
        QCOMPARE(applied(before, after, narrowed).replace(QChar::ParagraphSeparator, u'\n'), expected);
        // Each change must start at or after the end of the previous one in before.
        for (size_t i = 1; i < found.size(); ++i)
            QVERIFY(found[i].before >= found[i - 1].before + found[i - 1].removed);
    }
}

QTEST_APPLESS_MAIN(TestLineChanges)
#include "tst_linechanges.moc"
