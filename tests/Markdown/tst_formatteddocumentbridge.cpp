// The formatted editor's bridge: source parts written back as they stand, incremental work equal
// to the whole-document path, outside changes, lazy selection Markdown, loading in slices.
#include "CodecTestSupport.h"

#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "Markdown/MarkdownSourceMap.h"
#include "Markdown/StyledTextDocument.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QtTest>

namespace {

const QString sample = QStringLiteral(
    "Project\n=======\n\nIntro with **bold** and a [ref][r].\n\n* one\n* two\n  - nested\n\n"
    "1. first\n2. second\n\n- [ ] open task\n- [x] done task\n\n> quoted\n\n```sh\necho hi\n```\n\n"
    "| a | b |\n|---|---|\n| 1 | 2 |\n\n<div>raw</div>\n\nPlain *end* paragraph.\n\n[r]: https://example.com\n");

// The editor's side of the bridge: contentsChange to documentEdited to the document's text.
struct Harness {
    QTextDocument document;
    MarkdownRichTextCodec codec{17};
    FormattedDocumentBridge bridge{&document, &codec};
    QString model; // what the open document holds
    int changes = 0; // edits of the formatted side
    bool outside = false; // an outside change is being applied

    Harness()
    {
        document.documentLayout(); // as in an editor: a document without a layout reports no changes
        QObject::connect(&document, &QTextDocument::contentsChange, &document, [this](int p, int r, int a) {
            if (!outside)
                ++changes;
            const auto edit = bridge.documentEdited(p, r, a);
            model.replace(edit.position, edit.removed, edit.inserted.toString());
        });
    }
    void load(const QString &md)
    {
        bridge.load(md);
        model = md;
        changes = 0;
    }
    QString shown() const { return CodecTest::dump(StyledTextDocument::read(&document)); }
    // The raw editor's change of the model, as split mode hands it on.
    void changeOutside(int position, int removed, const QString &inserted)
    {
        model.replace(position, removed, inserted);
        outside = true;
        bridge.applyExternalChange(model, position, removed, int(inserted.size()));
        outside = false;
    }
};

// Where two texts part, with some context, for failure messages.
QString parting(const QString &a, const QString &b)
{
    qsizetype i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return QStringLiteral("at %1: [%2] vs [%3]")
        .arg(i)
        .arg(CodecTest::visible(QStringView(a).mid(std::max<qsizetype>(0, i - 20), 60)),
             CodecTest::visible(QStringView(b).mid(std::max<qsizetype>(0, i - 20), 60)));
}

int positionOfText(const QTextDocument &document, const QString &needle)
{
    return document.toPlainText().indexOf(needle);
}

// Where two documents differ, block by block: text, block format, the separator's format, each
// fragment's length and format, and the formats the block is drawn with. Empty when they agree.
QString firstDifference(const QTextDocument &a, const QTextDocument &b)
{
    if (a.blockCount() != b.blockCount())
        return QStringLiteral("%1 blocks against %2").arg(a.blockCount()).arg(b.blockCount());
    for (QTextBlock x = a.firstBlock(), y = b.firstBlock(); x.isValid(); x = x.next(), y = y.next()) {
        const auto where = [&](const char *what) {
            return QStringLiteral("block %1 (%2): %3").arg(x.blockNumber()).arg(x.text().left(40), QLatin1String(what));
        };
        if (x.text() != y.text())
            return where("text");
        if (x.blockFormat() != y.blockFormat())
            return where("block format");
        if (x.charFormat() != y.charFormat())
            return where("separator format");
        QTextBlock::iterator i = x.begin(), j = y.begin();
        for (; !i.atEnd() && !j.atEnd(); ++i, ++j) {
            if (i.fragment().length() != j.fragment().length())
                return where("fragments");
            if (i.fragment().charFormat() != j.fragment().charFormat())
                return where("character format");
        }
        if (!i.atEnd() || !j.atEnd())
            return where("fragments");
        if (StyledTextDocument::blockFormats(x) != StyledTextDocument::blockFormats(y))
            return where("presentation");
    }
    return {};
}

} // namespace

class TestFormattedDocumentBridge : public QObject {
    Q_OBJECT

private slots:
    void loadChangesNothingUntilTheFirstEdit()
    {
        Harness h;
        h.load(sample);
        QCOMPARE(h.bridge.markdown(), sample);
        QCOMPARE(h.document.isUndoRedoEnabled(), true);
        QCOMPARE(h.document.isUndoAvailable(), false);
    }

    void editElsewhereKeepsSourcePartsByteForByte()
    {
        Harness h;
        h.load(sample);
        QTextCursor cursor(&h.document);
        cursor.setPosition(positionOfText(h.document, QStringLiteral("end")) + 3);
        cursor.insertText(QStringLiteral("ing"));
        const QString md = h.bridge.markdown();
        QCOMPARE(h.model, md);
        // The rest in the codec's form; the final line ending stays.
        QVERIFY(sample.endsWith(u'\n'));
        QCOMPARE(md, MarkdownSourceMap::roundTrip(sample, h.codec).replace(QStringLiteral("*end*"), QStringLiteral("*ending*"))
                         + u'\n');
        for (const QString &source : {QStringLiteral("Project\n======="), QStringLiteral("* one\n* two\n  - nested"),
                                      QStringLiteral("<div>raw</div>"), QStringLiteral("[r]: https://example.com"),
                                      QStringLiteral("Intro with **bold** and a [ref][r].")})
            QVERIFY2(md.contains(source), qPrintable(source));
        QVERIFY(md.contains(QStringLiteral("| --- | --- |"))); // representable: codec form
    }

    void sourcePartIsEditedAsPlainTextAndShownInSourceStyle()
    {
        Harness h;
        h.load(QStringLiteral("Title\n=====\n\nbody"));
        const QTextBlock first = h.document.firstBlock();
        QCOMPARE(StyledTextDocument::attributesAt(&h.document, 0).blockStyle(), MarkdownSourceMap::sourceStyle);
        QTextCursor cursor(&h.document);
        cursor.setPosition(first.position() + 5);
        cursor.insertText(QStringLiteral(" *x*"), StyledTextDocument::typingFormat(h.codec, first.begin().fragment().charFormat()));
        QCOMPARE(h.bridge.markdown(), QStringLiteral("Title *x*\n=====\n\nbody"));
        QCOMPARE(h.model, h.bridge.markdown());
    }

    void checklistToggleReachesTheMarkdown()
    {
        // The toggle restyles inside its own edit; its change must still be reported.
        Harness h;
        h.load(QStringLiteral("- [ ] a\n- [ ] b"));
        QSignalSpy changes(&h.document, &QTextDocument::contentsChange);
        QVERIFY(StyledTextDocument::toggleTask(h.codec, &h.document, positionOfText(h.document, QStringLiteral("b")) - 2));
        QCOMPARE(changes.count(), 1);
        QCOMPARE(h.bridge.markdown(), QStringLiteral("- [ ] a\n- [x] b"));
        QCOMPARE(h.model, h.bridge.markdown());
    }

    void editedSourceIsShownStyledOnceRepresentable()
    {
        Harness h;
        h.load(QStringLiteral("Title\n=====\n\nbody"));
        QVERIFY(!h.bridge.recheckSource(0)); // still a setext heading
        QTextCursor cursor(&h.document);
        cursor.setPosition(5);
        cursor.setPosition(11, QTextCursor::KeepAnchor);
        cursor.removeSelectedText(); // "Title" alone: an ordinary paragraph
        QCOMPARE(h.bridge.markdown(), QStringLiteral("Title\n\nbody"));
        QVERIFY(h.bridge.recheckSource(0));
        QCOMPARE(StyledTextDocument::attributesAt(&h.document, 0).effectiveBlockStyle(), QStringLiteral("paragraph"));
        QCOMPARE(h.bridge.markdown(), QStringLiteral("Title\n\nbody"));
        QCOMPARE(h.model, h.bridge.markdown());
        h.document.undo(); // the check and the edit before it go together
        QCOMPARE(h.bridge.markdown(), QStringLiteral("Title\n=====\n\nbody"));
    }

