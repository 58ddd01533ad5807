// Markdown to styled text: the line grammar, the inline grammar and the codec's attributes.
#include "CodecTestSupport.h"

#include <QtTest>

using namespace CodecTest;

// Qt Test case for parsing Markdown: three data-driven tests compare the dumped form of
// parseMarkdown's result with an expected string, and three direct tests read StyledText and its
// attributes.
class MarkdownParsingTest : public QObject {
    Q_OBJECT

private:
    // Builds a new codec on every call, so no codec object is shared between rows, and turns the
    // result into a string through dump so each expectation reads as style tags and text.
    QString parsed(const QString &markdown) { return dump(MarkdownRichTextCodec(17).parseMarkdown(markdown)); }

private slots:
    void blocks_data();
    void blocks();
    void inlineSpans_data();
    void inlineSpans();
    void delimitersThatStayText_data();
    void delimitersThatStayText();
    void everyBlockIsOneParagraphWithItsStyle();
    void attributeNamesAreTheCodecKeys();
    void hugeNumberIsNoListItem();
};

// In the expected strings a tag appears only where the attributes change, and line feed, tab, hard
// break and paragraph separator show as \n, \t, \L and \P; for example "a\n\n\n\nb\n" gives two
// paragraphs separated by a single \n, with the tag written once.
void MarkdownParsingTest::blocks_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("only blank lines") << "\n \n\t\n" << "";
    QTest::newRow("blank lines collapse, final LF adds nothing") << "a\n\n\n\nb\n" << "<paragraph>a\\nb";
    // CR LF and a lone CR both end a line, and the three lines then join into one paragraph with
    // single spaces by the soft-break rule.
    QTest::newRow("CR LF and CR are line ends") << "a\r\nb\rc" << "<paragraph>a b c";
    QTest::newRow("heading") << "## Two" << "<heading:2>Two";
    QTest::newRow("no space after hashes") << "#Title" << "<paragraph>#Title";
    QTest::newRow("seven hashes") << "####### Title" << "<paragraph>####### Title";
    // A heading with no text leaves nothing to carry its style, so the style appears only as the
    // trailing attributes.
    QTest::newRow("empty heading") << "# " << "<trailing heading:1>";
    QTest::newRow("indented heading is text") << "  # Title" << "<paragraph>  # Title";
    // A numbered item becomes a marker run "1.\t" flagged m plus its text, and the number is kept
    // in the style name; "007." is read as 7, so the marker is written again as "7.".
    QTest::newRow("numbered") << "1. a" << "<numbered:1|m>1.\\t<numbered:1>a";
    QTest::newRow("leading zeros") << "007. a" << "<numbered:7|m>7.\\t<numbered:7>a";
    // Markdown counts on from the first item, whatever the others say.
    QTest::newRow("numbers counted") << "1. a\n1. b\n\n7. c"
                                     << "<numbered:1|m>1.\\t<numbered:1>a\\n<numbered:2|m>2.\\t<numbered:2>b\\n"
                                        "<numbered:3|m>3.\\t<numbered:3>c";
    // Blank lines alone do not reset numbering, but a paragraph between items does, so the item
    // after it keeps its own number, 1.
    QTest::newRow("counting stops at another block") << "3. a\n\nb\n\n1. c"
                                                     << "<numbered:3|m>3.\\t<numbered:3>a\\n<paragraph>b\\n"
                                                        "<numbered:1|m>1.\\t<numbered:1>c";
    // "-3." is no bullet, because a bullet dash needs a space after it, so it is read as a
    // negative number.
    QTest::newRow("negative number") << "-3. a" << "<numbered:-3|m>-3.\\t<numbered:-3>a";
    QTest::newRow("no space after dot") << "1.a" << "<paragraph>1.a";
    QTest::newRow("parenthesis") << "1) a" << "<paragraph>1) a";
    QTest::newRow("numbered without content") << "1. " << "<numbered:1|m>1.\\t";
    // Any of the three bullet characters opens a task; "[ ]" becomes U+2610 with task:0, and "[x]"
    // or "[X]" becomes U+2611 with task:1.
    QTest::newRow("open task") << "- [ ] a" << "<task:0|m>\u2610\\t<task:0>a";
    QTest::newRow("done task") << "* [x] a" << "<task:1|m>\u2611\\t<task:1>a";
    QTest::newRow("done task, capital X") << "+ [X] a" << "<task:1|m>\u2611\\t<task:1>a";
    // The box needs a space after it, or the line is a plain bullet whose text starts with "[ ]".
    QTest::newRow("box without space is a bullet") << "- [ ]a" << "<bullet|m>\u2022\\t<bullet>[ ]a";
    QTest::newRow("no space after dash") << "-[ ] a" << "<paragraph>-[ ] a";
    // A rule becomes sixteen U+2500 characters; spaces between its marks are allowed, but two
    // dashes stay text.
    QTest::newRow("spaced rule") << "- - -" << "<horizontalRule>" + QString(16, QChar(0x2500));
    QTest::newRow("star rule") << "***" << "<horizontalRule>" + QString(16, QChar(0x2500));
    QTest::newRow("underscore rule") << "___" << "<horizontalRule>" + QString(16, QChar(0x2500));
    QTest::newRow("two dashes") << "--" << "<paragraph>--";
    QTest::newRow("bold line is no rule") << "**a**" << "<paragraph|b>a";
    // Indented "- " lines are no items: they form a paragraph that keeps the first line's indent
    // and trims the joined lines.
    QTest::newRow("nested items are paragraph text")
        << "- a\n  - nested\n  - more" << "<bullet|m>\u2022\\t<bullet>a\\n<paragraph>  - nested - more";
    QTest::newRow("quote lines stay apart") << "> a\n> b" << "<quote>a\\nb";
    QTest::newRow("quote needs a space") << ">a" << "<paragraph>>a";
    // Two trailing spaces give a hard break that keeps the next line's leading spaces, whereas a
    // soft break trims them and joins with one space.
    QTest::newRow("hard break keeps the next line's indent") << "a  \n  b" << "<paragraph>a\\L  b";
    QTest::newRow("soft break joins trimmed") << "a\n  b" << "<paragraph>a b";
    QTest::newRow("hard break after a joined line") << "a\nb  \nc" << "<paragraph>a b\\Lc";
    QTest::newRow("paragraph stops at a block") << "a\n# b" << "<paragraph>a\\n<heading:1>b";
    // The fence's info word becomes the style suffix, and code lines keep their indent.
    QTest::newRow("fence") << "```js\n  x\n```" << "<code:js>  x";
    QTest::newRow("empty fence") << "```\n```" << "<trailing code:>";
    // A line beginning with three backticks closes the fence even when text follows; that text "b"
    // is not in the output.
    QTest::newRow("fence closed by fence with text") << "```\na\n```b\nc" << "<code:>a\\n<paragraph>c";
    // Without a closing fence every remaining line is code, blank lines and "# b" included.
    QTest::newRow("unclosed fence takes the rest") << "```\na\n\n# b" << "<code:>a\\n\\n# b";
    QTest::newRow("table") << "| a | b |\n|:---:|---|\n| c | d |" << "<tableHeader>a\\tb\\n<tableRow>c\\td";
    // Edge pipes are optional, and a separator of one "---" cell is enough for a two-cell header.
    QTest::newRow("table without pipes at the edges, no rows") << "a | b\n---" << "<tableHeader>a\\tb";
    QTest::newRow("one cell is no table") << "| a |\n| --- |" << "<paragraph>| a | | --- |";
    QTest::newRow("short separator is no table") << "a | b\n--" << "<paragraph>a | b --";
    // "- -" is no separator, and with only two marks it is no rule either, so it becomes a bullet
    // item whose text is "-".
    QTest::newRow("spaced separator is no table") << "a | b\n- -" << "<paragraph>a | b\\n<bullet|m>\u2022\\t<bullet>-";
    QTest::newRow("escaped pipe stays in its cell") << "h | i\n---|---\n| x \\| y | z |"
                                                    << "<tableHeader>h\\ti\\n<tableRow>x | y\\tz";
    // A line without a pipe ends the table, and the lines after it join as one paragraph.
    QTest::newRow("table ends at a line with one cell") << "a | b\n---|---\nc\nd" << "<tableHeader>a\\tb\\n<paragraph>c d";
    // U+2029 does not end a line; it stays inside the paragraph text.
    QTest::newRow("line separator is text") << QString::fromUtf8("a\u2029b") << "<paragraph>a\\Pb";
}

