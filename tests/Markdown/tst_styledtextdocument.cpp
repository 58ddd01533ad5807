// The bridge between the codec's styled text and a QTextDocument.
#include "CodecTestSupport.h"

#include "Markdown/StyledTextDocument.h"

#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>

using namespace CodecTest;

class StyledTextDocumentTest : public QObject {
    Q_OBJECT

private:
    // Font size 17 and the light palette. The typing test below expects 17 as the pixel size of
    // typed text.
    MarkdownRichTextCodec codec{17, CodecPalette::light()};

private slots:
    void roundTripsExactly_data();
    void roundTripsExactly();
    void separatorsInTheDocument();
    void stretchesWithoutALookKeepTheirPlace();
    void eachLinkIsDrawnWithItsOwnLook();
    void longRunsKeepTheirLookWhenTyped_data();
    void longRunsKeepTheirLookWhenTyped();
    void restyleAddsNoUndoStep();
    void restyleJoinsTheEditThatNeedsIt();
    void toggleTaskIsOneUndoableEdit();
    void typingFormatAndAttributesAt();
};

void StyledTextDocumentTest::roundTripsExactly_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::newRow("empty") << "";
    QTest::newRow("supported corpus") << readFile(dataDir() + "/supported.md");
    QTest::newRow("edge corpus") << readFile(dataDir() + "/edges.md");
    QTest::newRow("paragraph separator character") << "a\u2029b\n\nc\u2029";
    QTest::newRow("hard breaks, NBSP and tabs") << "a  \nb\u00a0c\td";
    QTest::newRow("empty last block") << "a\n\n# ";
    QTest::newRow("empty heading alone") << "# ";
    QTest::newRow("empty blocks in the middle") << "> \n\n```\n```\n\nb";
    QTest::newRow("images and surrogates") << "![\U0001F600](x)![\U0001F600](x) \U0001F600";
}

// Parses with presentation, loads into a document, reads back, and compares three ways: dump for a
// readable diff, plain text, then full equality including presentation.
void StyledTextDocumentTest::roundTripsExactly()
{
    QFETCH(QString, markdown);
    const StyledText text = codec.parseMarkdown(markdown);
    QTextDocument document;
    StyledTextDocument::load(&document, text);
    const StyledText back = StyledTextDocument::read(&document);
    QCOMPARE(dump(back), dump(text));
    QCOMPARE(back.text(), text.text());
    QVERIFY(back == text); // presentation included
    // Writing markdown straight from the document must match writing it from the styled text it
    // was loaded from.
    QCOMPARE(StyledTextDocument::serializeMarkdown(codec, &document), codec.serializeMarkdown(text));
    // Loading again over existing content leaves nothing of it behind.
    StyledTextDocument::load(&document, codec.parseMarkdown("# other\n\n- x"));
    // Loading over the document's earlier content must leave no blocks or formats of that content
    // in what is read back.
    StyledTextDocument::load(&document, text);
    QVERIFY(StyledTextDocument::read(&document) == text);
}

void StyledTextDocumentTest::separatorsInTheDocument()
{
    const StyledText text = codec.parseMarkdown("a\u2029b\n\n- c");
    QTextDocument document;
    StyledTextDocument::load(&document, text);
    // Blocks are U+2029 inside the document: a paragraph break and the text's own U+2029.
    QCOMPARE(document.toRawText(), QStringLiteral(u"a\u2029b\u2029\u2022\tc"));
    QCOMPARE(document.blockCount(), 3);
    // The second block started at the text's own U+2029, so it carries the marker that lets `read`
    // write that character back. The block that came from a paragraph break does not.
    QVERIFY(document.begin().next().charFormat().hasProperty(StyledTextDocument::LiteralParagraphSeparator));
    QVERIFY(!document.lastBlock().charFormat().hasProperty(StyledTextDocument::LiteralParagraphSeparator));
    QCOMPARE(StyledTextDocument::read(&document).text(), text.text());
    // Paragraph layout is the block format; character presentation is drawn from the layout.
    const QTextBlock item = document.lastBlock();
    // Margin plus (negative) text indent places the bullet at 18, and the first tab stop at 32 is
    // where the item text starts.
    QCOMPARE(item.blockFormat().leftMargin() + item.blockFormat().textIndent(), 18.0);
    QCOMPARE(item.blockFormat().tabPositions().value(0).position, 32.0);
    QCOMPARE(StyledTextDocument::paragraphStyle(item.blockFormat()), codec.paragraphStyle("bullet"));
    QVERIFY(!StyledTextDocument::blockFormats(item).isEmpty());
    QCOMPARE(item.layout()->formats(), StyledTextDocument::blockFormats(item));
    QCOMPARE(item.begin().fragment().charFormat().property(StyledTextDocument::BlockStyle).toString(),
             QStringLiteral("bullet"));
    // The fragment's char format carries the block style but no pixel size: the presentation is
    // kept in the layout's formats, not the characters.
    QVERIFY(!item.begin().fragment().charFormat().hasProperty(QTextFormat::FontPixelSize));
}

