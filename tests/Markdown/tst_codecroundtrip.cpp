// Properties of parse-and-write over whole documents: writing what was parsed is a fixed point,
// documents made of the supported constructs keep their meaning (cmark-gfm renders the same
// HTML), the golden corpus writes as recorded, and the md-roundtrip tool does the same as the codec.
#include "CodecTestSupport.h"

#include "Markdown/MarkdownSourceMap.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using namespace CodecTest;

namespace {

// Random documents made only of constructs that the codec supports, laid out as it writes them.
class SupportedDocument {
public:
    explicit SupportedDocument(quint32 seed)
        : m_random(seed)
    {
    }

    QString make()
    {
        QStringList blocks;
        int previous = -1;
        for (int i = 0, n = 3 + pick(6); i < n; ++i) {
            int kind = pick(9);
            // Neighbouring lists, quotes or same-language fences would merge in the codec's model.
            while (kind == previous || (isList(kind) && isList(previous)))
                kind = pick(9);
            previous = kind;
            blocks << block(kind);
        }
        return blocks.join(QStringLiteral("\n\n"));
    }

private:
    static bool isList(int kind) { return kind >= 2 && kind <= 4; }
    int pick(int n) { return int(m_random.bounded(n)); }

    QString word()
    {
        static const char *words[] = {"ink", "page", "river", "stone", "Draft", "caf\u00e9", "\u00fcber", "x2",
                                      "note", "line", "a-b", "end.", "(quiet)", "#tag", "1.5", "50%"};
        return QString::fromUtf8(words[pick(16)]);
    }
    QString words(int n)
    {
        QStringList out;
        for (int i = 0; i < n; ++i)
            out << word();
        return out.join(u' ');
    }
    QString span()
    {
        switch (pick(11)) {
        case 0: return "**" + words(1 + pick(2)) + "**";
        case 1: return "*" + words(1 + pick(2)) + "*";
        case 2: return "***" + words(1) + "***";
        case 3: return "`" + words(1 + pick(2)) + "`";
        case 4: return "[" + words(1 + pick(2)) + "](https://example.com/" + word().remove('%') + ")";
        case 5: return "![" + words(pick(3)) + "](img/" + QString::number(pick(9)) + ".png)";
        case 6: return "\\*" + word() + "\\*";
        case 7: return "\\[" + word() + "\\]";
        case 8: return "back\\\\slash";
        case 9: return "**[" + word() + "](u)**";
        default: return words(1 + pick(3));
        }
    }
    QString inlineText(int spans)
    {
        QStringList out{words(1 + pick(2))};
        for (int i = 0; i < spans; ++i)
            out << span() << words(1 + pick(2));
        return out.join(u' ');
    }
    QString block(int kind)
    {
        QStringList lines;
        switch (kind) {
        case 0:
            return QString(1 + pick(3), u'#') + ' ' + inlineText(pick(2));
        case 1:
            for (int i = 0, n = 1 + pick(3); i < n; ++i)
                lines << inlineText(pick(3));
            for (int i = 0; i + 1 < lines.size(); ++i)
                if (pick(3) == 0)
                    lines[i] += "  ";
            return lines.join(u'\n');
        case 2: {
            const QString marker = QStringList{"-", "*", "+"}[pick(3)];
            for (int i = 0, n = 1 + pick(4); i < n; ++i)
                lines << marker + ' ' + inlineText(pick(2));
            return lines.join(u'\n');
        }
        case 3:
            for (int i = 0, n = 1 + pick(4); i < n; ++i)
                lines << QString::number(i + 1) + ". " + inlineText(pick(2));
            return lines.join(u'\n');
        case 4:
            for (int i = 0, n = 1 + pick(4); i < n; ++i)
                lines << QString(pick(2) ? "- [x] " : "- [ ] ") + inlineText(pick(2));
            return lines.join(u'\n');
        case 5:
            for (int i = 0, n = 1 + pick(3); i < n; ++i)
                lines << "> " + inlineText(pick(2));
            return lines.join(u'\n');
        case 6:
            lines << "```" + QStringList{"", "js", "c++"}[pick(3)];
            for (int i = 0, n = 1 + pick(3); i < n; ++i)
                lines << QString(pick(3) * 2, u' ') + words(2) + " * [x] = y";
            lines << "```";
            return lines.join(u'\n');
        case 7: {
            const int columns = 2 + pick(2);
            auto row = [&] {
                QStringList cells;
                for (int c = 0; c < columns; ++c)
                    cells << (pick(4) ? inlineText(pick(2)) : QStringLiteral("`a\\|b`"));
                return "| " + cells.join(" | ") + " |";
            };
            lines << row();
            lines << "|" + QStringList(columns, QStringLiteral(" --- ")).join(u'|') + "|";
            for (int i = 0, n = pick(3); i < n; ++i)
                lines << row();
            return lines.join(u'\n');
        }
        default:
            return QStringList{"---", "***", "___"}[pick(3)];
        }
    }