void MarkdownParsingTest::blocks()
{
    QFETCH(QString, markdown);
    QFETCH(QString, expected);
    QCOMPARE(parsed(markdown), expected);
}

// After the block style the tags add b, i and c for bold, italic and code, l= for a link
// destination, and src= and alt= for an image.
void MarkdownParsingTest::inlineSpans_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("expected");
    QTest::newRow("escapes") << "\\*a\\*" << "<paragraph>*a*";
    QTest::newRow("backslash at the end") << "a\\" << "<paragraph>a\\";
    QTest::newRow("italic") << "x *a* y" << "<paragraph>x <paragraph|i>a<paragraph> y";
    QTest::newRow("bold") << "**a**" << "<paragraph|b>a";
    QTest::newRow("bold italic") << "***a***" << "<paragraph|b|i>a";
    // The inner italic run carries both flags, and the runs around it keep bold only.
    QTest::newRow("italic inside bold") << "**a *b* c**" << "<paragraph|b>a <paragraph|b|i>b<paragraph|b> c";
    QTest::newRow("code keeps stars") << "`*a*`" << "<paragraph|c>*a*";
    QTest::newRow("link") << "[t](u)" << "<paragraph|l=u>t";
    QTest::newRow("bold link text") << "[**t**](u)" << "<paragraph|b|l=u>t";
    QTest::newRow("unclosed link") << "[t](u" << "<paragraph>[t](u";
    QTest::newRow("empty destination") << "[t]()" << "<paragraph|l=>t";
    // An image becomes U+1F5BC, a space and its alt text, all carrying src and alt; with an empty
    // alt only the symbol and the space remain.
    QTest::newRow("image without alt") << "![](x)"
                                       << QString("<paragraph|src=x|alt=>\U0001F5BC ");
    QTest::newRow("image") << "a ![p q](x.png)" << QString("<paragraph>a <paragraph|src=x.png|alt=p q>\U0001F5BC p q");
    QTest::newRow("escaped bracket in alt") << "![a\\]b](x)" << QString("<paragraph|src=x|alt=a]b>\U0001F5BC a]b");
    // Underscores never open emphasis in this grammar.
    QTest::newRow("underscores are text") << "_a_ __b__" << "<paragraph>_a_ __b__";
    QTest::newRow("double-backtick span") << "``a`b``" << "<paragraph|c>a`b";
    // One padding space on each side of the span's content is stripped.
    QTest::newRow("padded span") << "`` `a ``" << "<paragraph|c>`a";
    // Inside a code span a backslash is literal, so the second backtick closes the span.
    QTest::newRow("code span holds a backslash") << "`a\\`" << "<paragraph|c>a\\";
    // The code span is found before cells are split, so the tab between the cells falls inside the
    // code run.
    QTest::newRow("span reaches across cells") << "| `a | b` |\n|---|---|" << "<tableHeader|c>a\\tb";
    QTest::newRow("escaped pipe inside table code") << "| `a\\|b` | c |\n|---|---|"
                                                    << "<tableHeader|c>a|b<tableHeader>\\tc";
    QTest::newRow("span across a hard break") << "*a  \nb*" << "<paragraph|i>a\\Lb";
}