// Characters without presentation between others: the looks after them stay where they were,
// in the layout and read back, and a separator takes its own look or none.
void StyledTextDocumentTest::stretchesWithoutALookKeepTheirPlace()
{
    const StyledText styled = codec.parseMarkdown("**bold** plain *it*\n\n# Head\n\nlast");
    StyledText text;
    const int paragraphEnd = int(styled.text().indexOf(u'\n'));
    for (int i = 0; i < styled.length(); ++i) {
        const TextAttributes &a = styled.attributesAt(i);
        // Characters 4 to 10 are " plain " in "bold plain it", and `paragraphEnd` is the separator
        // after "it". These keep only codec attributes, leaving no presentation on them.
        const bool bare = (i >= 4 && i < 11) || i == paragraphEnd; // "d plain" and the first separator
        text.append(QStringView(styled.text()).mid(i, 1), bare ? a.codecOnly() : a);
    }
    QTextDocument document;
    StyledTextDocument::load(&document, text);
    QVERIFY(StyledTextDocument::read(&document) == text);
    const QList<QTextLayout::FormatRange> first = StyledTextDocument::blockFormats(document.begin());
    QVERIFY(first.size() >= 2);
    // The first range covers "bold" (0, length 4). The next starts at 11, the "it", so the bare
    // stretch makes no range and shifts nothing.
    QCOMPARE(first.front().start, 0);
    QCOMPARE(first.front().length, 4);
    QCOMPARE(first.at(1).start, 11);
    // The last range ends just before the block's separator, because the separator has no look of
    // its own.
    QCOMPARE(first.back().start + first.back().length, document.begin().length() - 1);
    QCOMPARE(document.begin().layout()->formats(), first);
}

// Links share their look's fonts and colours but each is drawn with its own destination, in
// bold, emphasis and plain text alike, and again after a change of palette.
void StyledTextDocumentTest::eachLinkIsDrawnWithItsOwnLook()
{
    const QString markdown = QStringLiteral("[a](u1) **[b](u2)** *[c](u1)* [d](u3) [e](u1) **[f](u1)**\n\n"
                                            "# [g](u2)\n\n- [h](u1)");
    QTextDocument document;
    StyledTextDocument::load(&document, codec.parseMarkdown(markdown));
    const MarkdownRichTextCodec dark(20, CodecPalette::dark());
    // First checks the light codec's looks, then restyles for the dark palette at size 20 and
    // checks again, against text parsed with the codec in use.
    for (const MarkdownRichTextCodec *c : {static_cast<const MarkdownRichTextCodec *>(&codec), &dark}) {
        if (c == &dark)
            StyledTextDocument::restyle(&document, dark);
        const StyledText text = c->parseMarkdown(markdown);
        int anchors = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            for (const QTextLayout::FormatRange &range : StyledTextDocument::blockFormats(block)) {
                // Each layout range must carry exactly the presentation the parsed text has at the
                // range's start, link destination included.
                const TextAttributes &a = text.attributesAt(block.position() + range.start);
                QCOMPARE(range.format, StyledTextDocument::presentationFormat(a));
                if (range.format.isAnchor()) {
                    ++anchors;
                    QCOMPARE(range.format.anchorHref(), a.linkDestination().value_or(QString()));
                }
            }
        }
        // Links a to h: eight anchors, each with its own href even where bold, emphasis or heading
        // looks are shared.
        QCOMPARE(anchors, 8);
    }
}

// A block's runs are held in 4 bytes each while they fit (a run of up to 262,143 characters),
// in 8 past that: a run typed past the limit, or longer from the start, keeps its look.
void StyledTextDocumentTest::longRunsKeepTheirLookWhenTyped_data()
{
    QTest::addColumn<int>("plain"); // characters of the plain run between two styled ones
    QTest::addColumn<QString>("typed");
    QTest::newRow("short") << 20 << "yy";
    QTest::newRow("at the limit, typed past it") << 262143 << "y";
    QTest::newRow("typed to the limit") << 262143 - 1 << "y";
    QTest::newRow("past the limit from the start") << 300000 << "yy";
}

