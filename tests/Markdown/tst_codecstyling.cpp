// The style pass, typing attributes and checklist toggling.
#include "CodecTestSupport.h"

#include "Markdown/MarkdownSourceMap.h"

#include <QFontDatabase>
#include <QRandomGenerator>
#include <QtTest>

using namespace CodecTest;

class CodecStylingTest : public QObject {
    Q_OBJECT

private:
    // The codec under test uses a 17 px base size and the light palette, so the expected numbers
    // below derive from 17: headings step up from it, and code sits one pixel under it.
    const CodecPalette palette = CodecPalette::light();
    MarkdownRichTextCodec codec{17, palette};
    // Families of the platform's fixed and general fonts, used to tell code runs from prose in the
    // font comparisons.
    const QString mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();

    // Returns the presentation at one index of a styled text; each check expects the style pass to
    // have attached one to every character it reads.
    const TextPresentation &look(const StyledText &text, int index)
    {
        const TextPresentation *p = text.attributesAt(index).presentation();
        Q_ASSERT(p);
        return *p;
    }

private slots:
    void emptyTextStaysEmpty();
    void headingSizes_data();
    void headingSizes();
    void codeSizes_data();
    void codeSizes();
    void inlineCodeInHeading();
    void quoteIsItalicAndSecondary();
    void boldCodeLine();
    void doneTask();
    void imagePlaceholderAndRule();
    void paragraphStyles();
    void restylingIsIdempotentAndKeepsCodecKeys();
    void paletteFollowsTheApplication();
    void typingAttributes();
    void toggleTask();
    void toggleTaskRefusals_data();
    void toggleTaskRefusals();
    void sourceLinesShowTheirMarkdown();
    void sourceStylingNeverChangesTheText();
};

// Styling an empty text must neither add characters nor attach attributes.
void CodecStylingTest::emptyTextStaysEmpty()
{
    StyledText text;
    codec.applyStyles(text);
    QCOMPARE(text, StyledText());
}

// Rows pair a heading style with its pixel size at base 17: levels 1 to 3 give 26, 22 and 19;
// level 4 and out-of-range levels (0, 12) fall back to the base 17; a missing or non-numeric level
// is treated as level 1, giving 26.
void CodecStylingTest::headingSizes_data()
{
    QTest::addColumn<QString>("style");
    QTest::addColumn<int>("size");
    QTest::newRow("h1") << "heading:1" << 26;
    QTest::newRow("h2") << "heading:2" << 22;
    QTest::newRow("h3") << "heading:3" << 19;
    QTest::newRow("h4") << "heading:4" << 17;
    QTest::newRow("h0") << "heading:0" << 17;
    QTest::newRow("h12") << "heading:12" << 17;
    QTest::newRow("no level") << "heading:" << 26;
    QTest::newRow("not a number") << "heading:x" << 26;
}

void CodecStylingTest::headingSizes()
{
    QFETCH(QString, style);
    QFETCH(int, size);
    // Every heading level is bold and in the general font, whatever size it gets.
    const CodecFont font = codec.baseFont(style);
    QCOMPARE(font.pixelSize, size);
    QCOMPARE(font.weight, 700);
    QCOMPARE(font.family, system);
}

// Code is one pixel under the rounded base size but not below 10: 17 gives 16 and 14 gives 13,
// while both 11 and 10 give 10.
void CodecStylingTest::codeSizes_data()
{
    QTest::addColumn<qreal>("fontSize");
    QTest::addColumn<int>("codeSize");
    QTest::newRow("10") << 10.0 << 10;
    QTest::newRow("11") << 11.0 << 10;
    QTest::newRow("14") << 14.0 << 13;
    QTest::newRow("17") << 17.0 << 16;
}

void CodecStylingTest::codeSizes()
{
    QFETCH(qreal, fontSize);
    QFETCH(int, codeSize);
    // A separate codec per row, so the base size comes from the row rather than the shared 17 px
    // codec.
    const MarkdownRichTextCodec sized(fontSize, palette);
    QCOMPARE(sized.baseFont("code:").pixelSize, codeSize);
    // Parsing drops the backticks, so the text is "a b": index 2 is the code character and index 0
    // is body text at the rounded base size.
    const StyledText text = sized.parseMarkdown("a `b`");
    QCOMPARE(look(text, 2).font.pixelSize, codeSize);
    QCOMPARE(look(text, 0).font.pixelSize, qRound(fontSize));
}