    void selectionMarkdownIsInlineMarkdownOrSource()
    {
        Harness h;
        h.load(QStringLiteral("Title\n=====\n\na **bold** word"));
        const int bold = positionOfText(h.document, QStringLiteral("bold"));
        QCOMPARE(h.bridge.sourceText(bold, 4), QStringLiteral("**bold**"));
        QCOMPARE(h.bridge.sourceText(0, 11), QStringLiteral("Title\n====="));
        QCOMPARE(h.bridge.sourceText(-5, 0), QString());
    }

    void outsideChangeReparsesOnlyAroundIt_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("removed");
        QTest::addColumn<QString>("inserted");
        const int intro = int(sample.indexOf(QLatin1String("Intro")));
        QTest::newRow("new paragraph in the middle") << intro << 0 << QStringLiteral("New *para*.\n\n");
        QTest::newRow("typing inside a paragraph") << intro + 6 << 0 << QStringLiteral("xy");
        QTest::newRow("delete a paragraph") << intro << int(sample.indexOf(QLatin1String("* one")) - intro)
                                            << QString();
        QTest::newRow("typing at the very start") << 0 << 0 << QStringLiteral("Z");
        QTest::newRow("append at the end") << int(sample.size()) << 0 << QStringLiteral("\ntail paragraph\n");
        QTest::newRow("make a setext heading plain")
            << int(sample.indexOf(QLatin1String("=======")) - 1) << 8 << QString();
        QTest::newRow("open a fence") << intro << 0 << QStringLiteral("```\n");
    }
    void outsideChangeReparsesOnlyAroundIt()
    {
        QFETCH(int, position);
        QFETCH(int, removed);
        QFETCH(QString, inserted);
        Harness h;
        h.load(sample);
        QString next = sample;
        next.replace(position, removed, inserted);
        h.bridge.applyExternalChange(next, position, removed, int(inserted.size()));
        h.model = next;
        QCOMPARE(h.bridge.markdown(), next);
        Harness fresh;
        fresh.load(next);
        QCOMPARE(h.shown(), fresh.shown());
        // The next edit in the formatted editor writes what the whole-document path writes.
        QTextCursor cursor(&h.document);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringLiteral("!"));
        QCOMPARE(h.bridge.markdown(), FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm()));
        QCOMPARE(h.model, h.bridge.markdown());
    }

    void outsideTypingReplacesOnlyTheTypedBlock()
    {
        Harness h;
        h.load(sample);
        const int at = int(sample.indexOf(QLatin1String("Intro"))) + 6;
        const QTextBlock typed = h.document.find(QStringLiteral("Intro")).block();
        const int blockStart = typed.position(), blockEnd = typed.position() + typed.length();
        const int blocks = h.document.blockCount();
        QSignalSpy changes(&h.document, &QTextDocument::contentsChange);
        QString next = sample;
        next.insert(at, QLatin1Char('x'));
        h.bridge.applyExternalChange(next, at, 0, 1);
        QCOMPARE(h.bridge.markdown(), next);
        QCOMPARE(h.document.blockCount(), blocks);
        QVERIFY(!changes.isEmpty());
        for (const QList<QVariant> &change : std::as_const(changes)) {
            QVERIFY(change[0].toInt() >= blockStart);
            QVERIFY(change[0].toInt() + change[2].toInt() <= blockEnd + 1);
        }
    }

    // A fence opened from outside turns what follows into code, up to the end: that much is
    // parsed again, and nothing before it.
    void outsideFenceReparsesOnlyWhatFollows_data()
    {
        QTest::addColumn<int>("repeats");
        QTest::addColumn<bool>("waitBetween");
        QTest::addColumn<bool>("changeAbove"); // one more change, above the end being parsed
        QTest::newRow("short end, in place") << 20 << true << false;
        QTest::newRow("long end, parsed on a worker") << 200 << true << false;
        QTest::newRow("long end, typed on while it is parsed") << 200 << false << false;
        QTest::newRow("long end, a change above it meanwhile") << 200 << false << true;
    }

    void outsideFenceReparsesOnlyWhatFollows()
    {
        QFETCH(int, repeats);
        QFETCH(bool, waitBetween);
        QFETCH(bool, changeAbove);
        const QString doc = sample.repeated(repeats);
        Harness h;
        h.load(doc);
        const int at = int(doc.indexOf(QLatin1String("Plain *end*"), doc.size() / 2));
        const int kept = h.document.find(QStringLiteral("Plain end"), int(h.document.characterCount() / 2)).block().position();
        QSignalSpy changes(&h.document, &QTextDocument::contentsChange);
        const auto settle = [&] { QTRY_VERIFY_WITH_TIMEOUT(!h.bridge.isLoading(), 20000); };
        for (const QString &typed : {QStringLiteral("```"), QStringLiteral("\nint x;"), QStringLiteral("\n~~~\n")}) {
            const int p = int(h.model.size() - (doc.size() - at)) ;
            h.changeOutside(p, 0, typed + (typed.startsWith(u'`') ? QStringLiteral("\n") : QString()));
            QCOMPARE(h.bridge.markdown(), h.model); // at once, even while the end is parsed
            QCOMPARE(h.bridge.isLoading(), repeats > 20);
            if (waitBetween)
                settle();
        }
        if (changeAbove)
            h.changeOutside(0, 0, QStringLiteral("Above. "));
        settle();
        QCOMPARE(h.bridge.markdown(), h.model);
        QVERIFY(h.bridge.isConsistent());
        Harness fresh;
        fresh.load(h.model);
        QCOMPARE(h.shown(), fresh.shown());
        QVERIFY(!changes.isEmpty());
        if (!changeAbove) {
            for (const QList<QVariant> &change : std::as_const(changes))
                QVERIFY2(change[0].toInt() >= kept - 200, qPrintable(QString::number(change[0].toInt())));
        }
        QTextCursor cursor(&h.document);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringLiteral("!"));
        QCOMPARE(h.model, FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm()));
        cursor.setPosition(5);
        cursor.insertText(QStringLiteral("?"));
        QCOMPARE(h.model, FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm()));
    }

    // A fence opened from outside runs to the end, where the file's blank lines become code: an
    // edit in the formatted editor afterwards keeps them.
    void outsideOpenFenceKeepsTheBlankLinesAtTheEnd()
    {
        const QString doc = QStringLiteral("# Notes\n\nFirst.\n\nSecond *part*.\n\n\n");
        Harness h;
        h.load(doc);
        h.changeOutside(int(doc.indexOf(QLatin1String("Second"))), 0, QStringLiteral("```\n"));
        QTRY_VERIFY(!h.bridge.isLoading());
        const QString meaning = MarkdownSourceMap::renderedMeaning(h.model);
        QTextCursor cursor(&h.document);
        cursor.setPosition(2);
        cursor.insertText(QStringLiteral("x"));
        cursor.deletePreviousChar();
        QCOMPARE(MarkdownSourceMap::renderedMeaning(h.model), meaning);
        QCOMPARE(h.model, FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm()));
        Harness fresh;
        fresh.load(h.bridge.markdown());
        QCOMPARE(h.shown(), fresh.shown());
    }

    // A definition added or removed from outside changes the parts that use its label, wherever
    // they stand: they show as a fresh load shows them, and a later edit keeps their meaning.
    void outsideDefinitionReachesItsUses()
    {
        const QString use = QStringLiteral("See [the notes][Ref] first.\n\n");
        const QString doc = use + sample.repeated(10);
        Harness h;
        h.load(doc);
        const QString definition = QStringLiteral("\n[ref]: https://example.org/notes\n");
        h.changeOutside(int(h.model.size()), 0, definition);
        Harness fresh;
        fresh.load(h.model);
        QCOMPARE(h.shown(), fresh.shown());
        QVERIFY(h.shown().startsWith(QStringLiteral("<source>See [the notes][Ref] first.")));
        QTextCursor cursor(&h.document);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringLiteral("!"));
        QVERIFY(h.model.startsWith(use)); // the use stays a reference link
        QCOMPARE(h.model, FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm()));
        // And back: without the definition the use is plain text again.
        const int at = int(h.model.indexOf(definition.mid(1)));
        h.changeOutside(at, int(definition.size()) - 1, QString());
        Harness again;
        again.load(h.model);
        QCOMPARE(h.shown(), again.shown());
    }

    // A file just opened holds its codec form as the places where it differs from the file; the
    // first change, wherever it is and from whichever side, must still see all of them.
    void firstChangeAfterLoadSeesEveryDifference_data()
    {
        QTest::addColumn<bool>("outside");
        QTest::addColumn<double>("where");
        for (const bool outside : {false, true})
            for (const double where : {0.0, 0.5, 1.0})
                QTest::addRow("%s at %.1f", outside ? "outside" : "formatted", where) << outside << where;
    }

    void firstChangeAfterLoadSeesEveryDifference()
    {
        QFETCH(bool, outside);
        QFETCH(double, where);
        QString doc;
        for (int i = 0; i < 40; ++i)
            doc += sample + QStringLiteral("+ item %1\n\n").arg(i);
        Harness h;
        h.load(doc);
        QCOMPARE(h.bridge.markdown(), doc);
        QVERIFY(h.bridge.isConsistent());
        if (outside) {
            const int at = int(h.model.lastIndexOf(u'\n', int(where * (h.model.size() - 1))));
            h.changeOutside(at, 0, QStringLiteral("\nAdded outside.\n"));
            QCOMPARE(h.bridge.markdown(), h.model);
            QVERIFY(h.bridge.isConsistent());
        }
        QTextCursor cursor(&h.document);
        cursor.setPosition(int(where * (h.document.characterCount() - 1)));
        cursor.movePosition(QTextCursor::EndOfBlock);
        cursor.insertText(QStringLiteral("x"));
        QCOMPARE(h.model, h.bridge.markdown());
        QCOMPARE(h.model, FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm()));
        QVERIFY(h.bridge.isConsistent());
        QVERIFY(!h.model.contains(QStringLiteral("\n+ item"))); // every difference written in the codec's form
        QVERIFY(h.model.contains(QStringLiteral("* one\n* two\n  - nested"))); // source parts as they stand
    }

    // One key after a load, in files whose codec form differs from them in several places: the
    // change handed on makes the file the codec form, and the definitions the document keeps are
    // those of what it now holds (an outside change parses a use of them again).
    void firstKeyAfterLoadWritesTheCodecForm_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("after"); // the key goes after this text; empty: at the start
        QTest::addColumn<QString>("use");   // an outside change is made after this text
        const QString lists = QStringLiteral("* a\n* b\n\nText _em_ here.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n* c\n* d\n");
        const QString defs = QStringLiteral("[r]: https://e.com/1\n\nPara one [one][r] end.\n\n* a\n* b\n\n"
                                            "Para two [two][s] end.\n\n[s]: https://e.com/2\n");
        QTest::newRow("lists, in the first item") << lists << QStringLiteral("\u2022\ta") << QStringLiteral("Text");
        QTest::newRow("lists, in the middle") << lists << QStringLiteral("Text _e") << QStringLiteral("b");
        QTest::newRow("lists, at the end") << lists << QStringLiteral("\u2022\td") << QStringLiteral("Text");
        QTest::newRow("setext heading, at the start") << QStringLiteral("Title\n=====\n\n* a\n\nbody _e_ x") << QString()
                                                      << QStringLiteral("body");
        QTest::newRow("CR LF, no final line break") << QString(lists).replace(u'\n', QStringLiteral("\r\n")).chopped(2)
                                                    << QStringLiteral("Text _e") << QStringLiteral("b");
        // The definitions are source lines; a use of an undefined label is plain text.
        QTest::newRow("definition before its use, changed") << defs << QStringLiteral("[r") << QStringLiteral("Para one");
        QTest::newRow("definition after its use, changed") << defs << QStringLiteral("\n[s") << QStringLiteral("Para two");
        QTest::newRow("definitions, key elsewhere") << defs << QStringLiteral("\u2022\ta") << QStringLiteral("Para two");
        QTest::newRow("definition made by the key")
            << QStringLiteral("Para [one][q] end.\n\n* a\n\n[q: https://e.com/q\n") << QStringLiteral("\n[q")
            << QStringLiteral("Para");
    }

    void firstKeyAfterLoadWritesTheCodecForm()
    {
        QFETCH(QString, file);
        QFETCH(QString, after);
        QFETCH(QString, use);
        Harness h;
        h.load(file);
        QCOMPARE(h.bridge.markdown(), file);
        QTextCursor cursor(&h.document);
        if (!after.isEmpty()) {
            const int at = positionOfText(h.document, after);
            QVERIFY2(at >= 0, qPrintable(after));
            cursor.setPosition(at + int(after.size()));
        }
        cursor.insertText(after == QLatin1String("\n[q") ? QStringLiteral("]") : QStringLiteral("x"));
        QCOMPARE(h.changes, 1);
        const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
        QVERIFY2(h.model == reference, qPrintable(parting(h.model, reference)));
        QCOMPARE(h.bridge.markdown(), h.model);
        QVERIFY(h.bridge.isConsistent());
        // Parsed again with the definitions kept: shown as a fresh load of the same text shows it.
        const int at = int(h.model.indexOf(use));
        QVERIFY2(at >= 0, qPrintable(use));
        h.changeOutside(at + int(use.size()), 0, QStringLiteral(" y"));
        Harness fresh;
        fresh.load(h.model);
        QCOMPARE(h.shown(), fresh.shown());
        QCOMPARE(h.bridge.markdown(), h.model);
    }

    void asyncLoadShowsTheSameDocument()
    {
        QString big;
        for (int i = 0; i < 400; ++i)
            big += sample;
        Harness h;
        bool first = false, done = false;
        h.bridge.loadAsync(big, [&] { first = true; }, [&] { done = true; });
        QCOMPARE(h.bridge.markdown(), big);
        QTRY_VERIFY(first);
        QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
        Harness sync;
        sync.load(big);
        QCOMPARE(h.shown(), sync.shown());
        // Every block looks as it does after a load at once, the slice after the first screen too.
        QCOMPARE(h.document.blockCount(), sync.document.blockCount());
        for (QTextBlock a = h.document.firstBlock(), b = sync.document.firstBlock(); a.isValid(); a = a.next(), b = b.next())
            QVERIFY2(StyledTextDocument::blockFormats(a) == StyledTextDocument::blockFormats(b),
                     qPrintable(QStringLiteral("block %1: %2").arg(a.blockNumber()).arg(a.text())));
        QCOMPARE(h.document.isUndoAvailable(), false);
        QTextCursor cursor(&h.document);
        cursor.setPosition(h.document.characterCount() / 2);
        cursor.insertText(QStringLiteral("x"));
        QCOMPARE(h.bridge.markdown(), FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm()));
    }

    // A long document goes in over many slices (the first screen on its own for the longest):
    // every block ends up as a load at once makes it.
    void aLoadInSlicesEqualsALoadAtOnce_data()
    {
        QTest::addColumn<QString>("part");
        QTest::addColumn<int>("copies");
        QTest::newRow("tables") << QStringLiteral("| a | b |\n|---|:-:|\n| 1 | **2** |\n| x | `y` |\n\nAfter the table.\n\n") << 300;
        QTest::newRow("lists") << QStringLiteral("* one\n* two\n  - nested\n\n1. first\n2. second\n\n- [ ] open\n- [x] done\n\n") << 300;
        QTest::newRow("code blocks") << QStringLiteral("```cpp\nint main() {\n\treturn 0;\n}\n```\n\n    indented\n\nText.\n\n") << 300;
        QTest::newRow("source parts") << QStringLiteral("<div>\nraw *html*\n</div>\n\n<!-- note -->\n\nTitle\n---\n\n") << 300;
        QTest::newRow("images") << QStringLiteral("![alt *text*](img/a.png \"title\") and [link](https://example.com)\n\n") << 400;
        QTest::newRow("quotes and breaks") << QStringLiteral("> quoted\n> more\n\nline  \nbreak\n\n---\n\n") << 300;
        QTest::newRow("mixed, first screen alone") << sample << 300;
        QTest::newRow("paragraph separators") << QStringLiteral("One\u2029two *x*\n\n") << 400;
        QTest::newRow("no final line break") << QStringLiteral("# Head\n\nText with *it*.\n\n") << 300;
        // Over 1 MB: filled from longer and longer starts while the whole is parsed.
        QTest::newRow("long, from starts") << sample << 3700;
        // The first screen is cut after a list's first paragraph: alone it shows as a list item,
        // whole as source. The whole does not begin as that start does.
        QTest::newRow("long, a start cut in a list item") << QStringLiteral("Text.\n\n- one\n\n  more\n\n") << 48000;
    }
    void aLoadInSlicesEqualsALoadAtOnce()
    {
        QFETCH(QString, part);
        QFETCH(int, copies);
        QString markdown = part.repeated(copies);
        if (QByteArray(QTest::currentDataTag()) == "no final line break")
            markdown += QStringLiteral("Last line");
        Harness sliced;
        bool done = false;
        sliced.bridge.loadAsync(markdown, {}, [&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
        Harness whole;
        whole.load(markdown);
        QVERIFY(whole.document.blockCount() > 600); // several slices
        const QString difference = firstDifference(sliced.document, whole.document);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // A long document is chunked and written stretch by stretch while the rest is split, each
    // stretch's last chunk going on with the next: its map and normal form are those of the
    // whole worked out at once.
    void aDocumentChunkedInStretchesMapsAsAWhole_data()
    {
        QTest::addColumn<QString>("markdown");
        // Stretches are cut between two plain paragraphs.
        const QString plain = QStringLiteral("A *plain* paragraph.\n\nAnother one.\n\n");
        QString noDefinitions = sample + plain;
        noDefinitions.replace(QStringLiteral("[ref][r]"), QStringLiteral("[ref](https://example.com)"));
        noDefinitions.remove(QStringLiteral("[r]: https://example.com\n"));
        QTest::newRow("mixed") << noDefinitions.repeated(4000);
        QTest::newRow("a definition at the end")
            << QStringLiteral("Uses [ref][r].\n\n") + noDefinitions.repeated(4000) + QStringLiteral("[r]: https://example.com\n");
        QTest::newRow("CRLF") << QString(noDefinitions).replace(u'\n', QStringLiteral("\r\n")).repeated(4000);
        QTest::newRow("loose lists")
            << (QStringLiteral("- one\n\n- two\n\n  more\n\n> q\n>\n> r\n\n") + plain).repeated(15000);
        QTest::newRow("paragraph separators, no final line break")
            << QStringLiteral("One\u2029two *x*\n\n# Head\n\n").repeated(60000) + QStringLiteral("- last");
        QTest::newRow("ends in a list item") << noDefinitions.repeated(4000) + QStringLiteral("- last\n");
    }
    void aDocumentChunkedInStretchesMapsAsAWhole()
    {
        QFETCH(QString, markdown);
        const MarkdownRichTextCodec codec(17);
        int stretches = 0;
        bool stood = true;
        const auto inStretches =
            MarkdownLoader::prepareInStretches(markdown, codec, [&](const StyledText &, int) { ++stretches; }, stood);
        const auto whole = MarkdownLoader::prepare(markdown, codec, std::nullopt);
        QVERIFY2(stretches >= 3, qPrintable(QString::number(stretches)));
        QCOMPARE(inStretches->styled.text(), whole->styled.text());
        QCOMPARE(inStretches->chunks.size(), whole->chunks.size());
        for (size_t c = 0; c < whole->chunks.size(); ++c) {
            const MarkdownRun &a = inStretches->chunks[c], &b = whole->chunks[c];
            QVERIFY2(a.length == b.length && a.blocks == b.blocks && a.chunk().length == b.chunk().length
                         && a.chunk().kind == b.chunk().kind && a.chunk().group == b.chunk().group,
                     qPrintable(QStringLiteral("chunk %1").arg(c)));
        }
        QCOMPARE(inStretches->normalised, whole->normalised);
        QCOMPARE(inStretches->normal, whole->normal);
        QCOMPARE(inStretches->normalPatches.size(), whole->normalPatches.size());
        for (size_t p = 0; p < whole->normalPatches.size(); ++p) {
            const auto &a = inStretches->normalPatches[p], &b = whole->normalPatches[p];
            QVERIFY2(a.position == b.position && a.length == b.length && a.text == b.text,
                     qPrintable(QStringLiteral("patch %1").arg(p)));
        }
    }

    // A paragraph of many lines, longer than a slice holds, is filled a part at a time, and ends
    // as a load at once leaves it: text, formats and looks, the runs cut between parts included.
    void aParagraphLongerThanASliceIsFilledInParts()
    {
        QString markdown;
        for (int i = 0; markdown.size() < 900000; ++i)
            markdown += QStringLiteral("lorem ipsum dolor sit amet, sed do eiusmod [tempor %1](https://example.com/p%1)\n").arg(i);
        // As in the editor: the layout draws the looks from the blocks.
        QTextDocument sliced, whole;
        sliced.setDocumentLayout(new IncrementalDocumentLayout(&sliced));
        whole.setDocumentLayout(new IncrementalDocumentLayout(&whole));
        MarkdownRichTextCodec codec(17);
        FormattedDocumentBridge slicedBridge(&sliced, &codec), wholeBridge(&whole, &codec);
        int inserts = 0, largest = 0;
        QObject::connect(&sliced, &QTextDocument::contentsChange, &sliced, [&](int, int, int added) {
            inserts += added > 0;
            largest = std::max(largest, added);
        });
        bool done = false;
        slicedBridge.loadAsync(markdown, {}, [&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
        wholeBridge.load(markdown);
        QCOMPARE(whole.blockCount(), 1);
        QVERIFY2(inserts >= 3 && largest < whole.characterCount() / 2,
                 qPrintable(QStringLiteral("%1 inserts, the largest %2").arg(inserts).arg(largest)));
        const QString difference = firstDifference(sliced, whole);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // An editor built for a document just read is then told that its text came from disk: the
    // same text again goes on with the load under way instead of emptying what is shown and
    // parsing it all again.
    void theSameTextAgainGoesOnWithTheLoad()
    {
        // About 600 KB, shown in slices; its start parses alone as it does in the whole.
        const QString big = QStringLiteral("# Part\n\nA paragraph with *emphasis* and `code`.\n\n- one\n- two\n\n")
                                .repeated(10000);
        Harness h;
        bool first = false, firstDone = false, done = false;
        h.bridge.loadAsync(big, [&] { first = true; }, [&] { firstDone = true; });
        QTRY_VERIFY_WITH_TIMEOUT(first, 60000);
        // Well into the fill, past what a first slice holds.
        QTRY_VERIFY_WITH_TIMEOUT(h.document.blockCount() > 2000 || firstDone, 120000);
        QVERIFY(!firstDone);
        int removals = 0;
        QObject::connect(&h.document, &QTextDocument::contentsChange, &h.document,
                         [&](int, int removed, int added) { removals += removed > added ? 1 : 0; });
        bool againFirst = false;
        h.bridge.loadAsync(big, [&] { againFirst = true; }, [&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
        QVERIFY(againFirst);
        QVERIFY(!firstDone); // the callbacks are the new ones
        QCOMPARE(removals, 0);
        Harness sync;
        sync.load(big);
        QCOMPARE(h.shown(), sync.shown());
        QCOMPARE(h.bridge.markdown(), big);

    }

    // The editor's layout waits while a load fills the document in slices, and goes on once the
    // fill ends, however it ends: finished, or replaced by a load at once.
    void theLayoutGoesOnAfterAFill()
    {
        const QString big = sample.repeated(2000);
        for (const bool replaced : {false, true}) {
            QTextDocument document;
            auto *layout = new IncrementalDocumentLayout(&document);
            document.setDocumentLayout(layout);
            MarkdownRichTextCodec codec(17);
            FormattedDocumentBridge bridge(&document, &codec);
            bool first = false, done = false;
            bridge.loadAsync(big, [&] { first = true; }, [&] { done = true; });
            QTRY_VERIFY_WITH_TIMEOUT(first, 60000);
            if (replaced)
                bridge.load(sample);
            else
                QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
            QTRY_VERIFY_WITH_TIMEOUT(!layout->isLayoutPending(), 60000);
        }
    }

    // While the parse of a load runs, the bridge waits for it without a timer: an idle window is
    // woken when the parse ends, not every few milliseconds to look.
    void aLoadWaitsForItsParseWithoutPolling()
    {
        struct TimerCount : QObject {
            int timers = 0;
            bool eventFilter(QObject *, QEvent *event) override
            {
                if (event->type() == QEvent::Timer)
                    ++timers;
                return false;
            }
        } count;
        const QString big = sample.repeated(2000); // about 600 KB: its parse takes a while
        Harness h;
        bool done = false;
        qApp->installEventFilter(&count);
        h.bridge.loadAsync(big, {}, [&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
        qApp->removeEventFilter(&count);
        QVERIFY2(count.timers < 3, qPrintable(QString::number(count.timers)));
        QCOMPARE(h.bridge.markdown(), big);
        Harness sync;
        sync.load(big);
        QCOMPARE(h.shown(), sync.shown());
    }

    // An edit of the document before its load ended (the editor takes none meanwhile, but the
    // bridge must not wait for the parse): when the load is done, the document and the Markdown
    // agree, and the next edit is taken as usual.
    void anEditDuringALoadLeavesTheDocumentConsistent()
    {
        const QString big = sample.repeated(2000);
        Harness h;
        bool done = false;
        h.model = big;
        h.bridge.loadAsync(big, {}, [&] { done = true; });
        QTextCursor cursor(&h.document);
        cursor.insertText(QStringLiteral("early "));
        QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
        QVERIFY(h.bridge.isConsistent());
        h.model = h.bridge.markdown();
        cursor.setPosition(h.document.characterCount() / 2);
        cursor.insertText(QStringLiteral("x"));
        QCOMPARE(h.bridge.markdown(), FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm()));
        QCOMPARE(h.model, h.bridge.markdown());
    }

    // Typing in the raw editor while the formatted side still loads: each change starts the
    // load again, and never waits for the parse it replaces.
    void outsideChangesDuringALoadDoNotWaitForIt()
    {
        const QString big = sample.repeated(2000); // about 600 KB
        Harness h;
        bool done = false;
        h.model = big;
        h.bridge.loadAsync(big, {}, [&] { done = true; });
        for (int i = 0; i < 4; ++i) {
            const int at = int(h.model.indexOf(QLatin1String("Plain *end*"), h.model.size() / 2));
            h.model.insert(at, QStringLiteral("word "));
            h.bridge.applyExternalChange(h.model, at, 0, 5);
            // Started again, not finished in place.
            QVERIFY(h.bridge.isLoading());
        }
        QCOMPARE(h.bridge.markdown(), h.model);
        QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
        Harness fresh;
        fresh.load(h.model);
        QCOMPARE(h.shown(), fresh.shown());
    }

    // Formatted edits, and outside changes as split mode hands them on, in random order.
    void randomEditsKeepIncrementalEqualToWholeDocument()
    {
        QString md = sample;
        const QDir corpus(CodecTest::dataDir() + QStringLiteral("/corpus"));
        for (const QString &name : corpus.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name).mid(0, 5))
            md += QLatin1Char('\n') + CodecTest::readFile(corpus.filePath(name));
        const QStringList pastes = {QStringLiteral("- pasted\n- items"), QStringLiteral("# Head\n\ntext **b**"),
                                    QStringLiteral("```\ncode\n```"), QStringLiteral("Setext\n---")};
        for (quint32 seed : {1u, 2u, 3u, 4u, 5u}) {
            Harness h;
            h.load(md);
            QRandomGenerator random(seed);
            bool changedOutside = false; // the model changed outside since the last formatted edit
            for (int step = 0; step < 250; ++step) {
                const int size = h.document.characterCount() - 1;
                const int at = int(random.bounded(size + 1));
                QTextCursor cursor(&h.document);
                cursor.setPosition(at);
                const int op = int(random.bounded(9));
                const int changesBefore = h.changes;
                QString what;
                if (op == 8) {
                    // Split mode: the raw editor types, pastes or deletes; the model holds it as is.
                    const int p = int(random.bounded(h.model.size() + 1));
                    const int r = std::min(int(random.bounded(4)), int(h.model.size()) - p);
                    h.changeOutside(p, r,
                                    QStringList{QStringLiteral("x"), QStringLiteral("\n\n"), QStringLiteral("* "),
                                                QStringLiteral("**b"), QStringLiteral("[r]: https://e.org\n"),
                                                QString()}[int(random.bounded(6))]);
                    changedOutside = true;
                    QVERIFY2(h.bridge.markdown() == h.model,
                             qPrintable(QStringLiteral("outside: seed %1 step %2 ").arg(seed).arg(step)
                                        + parting(h.bridge.markdown(), h.model)));
                    QVERIFY2(h.bridge.isConsistent(), qPrintable(QStringLiteral("maps: seed %1 step %2").arg(seed).arg(step)));
                    continue;
                } else if (op == 0 || op == 1) {
                    what = QStringLiteral("type");
                    const QTextCharFormat format = StyledTextDocument::typingFormat(h.codec, cursor.charFormat());
                    cursor.insertText(QStringList{QStringLiteral("x"), QStringLiteral("ab "), QStringLiteral("*"),
                                                  QStringLiteral("[")}[int(random.bounded(4))],
                                      format);
                } else if (op == 2) {
                    what = QStringLiteral("delete");
                    cursor.setPosition(std::min(size, at + int(random.bounded(300))), QTextCursor::KeepAnchor);
                    cursor.removeSelectedText();
                } else if (op == 3) {
                    what = QStringLiteral("return in list");
                    QTextBlock block = h.document.findBlock(at);
                    while (block.isValid()
                           && !StyledTextDocument::attributesAt(&h.document, block.position())
                                   .effectiveBlockStyle()
                                   .startsWith(QLatin1String("bullet")))
                        block = block.next();
                    if (!block.isValid())
                        continue;
                    TextAttributes marker;
                    marker.setBlockStyle(QStringLiteral("bullet"));
                    marker.setGeneratedMarker(true);
                    TextAttributes style;
                    style.setBlockStyle(QStringLiteral("bullet"));
                    cursor.setPosition(block.position() + block.length() - 1);
                    cursor.beginEditBlock();
                    cursor.insertBlock(block.blockFormat(), StyledTextDocument::charFormat(h.codec.typingAttributes(style)));
                    cursor.insertText(MarkdownRichTextCodec::bulletMarker, StyledTextDocument::charFormat(marker));
                    cursor.endEditBlock();
                } else if (op == 4) {
                    what = QStringLiteral("toggle");
                    const int box = h.document.toPlainText().indexOf(QRegularExpression(QStringLiteral("[\u2610\u2611]")), at);
                    if (box < 0)
                        continue;
                    StyledTextDocument::toggleTask(h.codec, &h.document, box);
                } else if (op == 5) {
                    what = QStringLiteral("paste");
                    QTextDocument source;
                    StyledTextDocument::load(&source, h.codec.parseMarkdown(pastes[int(random.bounded(pastes.size()))]));
                    cursor.insertFragment(QTextDocumentFragment(&source));
                } else if (op == 6) {
                    what = QStringLiteral("undo");
                    h.document.undo();
                } else {
                    what = QStringLiteral("redo");
                    h.document.redo();
                }
                if (h.changes == changesBefore && changedOutside)
                    continue; // nothing was edited: the outside text stands
                changedOutside = false;
                if (h.changes == 0)
                    continue; // nothing was edited yet: the loaded text stands
                QVERIFY2(h.bridge.isConsistent(), qPrintable(QStringLiteral("maps: seed %1 step %2").arg(seed).arg(step)));
                const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
                QVERIFY2(h.bridge.markdown() == reference,
                         qPrintable(QStringLiteral("seed %1 step %2 (%3) ").arg(seed).arg(step).arg(what)
                                    + parting(h.bridge.markdown(), reference)));
                QVERIFY2(h.model == h.bridge.markdown(),
                         qPrintable(QStringLiteral("model: seed %1 step %2 (%3)").arg(seed).arg(step).arg(what)));
            }
        }
    }

    // Keys in a long line shown as source: after each, the line looks as a fresh load of the
    // Markdown shows it and the Markdown is the whole-document path's, however far the key's
    // effect reaches (a star that pairs with one thousands of characters before it).
    void keysInALongSourceLineLookAsAFreshLoad_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("edits"); // "position:removed:text", position -1 the end

        const auto repeated = [](const QString &unit, int length) {
            QString s;
            while (s.size() < length)
                s += unit;
            return s;
        };
        const QString html = QStringLiteral("<b>x</b> ");
        QTest::newRow("delimiters") << repeated(QStringLiteral("*_[`]!(*"), 6000)
                                    << QStringList{QStringLiteral("-1:0:e"), QStringLiteral("-1:0: "), QStringLiteral("3000:0:e"),
                                                   QStringLiteral("3001:0:*"), QStringLiteral("2999:0:`"), QStringLiteral("10:3:"),
                                                   QStringLiteral("4000:0:["), QStringLiteral("4001:0:]"), QStringLiteral("-1:0:_")};
        QTest::newRow("code spans") << html + repeated(QStringLiteral("a `b` c ``d`` e ` "), 6000)
                                    << QStringList{QStringLiteral("3000:0:`"), QStringLiteral("3000:1:"), QStringLiteral("-1:0:``"),
                                                   QStringLiteral("100:0:x"), QStringLiteral("5000:0:\\")};
        QTest::newRow("links") << html + repeated(QStringLiteral("[a](u) [b] <http://x.y> https://e.org/p ![c](d) <i>t</i> "), 6000)
                               << QStringList{QStringLiteral("3000:0:("), QStringLiteral("3100:0:)"), QStringLiteral("2000:0:<"),
                                              QStringLiteral("2500:0:>"), QStringLiteral("-1:0:[z"), QStringLiteral("-1:0:]"),
                                              QStringLiteral("4000:0:https://q")};
        QTest::newRow("a pairing far away") << html + QStringLiteral("*") + repeated(QStringLiteral("word _and_ ~~more~~ "), 6000)
                                            << QStringList{QStringLiteral("-1:0:e"), QStringLiteral("-1:0:*"), QStringLiteral("-1:0:x"),
                                                           QStringLiteral("-2:1:"), QStringLiteral("3000:0:~"), QStringLiteral("3000:0:_"),
                                                           QStringLiteral("20:0:**")};
        QTest::newRow("quote markers") << QString(3000, u'>') + QStringLiteral(" deep *a*")
                                       << QStringList{QStringLiteral("-1:0:e"), QStringLiteral("-1:0:*"), QStringLiteral("1500:0:x"),
                                                      QStringLiteral("-1:0: "), QStringLiteral("2999:1:")};
    }

    void keysInALongSourceLineLookAsAFreshLoad()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, edits);
        const QString md = QStringLiteral("Before.\n\n") + line + QStringLiteral("\n\nAfter.\n");
        Harness h;
        h.load(md);
        const QTextBlock shownLine = h.document.findBlockByNumber(1);
        QCOMPARE(StyledTextDocument::attributesAt(&h.document, shownLine.position()).blockStyle(), MarkdownSourceMap::sourceStyle);
        for (const QString &edit : edits) {
            const QStringList parts = edit.split(u':');
            const QTextBlock block = h.document.findBlockByNumber(1);
            const int length = block.length() - 1;
            const int position = parts[0] == QLatin1String("-1") ? length : parts[0] == QLatin1String("-2") ? length - 1
                                                                                                     : parts[0].toInt();
            QTextCursor cursor(&h.document);
            cursor.setPosition(block.position() + position);
            if (parts[1].toInt() > 0) {
                cursor.setPosition(block.position() + position + parts[1].toInt(), QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            }
            const QString typed = parts.mid(2).join(u':');
            for (const QChar c : typed)
                cursor.insertText(QString(c), StyledTextDocument::typingFormat(h.codec, cursor.charFormat()));

            const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
            QVERIFY2(h.bridge.markdown() == reference, qPrintable(edit + u' ' + parting(h.bridge.markdown(), reference)));
            QCOMPARE(h.model, h.bridge.markdown());
            Harness fresh;
            fresh.load(h.bridge.markdown());
            QCOMPARE(fresh.document.blockCount(), h.document.blockCount());
            for (QTextBlock x = h.document.firstBlock(), y = fresh.document.firstBlock(); x.isValid(); x = x.next(), y = y.next()) {
                QCOMPARE(x.text(), y.text());
                QVERIFY2(x.blockFormat() == y.blockFormat(), qPrintable(edit));
                const auto shown = StyledTextDocument::blockFormats(x);
                const auto loaded = StyledTextDocument::blockFormats(y);
                qsizetype differs = 0;
                while (differs < std::min(shown.size(), loaded.size()) && shown[differs] == loaded[differs])
                    ++differs;
                QVERIFY2(shown == loaded, qPrintable(QStringLiteral("%1: block %2, %3 runs against %4, first difference at run %5")
                                                         .arg(edit).arg(x.blockNumber()).arg(shown.size()).arg(loaded.size()).arg(differs)));
            }
        }
    }

    // Keys in a document that is one long formatted paragraph, its last block empty or not: the
    // Markdown after each is what a fresh write of the document gives, characters that need an
    // escape (or end one) among them.
    void keysInALongParagraphWriteAsAFreshWrite_data()
    {
        QTest::addColumn<QString>("markdown");
        QString prose;
        while (prose.size() < 20000)
            prose += QStringLiteral("lorem ipsum *dolor* sit `amet`, [link](u) elit ");
        QTest::newRow("the whole document") << prose;
        QTest::newRow("then an empty paragraph") << prose + QStringLiteral("\n\n\u00a0");
        QTest::newRow("after a heading") << QStringLiteral("# Head\n\n") + prose;
    }

    void keysInALongParagraphWriteAsAFreshWrite()
    {
        QFETCH(QString, markdown);
        Harness h;
        h.load(markdown);
        QTextBlock block = h.document.firstBlock(); // the long one
        for (QTextBlock b = block; b.isValid(); b = b.next())
            if (b.length() > block.length())
                block = b;
        const int middle = block.position() + block.length() / 2;
        // position in the block (-1 its end), characters removed after it, text typed there
        const struct { int at; int removed; QString typed; } keys[] = {
            {0, 0, QStringLiteral("e")}, {0, 0, QStringLiteral("*")}, {0, 0, QStringLiteral("_")},
            {0, 0, QStringLiteral("\\")}, {0, 0, QStringLiteral("<")}, {0, 0, QStringLiteral("[")},
            {1, 0, QStringLiteral("]")}, {0, 2, QString()}, {-1, 0, QStringLiteral("*x")},
            {-1, 0, QStringLiteral("\\")}, {-1, 0, QStringLiteral("# ")}, {-2, 0, QStringLiteral("1. ")}};
        for (const auto &key : keys) {
            const QTextBlock now = h.document.findBlockByNumber(block.blockNumber());
            const int position = key.at == -1 ? now.position() + now.length() - 1
                : key.at == -2                ? now.position()
                                              : middle + key.at;
            QTextCursor cursor(&h.document);
            cursor.setPosition(position);
            if (key.removed > 0) {
                cursor.setPosition(position + key.removed, QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            }
            for (const QChar c : key.typed)
                cursor.insertText(QString(c), StyledTextDocument::typingFormat(h.codec, cursor.charFormat()));
            const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
            QVERIFY2(h.bridge.markdown() == reference,
                     qPrintable(key.typed + u' ' + parting(h.bridge.markdown(), reference)));
            QCOMPARE(h.model, h.bridge.markdown());
        }
    }

    // A key in a long paragraph rewrites one piece of its Markdown where nothing around it can
    // change how the rest is written; elsewhere the whole paragraph is written. Either way the
    // Markdown is the whole write's.
    void keysInALongParagraphWritePiecesAsTheWhole_data()
    {
        QTest::addColumn<QString>("anchor"); // its occurrence after the middle of the paragraph
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("removed");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("piecewise");
        QTest::addColumn<int>("nextOffset"); // where a next key "9" goes, from the same place
        const auto row = [](const char *name, const char *anchor, int offset, int removed, const char *typed,
                            bool piecewise, int nextOffset = 1) {
            QTest::newRow(name) << QString::fromUtf8(anchor) << offset << removed << QString::fromUtf8(typed) << piecewise
                                << nextOffset;
        };
        row("plain word", "plain words", 3, 0, "x", true);
        row("space between words", "words here", 5, 0, " ", true);
        row("pasted words", "words here", 5, 0, "ab cd", true);
        row("inside bold", "bold words", 2, 0, "x", true);
        row("inside a link's text", "link text", 2, 0, "x", true);
        row("inside inline code", "code span", 2, 0, "x", true);
        row("after a run's last letter", "bold words", 10, 0, "y", true);
        row("before a run's first letter", "bold words", 0, 0, "y", true);
        row("inside snake_case", "snake_case", 3, 0, "q", true);
        row("Backspace of a run's last letter", "bold words", 9, 1, "", true);
        row("Delete right after a run", "bold words", 10, 1, "", false);
        row("Delete of a run's first letter", "bold words", 0, 1, "", false);
        row("Delete of a whole short run", "italic", 0, 6, "", false);
        row("*", "plain words", 3, 0, "*", false);
        row("_", "plain words", 3, 0, "_", false);
        row("_ beside another", "snake_case", 6, 0, "_", false);
        row("_ that pairs with one far off", "plain words", 6, 0, "_", false);
        row("backslash", "plain words", 3, 0, "\\", false);
        row("<", "plain words", 0, 0, "<", false);
        row("[", "plain words", 3, 0, "[", false);
        row("&", "plain words", 0, 0, "&", false);
        row("letter into a reference", "a&b", 2, 0, "m", false);
        row("letters making a reference", "a&b", 2, 0, "ap;", false);
        // "&#1234567;" is a reference, with one more digit it is not.
        row("digits of a reference", "a&b", 2, 0, "#1234567;", false, 3);
        row("~ in a word", "tilde", 2, 0, "~", false);
    }

    void keysInALongParagraphWritePiecesAsTheWhole()
    {
        QFETCH(QString, anchor);
        QFETCH(int, offset);
        QFETCH(int, removed);
        QFETCH(QString, typed);
        QFETCH(bool, piecewise);
        QFETCH(int, nextOffset);
        QString prose;
        for (int i = 0; prose.size() < 30000; ++i) {
            prose += QStringLiteral("plain words here, **bold words** then *italic* and [link text](http://x.y/z) and "
                                    "`code span` plus a&b snake_case and tilde ");
        }
        prose += QStringLiteral("and at last a closing_ one");
        Harness h;
        h.load(QStringLiteral("# Head\n\n") + prose + QStringLiteral("\n\nAfter.\n"));
        const QTextBlock block = h.document.findBlockByNumber(1);
        const auto type = [&](int position, int count, const QString &what) {
            QTextCursor cursor(&h.document);
            cursor.setPosition(position);
            if (count > 0) {
                cursor.setPosition(position + count, QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            }
            for (const QChar c : what)
                cursor.insertText(QString(c), StyledTextDocument::typingFormat(h.codec, cursor.charFormat()));
        };
        const auto check = [&](const char *when) {
            const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
            QVERIFY2(h.bridge.markdown() == reference, qPrintable(when + (u' ' + parting(h.bridge.markdown(), reference))));
            QCOMPARE(h.model, h.bridge.markdown());
            QVERIFY(h.bridge.isConsistent());
        };
        // A first key writes the whole paragraph and maps it.
        type(block.position() + block.text().indexOf(QStringLiteral("words here"), block.length() / 3), 0, QStringLiteral("k"));
        check("first key");
        const QString text = block.text();
        const int position = block.position() + int(text.indexOf(anchor, text.size() / 2)) + offset;
        QVERIFY(position >= block.position() + text.size() / 2);
        const int before = h.bridge.piecewiseEdits();
        type(position, removed, typed);
        check("the key");
        const bool tookPiece = h.bridge.piecewiseEdits() > before;
        // The next key beside it, after either path.
        type(position + nextOffset, 0, QStringLiteral("9"));
        check("a key after it");
        QCOMPARE(tookPiece, piecewise);
    }

    // A file not in the codec's form: the first key, taken through the pieces made while it
    // loaded, writes the codec's form throughout, as a whole write would.
    void aFirstKeyInALongParagraphWritesTheCodecsForm()
    {
        QString prose;
        while (prose.size() < 30000)
            prose += QStringLiteral("words and **bold** here, *it* [a link](u) `code` more ");
        Harness h;
        h.load(QStringLiteral("Some \\!escaped\\! words.\n\n") + prose + QStringLiteral("\n\n* after\n"));
        QTRY_VERIFY(h.bridge.longParagraphReady());
        const QTextBlock block = h.document.findBlockByNumber(1);
        QTextCursor cursor(&h.document);
        cursor.setPosition(block.position() + int(block.text().indexOf(QStringLiteral("words"), block.length() / 2)) + 2);
        cursor.insertText(QStringLiteral("x"), StyledTextDocument::typingFormat(h.codec, cursor.charFormat()));
        QCOMPARE(h.bridge.piecewiseEdits(), 1);
        const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
        QVERIFY2(h.bridge.markdown() == reference, qPrintable(parting(h.bridge.markdown(), reference)));
        QVERIFY(reference.startsWith(QStringLiteral("Some !escaped! words.")) && reference.endsWith(QStringLiteral("- after\n")));
        QCOMPARE(h.model, h.bridge.markdown());
        QVERIFY(h.bridge.isConsistent());
    }

    // Random keys into a long paragraph: the pieces and the whole write never part.
    void randomKeysInALongParagraphWriteAsTheWhole()
    {
        QString prose;
        while (prose.size() < 30000)
            prose += QStringLiteral("words and **bold** here, *it* [a link](u) `code` x_y a&b more ");
        Harness h;
        h.load(prose);
        QRandomGenerator random(7);
        const QString alphabet = QStringLiteral("abcdefgh    xyz*_\\<[]&;#1.`~!");
        for (int k = 0; k < 300; ++k) {
            const int length = h.document.characterCount() - 1;
            const int position = random.bounded(length / 2 - 400, length / 2 + 400);
            QTextCursor cursor(&h.document);
            cursor.setPosition(position);
            if (random.bounded(4) == 0) {
                cursor.setPosition(position + 1 + random.bounded(2), QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            } else {
                cursor.insertText(QString(alphabet[random.bounded(int(alphabet.size()))]),
                                  StyledTextDocument::typingFormat(h.codec, cursor.charFormat()));
            }
            const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
            QVERIFY2(h.bridge.markdown() == reference, qPrintable(QString::number(k) + u' ' + parting(h.bridge.markdown(), reference)));
        }
        QCOMPARE(h.model, h.bridge.markdown());
        QVERIFY2(h.bridge.piecewiseEdits() > 100, qPrintable(QString::number(h.bridge.piecewiseEdits())));
    }

    // An edit at the start of a chunk: whether the chunk before takes it in (a paragraph that
    // now writes nothing after a list item or a quote) or not (a key after a table, code or
    // source lines, which then are not written again), the Markdown is the whole write's.
    void editsBesideAChunkWriteAsTheWhole_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("at");
        QTest::addColumn<int>("removed");
        QTest::addColumn<QString>("inserted");
        const QString table = QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n\nx\n");
        QTest::newRow("emptied after a list item") << QStringLiteral("- a\n\nx\n") << "x" << 1 << "";
        QTest::newRow("emptied between list items") << QStringLiteral("- a\n\nx\n\n- b\n") << "x" << 1 << "";
        QTest::newRow("emptied after a quote") << QStringLiteral("> q\n\nx\n") << "x" << 1 << "";
        QTest::newRow("spaces after a list item") << QStringLiteral("- a\n\nx\n") << "x" << 1 << "  ";
        QTest::newRow("a space after a quote") << QStringLiteral("> q\n\nx\n") << "x" << 1 << " ";
        QTest::newRow("key after a table") << table << "x" << 0 << "y";
        QTest::newRow("emptied after a table") << table << "x" << 1 << "";
        QTest::newRow("key after code") << QStringLiteral("```\nc\n```\n\nx\n") << "x" << 0 << "y";
        QTest::newRow("emptied after code") << QStringLiteral("```\nc\n```\n\nx\n") << "x" << 1 << "";
        QTest::newRow("key after source") << QStringLiteral("Setext\n===\n\nx\n") << "x" << 0 << "y";
        QTest::newRow("emptied after source") << QStringLiteral("Setext\n===\n\nx\n") << "x" << 1 << "";
    }
    void editsBesideAChunkWriteAsTheWhole()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, at);
        QFETCH(int, removed);
        QFETCH(QString, inserted);
        Harness h;
        h.load(markdown);
        // A first key elsewhere, so that the edit below is not the one that writes the codec's form.
        QTextCursor cursor(&h.document);
        cursor.insertText(QStringLiteral("w"), StyledTextDocument::typingFormat(h.codec, cursor.charFormat()));
        cursor.setPosition(int(h.document.toPlainText().lastIndexOf(at)));
        const QTextCharFormat format = StyledTextDocument::typingFormat(h.codec, cursor.charFormat());
        cursor.setPosition(cursor.position() + removed, QTextCursor::KeepAnchor);
        // One edit, as a key over a selection.
        if (inserted.isEmpty())
            cursor.removeSelectedText();
        else
            cursor.insertText(inserted, format);
        QVERIFY(h.bridge.isConsistent());
        const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
        QVERIFY2(h.bridge.markdown() == reference, qPrintable(parting(h.bridge.markdown(), reference)));
        QCOMPARE(h.model, reference);
    }

    // Random keys in tables and around them (tabs, bars, backslashes, backticks, deletions
    // across cells and rows, undo): the rows' lines written apart never part from the whole
    // write, in either line ending, and the rows look as styled afresh.
    void randomKeysInATableWriteAsTheWhole_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("LF") << QStringLiteral("\n");
        QTest::newRow("CRLF") << QStringLiteral("\r\n");
    }
    void randomKeysInATableWriteAsTheWhole()
    {
        QFETCH(QString, ending);
        QString md = QStringLiteral("Intro.\n\n- item\n\n| a | **b** | `c\\|d` |\n| --- | --- | --- |\n");
        for (int r = 0; r < 8; ++r)
            md += QStringLiteral("| r%1 | [l](u) *i* | x\\\\y \\| z |\n").arg(r);
        md += QStringLiteral("\nBetween.\n\n| one | two |\n| --- | --- |\n| 1 | 2 |\n\nEnd.\n");
        md.replace(QStringLiteral("\n"), ending);
        Harness h;
        h.load(md);
        QRandomGenerator random(11);
        const QString alphabet = QStringLiteral("abc  \t|\\`*_[]x");
        for (int k = 0; k < 400; ++k) {
            const int length = h.document.characterCount() - 1;
            QTextCursor cursor(&h.document);
            cursor.setPosition(int(random.bounded(length + 1)));
            const int op = int(random.bounded(10));
            if (op == 0) {
                cursor.setPosition(std::min(length, cursor.position() + 1 + int(random.bounded(2))), QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            } else if (op == 1) {
                h.document.undo();
            } else {
                cursor.insertText(QString(alphabet[random.bounded(int(alphabet.size()))]),
                                  StyledTextDocument::typingFormat(h.codec, cursor.charFormat()));
            }
            QVERIFY2(h.bridge.isConsistent(), qPrintable(QString::number(k)));
            const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
            QVERIFY2(h.bridge.markdown() == reference, qPrintable(QString::number(k) + u' ' + parting(h.bridge.markdown(), reference)));
        }
        QCOMPARE(h.model, h.bridge.markdown());
        QVERIFY2(h.bridge.tableRowEdits() > 150, qPrintable(QString::number(h.bridge.tableRowEdits())));
        const auto looks = [&] {
            QList<QList<QTextLayout::FormatRange>> all;
            for (QTextBlock b = h.document.begin(); b.isValid(); b = b.next())
                all.append(StyledTextDocument::blockFormats(b));
            return all;
        };
        const auto shown = looks();
        StyledTextDocument::restyle(&h.document, h.codec);
        QVERIFY(looks() == shown);
    }

    void badInputStaysEditable_data()
    {
        QTest::addColumn<QString>("markdown");
        QString delimiters;
        while (delimiters.size() < 1000000)
            delimiters += QStringLiteral("*_[`]!(*");
        QTest::newRow("1 MB paragraph of delimiters") << delimiters;
        QTest::newRow("100000 nested quote markers") << QString(100000, u'>') + QStringLiteral(" deep");
    }
    void badInputStaysEditable()
    {
        QFETCH(QString, markdown);
        Harness h;
        h.load(markdown);
        QTextCursor cursor(&h.document);
        cursor.setPosition((h.document.characterCount() - 1) / 2);
        cursor.insertText(QStringLiteral("x"));
        const QString reference = FormattedDocumentBridge::referenceMarkdown(h.codec, &h.document, h.bridge.fileForm());
        QVERIFY2(h.bridge.markdown() == reference, qPrintable(parting(h.bridge.markdown(), reference)));
        QCOMPARE(h.model, h.bridge.markdown());
    }
};

QTEST_MAIN(TestFormattedDocumentBridge)
#include "tst_formatteddocumentbridge.moc"