void StyledTextDocumentTest::longRunsKeepTheirLookWhenTyped()
{
    QFETCH(int, plain);
    QFETCH(QString, typed);
    // Before plus after is 1 + plain/2 + (plain - plain/2 - 2) + 1 = plain characters. For
    // example, 262143 gives a plain run of exactly 262143, and typing one "y" takes it to 262144.
    const QString before = QStringLiteral(" ") + QString(plain / 2, u'x');
    const QString after = QString(plain - plain / 2 - 2, u'x') + QStringLiteral(" ");
    const auto markdown = [&](const QString &middle) { return "**b**" + before + middle + after + "*i*\n\nnext"; };
    QTextDocument document;
    StyledTextDocument::load(&document, codec.parseMarkdown(markdown(QString())));
    QTextCursor cursor(&document);
    // The document text starts with "b" (the bold markers are not shown), so 1 + before.size() is
    // the end of `before`, inside the plain run.
    const int offset = 1 + int(before.size());
    cursor.setPosition(offset);
    cursor.insertText(typed);
    // When the block's runs cannot simply be extended by the typed characters, the whole first
    // block is restyled instead.
    if (!StyledTextDocument::followTyping(document.begin(), offset, 0, int(typed.size())))
        StyledTextDocument::restyleBlocks(&document, codec, 0, 0);
    QTextDocument fresh;
    // The reference is the same markdown with the typed text already in it, loaded fresh.
    StyledTextDocument::load(&fresh, codec.parseMarkdown(markdown(typed)));
    QCOMPARE(document.toRawText(), fresh.toRawText());
    const QList<QTextLayout::FormatRange> formats = StyledTextDocument::blockFormats(document.begin());
    QVERIFY(formats.size() >= 2);
    QCOMPARE(formats, StyledTextDocument::blockFormats(fresh.begin()));
    // The last run must still reach the block's separator, so nothing past the long run loses its
    // range.
    QCOMPARE(formats.back().start + formats.back().length, document.begin().length() - 1);
}

void StyledTextDocumentTest::restyleAddsNoUndoStep()
{
    QTextDocument document;
    StyledTextDocument::load(&document, codec.parseMarkdown(readFile(dataDir() + "/supported.md")));
    // A user edit: bold over the first word.
    QTextCursor cursor(&document);
    cursor.setPosition(2);
    cursor.setPosition(11, QTextCursor::KeepAnchor);
    QTextCharFormat bold;
    bold.setProperty(StyledTextDocument::Bold, true);
    // A real user edit, recorded as one undo step, before any restyling.
    cursor.mergeCharFormat(bold);
    const int steps = document.availableUndoSteps();
    const bool modified = document.isModified();
    QSignalSpy changed(&document, &QTextDocument::contentsChanged);

    StyledTextDocument::restyle(&document, codec); // the bold text changes its look
    const MarkdownRichTextCodec bigger(24, CodecPalette::dark());
    // A codec with size 24 and the dark palette changes every character's presentation. The third
    // restyle repeats it with nothing left to change.
    StyledTextDocument::restyle(&document, bigger); // every character's presentation changes
    StyledTextDocument::restyle(&document, bigger);

    // Restyling writes presentation outside the undo stack: no new step, no change to the modified
    // flag, and no contentsChanged signal.
    QCOMPARE(document.availableUndoSteps(), steps);
    QCOMPARE(document.isModified(), modified);
    QCOMPARE(changed.count(), 0);
    const StyledText restyled = StyledTextDocument::read(&document);
    QCOMPARE(restyled.attributesAt(0).presentation()->font.pixelSize, 33);
    QCOMPARE(restyled.attributesAt(0).presentation()->foreground, CodecPalette::dark().text);
    QCOMPARE(restyled.attributesAt(2).presentation()->font.weight, 700);
    // Undo still takes back exactly the user's edit.
    document.undo();
    QVERIFY(!StyledTextDocument::attributesAt(&document, 2).bold());
    QCOMPARE(StyledTextDocument::serializeMarkdown(codec, &document),
             codec.serializeMarkdown(codec.parseMarkdown(readFile(dataDir() + "/supported.md"))));
}