void CodecStylingTest::inlineCodeInHeading()
{
    const StyledText text = codec.parseMarkdown("# Title `code`");
    // The parsed text is "Title code"; index 0 is heading text at 26 px and index 7 falls inside
    // the code span.
    QCOMPARE(look(text, 0).font, (CodecFont{system, 26, 700, false}));
    // Code in a heading is as large as the heading, less one as in body text: a heading made
    // only of code is no smaller than the others.
    const TextPresentation &code = look(text, 7);
    QCOMPARE(code.font, (CodecFont{mono, 25, 400, false}));
    QCOMPARE(code.foreground, palette.orange);
    QCOMPARE(code.background, palette.quaternaryLabel);
    // A level-3 heading of only code: 19 less one gives 18, where body code at base 17 gives 16.
    QCOMPARE(look(codec.parseMarkdown("### `only code`"), 0).font, (CodecFont{mono, 18, 400, false}));
    QCOMPARE(look(codec.parseMarkdown("a `b`"), 2).font, (CodecFont{mono, 16, 400, false}));
}

void CodecStylingTest::quoteIsItalicAndSecondary()
{
    // In "a b", index 0 is plain quote text and index 2 the strong character; both are italic, but
    // only index 2 is bold.
    const StyledText text = codec.parseMarkdown("> a **b**");
    QVERIFY(look(text, 0).font.italic);
    QCOMPARE(look(text, 0).font.weight, 400);
    QCOMPARE(look(text, 0).foreground, palette.secondaryLabel);
    QVERIFY(look(text, 2).font.italic);
    QCOMPARE(look(text, 2).font.weight, 700);
    // The italic comes from the quote's presentation alone; the codec attribute stays unset, so
    // serialising does not add emphasis.
    QVERIFY(!text.attributesAt(0).italic()); // presentation only
}

void CodecStylingTest::boldCodeLine()
{
    // A code line that also carries bold keeps the monospaced code size and takes weight 700.
    StyledText text = styled({{"x", "code:|b"}});
    codec.applyStyles(text);
    QCOMPARE(look(text, 0).font, (CodecFont{mono, 16, 700, false}));
}

void CodecStylingTest::doneTask()
{
    // Parsed layout: box 0, tab 1, "see " 2 to 5, link text 6, line feed 7, then the open item's
    // box 8, tab 9 and text from 10.
    const StyledText text = codec.parseMarkdown("- [x] see [l](u)\n- [ ] next");
    const TextPresentation &box = look(text, 0);
    // The box itself is never struck through; it gets the marker colour and weight 600 at base
    // size.
    QCOMPARE(box.foreground, palette.marker);
    QCOMPARE(box.font, (CodecFont{system, 17, 600, false}));
    QVERIFY(!box.strikethrough);
    for (int i : {2, 6, 7}) { // text, link, the line feed after it
        QVERIFY2(look(text, i).strikethrough, qPrintable(QString::number(i)));
        QCOMPARE(look(text, i).foreground, palette.secondaryLabel);
    }
    QVERIFY(look(text, 6).underline);
    QCOMPARE(text.attributesAt(6).link(), std::optional<QString>("u"));
    QVERIFY(!look(text, 10).strikethrough); // the open task's text
    // Pins the marker colour, which the palette test later expects the light and application
    // palettes to share.
    QCOMPARE(palette.marker, QColor::fromRgbF(0.76f, 0.60f, 0.28f));
}

void CodecStylingTest::imagePlaceholderAndRule()
{
    // The image placeholder at index 0 takes the heading's font but the placeholder's colours; the
    // last character belongs to the rule line.
    const StyledText text = codec.parseMarkdown("# ![a](x)\n\n---");
    const TextPresentation &image = look(text, 0);
    QCOMPARE(image.foreground, palette.secondaryLabel);
    QCOMPARE(image.background, palette.controlBackground);
    QCOMPARE(image.font, codec.baseFont("heading:1"));
    const TextPresentation &rule = look(text, text.length() - 1);
    QCOMPARE(rule.font, codec.baseFont("horizontalRule"));
    QCOMPARE(rule.foreground, palette.text);
    QCOMPARE(rule.paragraph.lineSpacing, 8.0);
    QCOMPARE(rule.paragraph.paragraphSpacing, 10.0);
}