    QRandomGenerator m_random;
};

} // namespace

class CodecRoundTripTest : public QObject {
    Q_OBJECT

private:
    MarkdownRichTextCodec codec{17};
    QString roundTrip(const QString &markdown) { return codec.serializeMarkdown(codec.parseMarkdown(markdown)); }

private slots:
    void writingIsAFixedPoint_data();
    void writingIsAFixedPoint();
    void supportedDocumentsKeepTheirMeaning();
    void goldenCorpus();
    void roundTripTool();
    void roundTripToolFixedPoints_data();
    void roundTripToolFixedPoints();
};

void CodecRoundTripTest::writingIsAFixedPoint_data()
{
    QTest::addColumn<QString>("markdown");
    const QDir data(dataDir());
    for (const QString &name : data.entryList({"*.md"}, QDir::Files))
        QTest::newRow(qPrintable(name)) << readFile(data.filePath(name));
    // Cases the fuzz target found, reduced.
    QTest::newRow("escaped blank cell") << "\\ Name | Value |\n| --- | --- |";
    QTest::newRow("quote marker before a line separator") << ">\u2028t notes";
    QTest::newRow("bullet of dashes") << "+ - -";
    QTest::newRow("escaped spaces before text") << "a\n\n\\ \\ b";
    QTest::newRow("emphasised link with a star destination") << "[*2*](*)";
    QTest::newRow("empty link as the only content") << "[]()\n\n[";
    QTest::newRow("backtick destination then backticks") << "[k](`)``";
    QTest::newRow("code span inside a destination") << "[a](`)`])";
    QTest::newRow("emphasis around an empty link") << "*[]()\n*";
    QTest::newRow("table whose cells hide in a link") << "[](|)\n---";
    QTest::newRow("italic hard break alone") << "*\u2028*";
    QTest::newRow("escaped pipe in a table link destination") << "[k](|\\|)\n---";
    QTest::newRow("empty fence then a link next to code-span delimiters") << "```\n```\n[``](`\\)`";
    QTest::newRow("unmatched delimiters") << "[[[ *** ** ` `` ![ ](\n\n** a ** * b *";
    // A bold link's blank at its edge was written as a link of its own, which read back as one
    // with a neighbouring link to the same place.
    QTest::newRow("bold link ending in a blank, then a link to the same place") << "3[**> **](u)[x](u)";
    QTest::newRow("bold link starting with a blank, after a link to the same place") << "[y](u)[** b**](u)x";
    // Runs joined in the written text, then hard breaks whose next line would start a block.
    QTest::newRow("joined runs before hard breaks") << "***a*** **b**`d` e[f](u)[g](u)!\u2028- h *i*\u2028# k **j**\u2028> l";
}

void CodecRoundTripTest::writingIsAFixedPoint()
{
    QFETCH(QString, markdown);
    const QString once = roundTrip(markdown);
    QCOMPARE(roundTrip(once), once);
}

void CodecRoundTripTest::supportedDocumentsKeepTheirMeaning()
{
    const QString corpus = readFile(dataDir() + "/supported.md");
    QVERIFY(!corpus.isEmpty());
    QCOMPARE(cmarkHtml(roundTrip(corpus)), cmarkHtml(corpus));
    for (quint32 seed = 1; seed <= 300; ++seed) {
        const QString markdown = SupportedDocument(seed).make();
        const QString written = roundTrip(markdown);
        if (cmarkHtml(written) != cmarkHtml(markdown)) {
            qWarning().noquote() << "seed" << seed << "\n--- source\n" << markdown << "\n--- written\n" << written;
            QCOMPARE(cmarkHtml(written), cmarkHtml(markdown));
        }
        QCOMPARE(roundTrip(written), written);
    }
}