void MarkdownParsingTest::inlineSpans()
{
    QFETCH(QString, markdown);
    QFETCH(QString, expected);
    QCOMPARE(parsed(markdown), expected);
}

// A closing delimiter is searched with escapes and code spans skipped, and an emphasis span needs
// a partner and something between the two: otherwise the delimiter is shown as written.
void MarkdownParsingTest::delimitersThatStayText_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unmatched double star") << "2**n" << "<paragraph>2**n";
    QTest::newRow("double star at the start") << "**a" << "<paragraph>**a";
    QTest::newRow("single star") << "*a" << "<paragraph>*a";
    // Four stars leave nothing between a bold pair, so all of them stay text.
    QTest::newRow("stars only") << "a****b" << "<paragraph>a****b";
    QTest::newRow("escaped closer is skipped") << "*a\\*b*" << "<paragraph|i>a*b";
    QTest::newRow("escaped bold closer is skipped") << "**a\\**b**" << "<paragraph|b>a**b";
    QTest::newRow("closer inside code is skipped") << "*a `*` b*" << "<paragraph|i>a <paragraph|i|c>*<paragraph|i> b";
    // The destination keeps the backslash as written, while the escape only stops ")" from ending
    // it.
    QTest::newRow("escaped paren in destination") << "[t](a\\)b)" << "<paragraph|l=a\\)b>t";
    // The doubled backslash is one escaped backslash, so "]" still ends the link text.
    QTest::newRow("escaped backslash before link middle") << "[a\\\\](u)" << "<paragraph|l=u>a\\";
    QTest::newRow("unmatched brackets") << "[[[a" << "<paragraph>[[[a";
}