void CodecStylingTest::paragraphStyles()
{
    // Paragraph geometry for each block style is fixed in points; these values pin it for a
    // numbered item, a task, table rows, headings, code and quotes.
    const ParagraphStyle list = codec.paragraphStyle("numbered:4");
    QCOMPARE(list.firstLineHeadIndent, 18.0);
    QCOMPARE(list.headIndent, 38.0);
    QCOMPARE(list.tabStops, QList<qreal>{32});
    QCOMPARE(list.paragraphSpacing, 3.0);
    const ParagraphStyle task = codec.paragraphStyle("task:0");
    QCOMPARE(task.firstLineHeadIndent, 2.0);
    QCOMPARE(task.headIndent, 30.0);
    QCOMPARE(task.tabStops, QList<qreal>{30});
    QCOMPARE(task.lineSpacing, 4.0);
    const ParagraphStyle table = codec.paragraphStyle("tableRow");
    // Cells are laid out by the document layout, not by tab stops.
    QVERIFY(table.tabStops.isEmpty());
    // tableRow tells rows apart: 1 for the header, 2 for a body row, 0 for anything outside a
    // table.
    QCOMPARE(table.tableRow, 2);
    QCOMPARE(codec.paragraphStyle("tableHeader").tableRow, 1);
    QCOMPARE(codec.paragraphStyle("paragraph").tableRow, 0);
    const ParagraphStyle heading = codec.paragraphStyle("heading:2");
    QCOMPARE(heading.paragraphSpacingBefore, 20.0);
    QCOMPARE(heading.paragraphSpacing, 8.0);
    QCOMPARE(codec.paragraphStyle("code:").lineSpacing, 5.0);
    QCOMPARE(codec.paragraphStyle("code:").headIndent, 20.0);
    QCOMPARE(codec.paragraphStyle("quote").firstLineHeadIndent, 24.0);
    // A header cell is bold at base size, while the last character, in the body row, has the plain
    // table-row font.
    const StyledText header = codec.parseMarkdown("a | b\n---|---\nc | d");
    QCOMPARE(look(header, 0).font, (CodecFont{system, 17, 700, false}));
    QCOMPARE(look(header, header.length() - 1).font, codec.baseFont("tableRow"));
}

void CodecStylingTest::restylingIsIdempotentAndKeepsCodecKeys()
{
    // Restyling already styled text must reproduce it exactly, so applying the pass twice is
    // harmless.
    const StyledText once = codec.parseMarkdown(readFile(dataDir() + "/supported.md"));
    StyledText twice = once;
    codec.applyStyles(twice);
    QCOMPARE(twice, once);
    // A new font size changes only presentation.
    StyledText bigger = once;
    // Restyling at 24 px must change the text, yet the dumps must stay equal; the check relies on
    // dump leaving presentation out, so only presentation may differ.
    MarkdownRichTextCodec(24, palette).applyStyles(bigger);
    QVERIFY(!(bigger == once));
    QCOMPARE(dump(bigger), dump(once));
    // 33 fits the level-one heading step of 9 over the base size seen above (17 gives 26).
    QCOMPARE(look(bigger, 0).font.pixelSize, 33);
}

void CodecStylingTest::paletteFollowsTheApplication()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    dark.setColor(QPalette::Link, QColor(80, 160, 255));
    // Text, link and control background come from the palette's Text, Link and Base roles; the
    // orange follows the dark palette here, and the marker keeps the light palette's colour.
    const CodecPalette p = CodecPalette::fromPalette(dark);
    QCOMPARE(p.text, QColor(Qt::white));
    QCOMPARE(p.link, QColor(80, 160, 255));
    QCOMPARE(p.controlBackground, QColor(20, 20, 20));
    QCOMPARE(p.orange, CodecPalette::dark().orange);
    QCOMPARE(p.marker, CodecPalette::light().marker);
}

void CodecStylingTest::typingAttributes()
{
    // Index 3 lies in "done" (box 0, tab 1, text from 2); codecOnly strips presentation, so
    // typingAttributes must rebuild strike-through and grey from the block style alone.
    const StyledText text = codec.parseMarkdown("- [x] done\n- item\n\n![p](x) [l](u)");
    // Done task text: block style kept, so struck through and grey.
    const TextAttributes done = codec.typingAttributes(text.attributesAt(3).codecOnly());
    QCOMPARE(done.blockStyle(), std::optional<QString>("task:1"));
    QVERIFY(done.presentation()->strikethrough);
    QCOMPARE(done.presentation()->foreground, palette.secondaryLabel);
    // Bullet marker: no marker flag, but the marker's look.
    const int bullet = int(text.text().indexOf(QChar(0x2022)));
    const TextAttributes marker = codec.typingAttributes(text.attributesAt(bullet));
    QCOMPARE(marker.blockStyle(), std::optional<QString>("bullet"));
    QVERIFY(!marker.generatedMarker());
    QCOMPARE(marker.presentation()->foreground, palette.marker);
    QCOMPARE(marker.presentation()->font.weight, 600);
    // Image placeholder: no image keys, the placeholder's colours.
    const int image = int(text.text().indexOf(QChar(0xD83D)));
    const TextAttributes nextToImage = codec.typingAttributes(text.attributesAt(image));
    QVERIFY(!nextToImage.imageSource() && !nextToImage.imageAlt());
    QCOMPARE(nextToImage.presentation()->background, palette.controlBackground);
    // Link: destination, colour and underline kept; the link attribute itself dropped.
    const TextAttributes link = codec.typingAttributes(text.attributesAt(text.length() - 1));
    QCOMPARE(link.linkDestination(), std::optional<QString>("u"));
    QCOMPARE(link.presentation()->foreground, palette.link);
    QVERIFY(link.presentation()->underline);
    QVERIFY(!link.link());
    // Nothing: a plain paragraph.
    const TextAttributes plain = codec.typingAttributes(TextAttributes());
    QCOMPARE(plain.presentation()->font, codec.baseFont("paragraph"));
    QCOMPARE(plain.presentation()->paragraph, codec.paragraphStyle("paragraph"));
}