void CodecRoundTripTest::goldenCorpus()
{
    for (const QString &name : {QStringLiteral("supported"), QStringLiteral("edges")}) {
        const QString expected = readFile(dataDir() + "/" + name + ".written.md");
        QVERIFY2(!expected.isEmpty(), qPrintable(name));
        QCOMPARE(roundTrip(readFile(dataDir() + "/" + name + ".md")), expected);
    }
}

void CodecRoundTripTest::roundTripTool()
{
    const QString tool = qEnvironmentVariable("INKWRIGHT_TEST_BIN_DIR", QCoreApplication::applicationDirPath())
        + "/md-roundtrip";
    QVERIFY2(QFileInfo::exists(tool), qPrintable(tool + " is not built"));
    auto run = [&](const QByteArray &input, QByteArray *error = nullptr) {
        QProcess process;
        process.start(tool, {});
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(30000);
        if (error)
            *error = process.readAllStandardError();
        return std::make_pair(process.exitCode(), process.readAllStandardOutput());
    };
    const QByteArray corpus = readFile(dataDir() + "/edges.md").toUtf8();
    const auto [status, output] = run(corpus);
    QCOMPARE(status, 0);
    // The tool writes what the formatted editor saves: source parts as they stand.
    QCOMPARE(QString::fromUtf8(output),
             MarkdownSourceMap::roundTrip(QString::fromUtf8(corpus), MarkdownRichTextCodec(17)));
    // A byte-order mark is kept.
    QCOMPARE(run("\xEF\xBB\xBF* a").second, QByteArray("\xEF\xBB\xBF- a"));
    // Invalid UTF-8 is refused with a message, and nothing is written.
    QByteArray error;
    const auto [badStatus, badOutput] = run("a \xC3\x28 b", &error);
    QCOMPARE(badStatus, 1);
    QVERIFY(badOutput.isEmpty());
    QVERIFY(error.contains("not valid UTF-8"));
}

void CodecRoundTripTest::roundTripToolFixedPoints_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("kept"); // bytes the output must still hold
    // A definition's label used in an open fence's info string: the definition, added to render
    // the fence alone, fell into the fence, and the second pass closed it.
    QTest::newRow("definition label in an open fence") << QByteArray("[x]:/ >\n```[x]") << QByteArray("```[x]");
    // The fuzz target's find: a line shaped like a definition that is none (its destination is
    // followed by text) came first and hid the real definition, and the heading lost its link.
    QTest::newRow("false definition before the real one")
        << QByteArray("## [a] - x\n\n[a]: https://examped block so.\n\n[a]: https://example.com/v3\n[b]:V https://x\n")
        << QByteArray("## [a] - x");
    // cmark-gfm shows a line separator; it is not white space that HTML collapses.
    QTest::newRow("line separator after a backslash break") << QByteArray("x\\\n\xe2\x80\xa8\ny")
                                                             << QByteArray("\xe2\x80\xa8");
}

void CodecRoundTripTest::roundTripToolFixedPoints()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, kept);
    const QString tool = qEnvironmentVariable("INKWRIGHT_TEST_BIN_DIR", QCoreApplication::applicationDirPath())
        + "/md-roundtrip";
    auto run = [&](const QByteArray &bytes) {
        QProcess process;
        process.start(tool, {});
        process.write(bytes);
        process.closeWriteChannel();
        process.waitForFinished(30000);
        return process.readAllStandardOutput();
    };
    const QByteArray once = run(input);
    QVERIFY2(once.contains(kept), once.constData());
    QCOMPARE(run(once), once);
    QCOMPARE(cmarkHtml(QString::fromUtf8(once)), cmarkHtml(QString::fromUtf8(input)));
}

QTEST_GUILESS_MAIN(CodecRoundTripTest)
#include "tst_codecroundtrip.moc"