void MarkdownParsingTest::delimitersThatStayText()
{
    QFETCH(QString, markdown);
    QFETCH(QString, expected);
    QCOMPARE(parsed(markdown), expected);
}

void MarkdownParsingTest::everyBlockIsOneParagraphWithItsStyle()
{
    // In "H\n•\ta\nc\ntext" index 1 is the heading's line feed, 2 and 3 are the bullet marker, 4
    // is "a", 5 is the bullet's line feed and 7 is the code block's line feed.
    const StyledText text = MarkdownRichTextCodec(17).parseMarkdown("# H\n\n- a\n\n```\nc\n```\n\ntext");
    QCOMPARE(text.text(), QStringLiteral(u"H\n\u2022\ta\nc\ntext"));
    // The line feed belongs to the block before it.
    QCOMPARE(*text.attributesAt(1).blockStyle(), QStringLiteral("heading:1"));
    QCOMPARE(*text.attributesAt(5).blockStyle(), QStringLiteral("bullet"));
    QVERIFY(text.attributesAt(2).generatedMarker());
    QVERIFY(text.attributesAt(3).generatedMarker());
    QVERIFY(!text.attributesAt(4).generatedMarker());
    QCOMPARE(*text.attributesAt(7).blockStyle(), QStringLiteral("code:"));
    // The text ends in paragraph content, so no trailing attributes are left.
    QVERIFY(!text.trailingAttributes());
}

void MarkdownParsingTest::attributeNamesAreTheCodecKeys()
{
    // Index 0 is the generated "•", and index 2 is "a", which is bold, a link and inside a bullet.
    const StyledText text = MarkdownRichTextCodec(17).parseMarkdown("- **[a](u)**");
    const QVariantMap keys = text.attributesAt(2).toVariantMap();
    QCOMPARE(keys.value("InkwrightBlockStyle").toString(), QStringLiteral("bullet"));
    QCOMPARE(keys.value("InkwrightBold").toBool(), true);
    QCOMPARE(keys.value("InkwrightLinkDestination").toString(), QStringLiteral("u"));
    // An unset flag is absent from the map rather than stored as false.
    QVERIFY(!keys.contains("InkwrightItalic"));
    QVERIFY(text.attributesAt(0).toVariantMap().contains("InkwrightGeneratedMarker"));
    // Rebuilding from the map gives the same attributes as the codec-only part of the original.
    QCOMPARE(TextAttributes::fromVariantMap(keys), text.attributesAt(2).codecOnly());
}

void MarkdownParsingTest::hugeNumberIsNoListItem()
{
    // Item numbers may span the full signed 64-bit range; only the 32-character prefix is compared
    // for the minimum, and one past the maximum stays paragraph text.
    QCOMPARE(parsed("9223372036854775807. a"),
             QStringLiteral("<numbered:9223372036854775807|m>9223372036854775807.\\t<numbered:9223372036854775807>a"));
    QCOMPARE(parsed("-9223372036854775808. a").left(32), QStringLiteral("<numbered:-9223372036854775808|m"));
    QCOMPARE(parsed("9223372036854775808. a"), QStringLiteral("<paragraph>9223372036854775808. a"));
    // Counting on from the largest number stays there.
    QVERIFY(parsed("9223372036854775807. a\n1. b").endsWith(QStringLiteral("<numbered:9223372036854775807>b")));
}

// Runs without a GUI application; the moc include is needed because the Q_OBJECT class is declared
// in this file.
QTEST_GUILESS_MAIN(MarkdownParsingTest)
#include "tst_markdownparsing.moc"