void CodecStylingTest::toggleTask()
{
    // Layout: "a" 0, line feed 1, box 2, tab 3, "b" 4, space 5, bold "c" 6; the toggle swaps one
    // character, so the length stays the same.
    StyledText text = codec.parseMarkdown("a\n- [ ] b **c**\n- [ ] d");
    const int box = 2;
    const int length = text.length();
    QVERIFY(codec.toggleTask(box, text));
    QCOMPARE(text.text()[box], QChar(0x2611));
    QCOMPARE(text.length(), length);
    // The serialiser writes a blank line between the paragraph and the list; toggling changes only
    // the box's brackets.
    QCOMPARE(codec.serializeMarkdown(text), QStringLiteral("a\n\n- [x] b **c**\n- [ ] d"));
    QVERIFY(look(text, 4).strikethrough);
    QVERIFY(text.attributesAt(6).bold());
    QCOMPARE(text.attributesAt(box).toVariantMap().size(), 2);
    // The tab after the box belongs to the marker run.
    QVERIFY(codec.toggleTask(box + 1, text));
    QCOMPARE(text.text()[box], QChar(0x2610));
    QCOMPARE(text.text()[box + 1], QChar(u'\t'));
    QCOMPARE(codec.serializeMarkdown(text), QStringLiteral("a\n\n- [ ] b **c**\n- [ ] d"));
    QVERIFY(!look(text, 4).strikethrough);
}

void CodecStylingTest::toggleTaskRefusals_data()
{
    // On the 13-character text, 2 is item text, 5 a bullet marker, 9 a numbered marker, and -1 and
    // 13 lie outside it; each index must be refused.
    QTest::addColumn<int>("index");
    QTest::newRow("item text") << 2;
    QTest::newRow("bullet marker") << 5;
    QTest::newRow("numbered marker") << 9;
    QTest::newRow("negative") << -1;
    QTest::newRow("at the length") << 13;
}

void CodecStylingTest::toggleTaskRefusals()
{
    QFETCH(int, index);
    StyledText text = codec.parseMarkdown("- [ ] ab\n- c\n1. d");
    QCOMPARE(text.length(), 13);
    const StyledText before = text;
    // A refused toggle returns false and must leave text and attributes as they were.
    QVERIFY(!codec.toggleTask(index, text));
    QCOMPARE(text, before);
}

QTEST_MAIN(CodecStylingTest)
#include "tst_codecstyling.moc"