void StyledTextDocumentTest::restyleJoinsTheEditThatNeedsIt()
{
    QTextDocument document;
    StyledTextDocument::load(&document, codec.parseMarkdown("plain\n\nnext"));
    const qreal before = document.begin().blockFormat().leftMargin();
    // Marks the first block as a quote in one edit block. It updates the paragraph layout inside
    // that edit only when asked, so both the kept-in-step and the stale case can be made.
    auto makeQuote = [&](bool updateLayout) {
        QTextCursor cursor(&document);
        cursor.beginEditBlock();
        cursor.setPosition(0);
        cursor.setPosition(6, QTextCursor::KeepAnchor);
        QTextCharFormat quote;
        quote.setProperty(StyledTextDocument::BlockStyle, QStringLiteral("quote"));
        cursor.mergeCharFormat(quote);
        if (updateLayout)
            StyledTextDocument::updateParagraphLayout(cursor, codec);
        cursor.endEditBlock();
    };

    // An edit that keeps the layout in step: restyling adds nothing.
    makeQuote(true);
    int steps = document.availableUndoSteps();
    StyledTextDocument::restyle(&document, codec);
    QCOMPARE(document.availableUndoSteps(), steps);
    // A quote's left margin is 24, against the plain block's margin saved in `before`.
    QCOMPARE(document.begin().blockFormat().leftMargin(), 24.0);
    document.undo();
    QCOMPARE(document.begin().blockFormat().leftMargin(), before);

    // An edit that leaves the block format stale: restyling fixes it within that edit.
    makeQuote(false);
    // The stale block format is fixed inside the quote edit's own undo step; the step count after
    // it is the one taken below.
    StyledTextDocument::restyle(&document, codec);
    QCOMPARE(document.begin().blockFormat().leftMargin(), 24.0);
    QCOMPARE(StyledTextDocument::serializeMarkdown(codec, &document), QStringLiteral("> plain\n\nnext"));
    steps = document.availableUndoSteps();
    StyledTextDocument::restyle(&document, codec);
    QCOMPARE(document.availableUndoSteps(), steps);
    document.undo(); // the edit and the layout it needed go back together
    QCOMPARE(document.begin().blockFormat().leftMargin(), before);
    QCOMPARE(StyledTextDocument::serializeMarkdown(codec, &document), QStringLiteral("plain\n\nnext"));
}

void StyledTextDocumentTest::toggleTaskIsOneUndoableEdit()
{
    QTextDocument document;
    StyledTextDocument::load(&document, codec.parseMarkdown("- [ ] a\n- b"));
    // Position 0 is the task box; toggling it checks the task.
    QVERIFY(StyledTextDocument::toggleTask(codec, &document, 0));
    const int steps = document.availableUndoSteps();
    QCOMPARE(StyledTextDocument::serializeMarkdown(codec, &document), QStringLiteral("- [x] a\n- b"));
    // The checked box is drawn as U+2611, and the item's text becomes struck through.
    QCOMPARE(document.characterAt(0), QChar(0x2611));
    const StyledText styled = StyledTextDocument::read(&document);
    QVERIFY(styled.attributesAt(2).presentation()->strikethrough);
    QVERIFY(!StyledTextDocument::toggleTask(codec, &document, 2)); // item text
    QVERIFY(!StyledTextDocument::toggleTask(codec, &document, 4)); // bullet marker
    // The two rejected toggles added no undo step.
    QCOMPARE(document.availableUndoSteps(), steps);
    // One undo takes the whole toggle back, box and markdown alike.
    document.undo();
    QCOMPARE(StyledTextDocument::serializeMarkdown(codec, &document), QStringLiteral("- [ ] a\n- b"));
}

void StyledTextDocumentTest::typingFormatAndAttributesAt()
{
    QTextDocument document;
    StyledTextDocument::load(&document, codec.parseMarkdown("- [x] done\n\n**b**"));
    // Position 6 is the separator after "done", at the end of the task block (marker, tab, then
    // four letters), so it carries the block's task style.
    const TextAttributes separator = StyledTextDocument::attributesAt(&document, 6);
    QCOMPARE(separator.blockStyle(), std::optional<QString>("task:1"));
    const TextAttributes bold = StyledTextDocument::attributesAt(&document, 7);
    QVERIFY(bold.bold());
    const QTextCharFormat marker = document.begin().begin().fragment().charFormat();
    QVERIFY(marker.hasProperty(StyledTextDocument::GeneratedMarker));
    // The typing format drops the generated-marker key, so typed text is not taken for the bullet.
    // It keeps the block style and gets the codec's 17 px size.
    const QTextCharFormat typing = StyledTextDocument::typingFormat(codec, marker);
    QVERIFY(!typing.hasProperty(StyledTextDocument::GeneratedMarker));
    QCOMPARE(typing.property(StyledTextDocument::BlockStyle).toString(), QStringLiteral("task:1"));
    QCOMPARE(typing.intProperty(QTextFormat::FontPixelSize), 17);
    // Typed text carries the codec's keys, and its presentation is re-derived on restyle.
    QTextCursor cursor(&document);
    cursor.setPosition(6);
    // Typing at the separator with that format puts "!" into the task item, after "done".
    cursor.insertText("!", StyledTextDocument::typingFormat(codec, StyledTextDocument::charFormat(separator)));
    StyledTextDocument::restyle(&document, codec);
    QCOMPARE(StyledTextDocument::serializeMarkdown(codec, &document), QStringLiteral("- [x] done!\n\n**b**"));
    QVERIFY(StyledTextDocument::read(&document).attributesAt(6).presentation()->strikethrough);
    // After the "!" the bold "b" is at position 8; its one character is written back as "**b**".
    QCOMPARE(StyledTextDocument::inlineMarkdown(codec, &document, 8, 1), QStringLiteral("**b**"));
}

QTEST_MAIN(StyledTextDocumentTest)
#include "tst_styledtextdocument.moc"