void CodecStylingTest::sourceLinesShowTheirMarkdown()
{
    // Kept as source (a setext heading, a nested list, a reference link), shown styled.
    const QString markdown = QStringLiteral(
        "Changes\n=======\n\n"
        "- **Editor**\n  - tables *wrap* with `code` and [a link](https://example.org) ~~old~~\n"
        "    1. nested\n\n"
        "See [notes][n].\n\n[n]: https://example.org/notes\n\n"
        "```\n**not bold**\n```\n");
    StyledText shown;
    // split keeps lines it cannot represent as source text; char 0, the setext heading, gets the
    // source block style.
    MarkdownSourceMap::split(markdown, codec, &shown);
    const StyledText unstyled = shown;
    codec.applyStyles(shown);
    const QString &text = shown.text();
    auto at = [&](const QString &needle, int offset = 0) {
        const int i = int(text.indexOf(needle));
        Q_ASSERT(i >= 0);
        return look(shown, i + offset);
    };
    QCOMPARE(shown.attributesAt(0).blockStyle(), std::optional<QString>(QStringLiteral("source")));
    // Display only: every character keeps its codec attributes, so what is written stays.
    QCOMPARE(text, unstyled.text());
    // Source styling may add presentation only; each character's codec attributes must match the
    // unstyled copy, so writing the text gives the same Markdown.
    for (int i = 0; i < shown.length(); ++i)
        QVERIFY(shown.attributesAt(i).sameCodecAttributes(unstyled.attributesAt(i)));

    // Reference body font from plain prose, compared with item text in source lines.
    const TextPresentation &body = look(codec.parseMarkdown(QStringLiteral("prose")), 0);
    // The heading line in the heading's size; its underline dimmed.
    QCOMPARE(at("Changes").font.pixelSize, 26);
    QCOMPARE(at("Changes").font.weight, 700);
    QCOMPARE(at("=======").foreground, palette.secondaryLabel);
    // List markers dimmed; the item's text in the document's font; strong, emphasis, code, links.
    QCOMPARE(at("- **Editor**").foreground, palette.secondaryLabel);
    QCOMPARE(at("**Editor**").foreground, palette.secondaryLabel);
    QCOMPARE(at("Editor").font.weight, 700);
    QCOMPARE(at("Editor").font.family, body.font.family);
    QCOMPARE(at("tables").font.family, body.font.family);
    QCOMPARE(at("tables").font.pixelSize, body.font.pixelSize);
    QCOMPARE(at("tables").foreground, palette.text);
    QVERIFY(at("wrap").font.italic);
    QCOMPARE(at("code").font.family, mono);
    QCOMPARE(at("code").foreground, palette.orange);
    QCOMPARE(at("a link").foreground, palette.link);
    // The destination in brackets is dimmed like other syntax, while the link text takes the link
    // colour.
    QCOMPARE(at("(https").foreground, palette.secondaryLabel);
    QVERIFY(at("old").strikethrough);
    QCOMPARE(at("1. nested").foreground, palette.secondaryLabel);
    QCOMPARE(at("notes][n]").foreground, palette.link);
    QCOMPARE(at("[n]:").foreground, palette.secondaryLabel);
    QCOMPARE(at("https://example.org/notes").foreground, palette.link);
    // Code stays code: monospaced, no emphasis inside.
    QCOMPARE(at("**not bold**").font.family, mono);
    // Offset 2 skips the stars; inside a fence the word stays at weight 400.
    QCOMPARE(at("**not bold**", 2).font.weight, 400);
    // A list item's wrapped lines start under its text.
    QVERIFY(at("tables").paragraph.headIndent > 0);
    // Restyling gives the same again.
    StyledText again = shown;
    codec.applyStyles(again);
    QCOMPARE(again, shown);
}

void CodecStylingTest::sourceStylingNeverChangesTheText()
{
    // Random Markdown-like lines: whatever the styling makes of them, text and codec attributes
    // stay as split() gave them, and what is written stays the same.
    QRandomGenerator random(20261215);
    // Markdown punctuation weighted with spaces, so random lines often form emphasis, code, links,
    // tables and lists.
    const QString alphabet = QStringLiteral("ab  *_~`#>-+=|[]()<>!&\\:^1.x");
    int withSource = 0;
    for (int round = 0; round < 300; ++round) {
        QString markdown;
        // Each round has 1 to 12 lines of up to 23 characters, and about one line break in four is
        // doubled into a paragraph break.
        const int lines = 1 + random.bounded(12);
        for (int l = 0; l < lines; ++l) {
            const int length = random.bounded(24);
            for (int i = 0; i < length; ++i)
                markdown += alphabet[random.bounded(alphabet.size())];
            markdown += random.bounded(4) == 0 ? QStringLiteral("\n\n") : QStringLiteral("\n");
        }
        StyledText shown;
        MarkdownSourceMap::split(markdown, codec, &shown);
        const StyledText unstyled = shown;
        codec.applyStyles(shown);
        QCOMPARE(shown.text(), unstyled.text());
        for (int i = 0; i < shown.length(); ++i)
            QVERIFY2(shown.attributesAt(i).sameCodecAttributes(unstyled.attributesAt(i)), qPrintable(markdown));
        // Writing must agree for styled and unstyled text, since write reads codec attributes
        // only.
        QCOMPARE(MarkdownSourceMap::write(codec, shown), MarkdownSourceMap::write(codec, unstyled));
        // Counts rounds where styling split the text into more runs; requiring over 100 of the 300
        // keeps the check from passing on rounds with no source lines.
        withSource += shown.text().size() > 0 && shown.runCount() > unstyled.runCount();
    }
    QVERIFY(withSource > 100);
}
