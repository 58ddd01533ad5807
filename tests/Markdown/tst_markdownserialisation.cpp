// Styled text to Markdown, and the parse-and-write cases where the written Markdown must keep
// the meaning of what was read.
#include "CodecTestSupport.h"

#include <QtTest>

using namespace CodecTest;

// Registers StyledText with Qt's meta-type system so the data functions can hold it in a QTest
// column and the test functions can read it back with QFETCH.
Q_DECLARE_METATYPE(StyledText)

class MarkdownSerialisationTest : public QObject {
    Q_OBJECT

private:
    // All test functions in this class share this one codec instance.
    MarkdownRichTextCodec codec{17};
    // Reads Markdown into styled text and writes it out again, so the result shows what the writer
    // makes of whatever the parser kept. Applied to its own output, it also checks that writing is
    // stable.
    QString roundTrip(const QString &markdown) { return codec.serializeMarkdown(codec.parseMarkdown(markdown)); }

private slots:
    // QtTest runs each slot as a test. A slot named X_data fills a table of rows, and the slot X
    // then runs once for each row.
    void styledTextToMarkdown_data();
    void styledTextToMarkdown();
    void parseThenWrite_data();
    void parseThenWrite();
    void meaningSurvives_data();
    void meaningSurvives();
    void typedTextIsEscapedForCmark_data();
    void typedTextIsEscapedForCmark();
    void styledTextSurvivesWriting_data();
    void styledTextSurvivesWriting();
    void hardBreakStaysInsideOneLineBlocks_data();
    void hardBreakStaysInsideOneLineBlocks();
    void tableCodeSpanBackslashesDoNotGrow();
    void selectionInlineMarkdown();
    void tableRow();
};

// Each row pairs styled text with the exact Markdown the codec must write for it. The styled text
// is built by styled() from pairs of text and pattern.
void MarkdownSerialisationTest::styledTextToMarkdown_data()
{
    QTest::addColumn<StyledText>("text");
    QTest::addColumn<QString>("expected");
    // Sixteen U+2500 characters, the text a horizontal rule carries in styled text. The writer
    // turns the whole run into "---".
    const QString rule(16, QChar(0x2500));
    QTest::newRow("empty") << StyledText() << "";
    // A line feed at the end of the last block opens no new block, so "abc\n" is written as "abc"
    // alone.
    QTest::newRow("final line feed adds nothing") << styled({{"abc\n", "paragraph"}}) << "abc";
    QTest::newRow("two empty paragraphs") << styled({{"\n\n", "paragraph"}}) << "\n\n";
    // An unknown block style is written as a paragraph, so the line feed between "a" and "b"
    // becomes a blank line.
    QTest::newRow("no block style counts as paragraph") << styled({{"a\nb", "-"}}) << "a\n\nb";
    // Runs ending in "|m" hold the shown list markers. The writer replaces them with "- ", "- [x]
    // " and "1. ", and it separates neighbouring items with one line feed, even when the items are
    // of different kinds.
    QTest::newRow("list items join with one line feed")
        << styled({{"\u2022\t", "bullet|m"}, {"a\n", "bullet"}, {"\u2611\t", "task:1|m"}, {"b\n", "task:1"},
                   {"1.\t", "numbered:1|m"}, {"c", "numbered:1"}})
        << "- a\n- [x] b\n1. c";
    // Blocks of different kinds get a blank line between them. Lines of one quote instead share
    // it, with "> " before each line, as the next row shows.
    QTest::newRow("quote then bullet") << styled({{"q\n", "quote"}, {"b", "bullet"}}) << "> q\n\n- b";
    QTest::newRow("two quotes") << styled({{"a\nb", "quote"}}) << "> a\n> b";
    // An item holding only its marker still writes the marker and the space after it, so the empty
    // item survives.
    QTest::newRow("marker-only bullet") << styled({{"\u2022\t", "bullet|m"}}) << "- ";
    QTest::newRow("marker-only task") << styled({{"\u2610\t", "task:0|m"}}) << "- [ ] ";
    QTest::newRow("marker-only numbered") << styled({{"1.\t", "numbered:1|m"}}) << "1. ";
    QTest::newRow("heading 3") << styled({{"x", "heading:3"}}) << "### x";
    // Heading levels are kept within 1 to 6: level 0 and a missing level give "#", and level 9
    // gives "######".
    QTest::newRow("heading 0") << styled({{"x", "heading:0"}}) << "# x";
    QTest::newRow("heading 9") << styled({{"x", "heading:9"}}) << "###### x";
    QTest::newRow("heading without level") << styled({{"x", "heading:"}}) << "# x";
    // The item number is written as stored, 7 here, rather than counted from 1.
    QTest::newRow("number as written") << styled({{"c", "numbered:7"}}) << "7. c";
    // Each code block takes its language from "code:" and gets its own fence. The "*" inside is
    // not escaped, because fenced content is literal.
    QTest::newRow("code languages") << styled({{"a*\n", "code:py"}, {"b", "code:js"}})
                                    << "```py\na*\n```\n\n```js\nb\n```";
    // A tab splits cells, and a pipe inside a cell is escaped as "\|" so that it stays cell text.
    // The header row is followed by one "---" for each cell.
    QTest::newRow("table header") << styled({{"a\tb|c", "tableHeader"}}) << "| a | b\\|c |\n| --- | --- |";
    // The body row writes three cells although the header has two: rows are not padded or trimmed
    // to the header.
    QTest::newRow("table rows keep their cell count")
        << styled({{"a\tb\n", "tableHeader"}, {"c\td\te", "tableRow"}}) << "| a | b |\n| --- | --- |\n| c | d | e |";
    // Bold wraps the run in "**", and a star in its text is escaped, so "x*y" becomes "**x\*y**".
    QTest::newRow("bold escapes") << styled({{"x*y", "paragraph|b"}}) << "**x\\*y**";
    QTest::newRow("backslash") << styled({{"\\", "paragraph"}}) << "\\\\";
    QTest::newRow("escaped brackets and backticks") << styled({{"[a]`", "paragraph"}}) << "\\[a\\]\\`";
    // An image run shows U+1F5BC and a space. With no alt attribute, "Image" is written as its alt
    // text.
    QTest::newRow("image without alt") << styled({{"\U0001F5BC ", "paragraph|src=p.png"}}) << "![Image](p.png)";
    QTest::newRow("alt with bracket") << styled({{"\U0001F5BC a]b", "paragraph|src=p.png|alt=a]b"}})
                                      << "![a\\]b](p.png)";
    // When the placeholder's visible text differs from the stored alt, the visible text is what
    // gets written.
    QTest::newRow("placeholder longer than no alt written once")
        << styled({{"\U0001F5BC Image", "paragraph|src=p.png"}}) << "![Image](p.png)";
    // One image whose placeholder shows more than its alt text: written as it shows.
    QTest::newRow("placeholder longer than an empty alt written once")
        << styled({{"\U0001F5BC x", "paragraph|src=p.png|alt="}}) << "![x](p.png)";
    QTest::newRow("placeholder with part of its alt deleted")
        << styled({{"\U0001F5BC Start her", "paragraph|src=p.png|alt=Start here."}}) << "![Start her](p.png)";
    // Once the picture character is gone, the run is written as plain escaped text, even though it
    // still carries src and alt.
    QTest::newRow("placeholder without its picture is text")
        << styled({{"Start *", "paragraph|src=p.png|alt=Start *"}}) << "Start \\*";
    // Two picture characters in one run give two images.
    QTest::newRow("two images with no alt") << styled({{"\U0001F5BC \U0001F5BC ", "paragraph|src=p.png"}})
                                            << "![Image](p.png)![Image](p.png)";
    // A single trailing backslash would escape the closing parenthesis, so it is percent-encoded
    // as %5C. A pair of backslashes, as in the next row, is already an escape and is written as it
    // stands.
    QTest::newRow("destination ending in a backslash") << styled({{"a", "paragraph|l=x\\"}}) << "[a](x%5C)";
    QTest::newRow("destination ending in an escaped backslash")
        << styled({{"a", "paragraph|l=x\\\\"}}) << "[a](x\\\\)";
    // An empty code block keeps both of its fences with nothing between them.
    QTest::newRow("empty code block") << styled({{"\n", "code:"}, {"a", "paragraph"}}) << "```\n```\n\na";
    // One image split into two runs by different styling is written once, as a single image.
    QTest::newRow("half bold placeholder written once")
        << styled({{"\U0001F5BC a", "paragraph|src=p|alt=ab"}, {"b", "paragraph|src=p|alt=ab|b"}}) << "![ab](p)";
    // U+2028 is the hard break. Outside code it becomes two spaces and a line feed.
    QTest::newRow("hard break") << styled({{"a\u2028b", "paragraph"}}) << "a  \nb";
    // Inside code cmark-gfm reads a line end as a space: the separator stays itself.
    QTest::newRow("hard break in code") << styled({{"a\u2028b", "paragraph|c"}}) << "`a\u2028b`";
    QTest::newRow("rule") << styled({{rule, "horizontalRule"}}) << "---";
    // The link sits innermost, and bold and italic close round it together as "***".
    QTest::newRow("link and emphasis") << styled({{"t", "paragraph|b|i|l=u"}}) << "***[t](u)***";
    QTest::newRow("bold code") << styled({{"k", "paragraph|b|c"}}) << "**`k`**";
    // Each run writes its own delimiters, which puts five stars in a row where the two runs meet.
    QTest::newRow("neighbouring bold runs") << styled({{"a", "paragraph|b"}, {"b", "paragraph|b|i"}}) << "**a*****b***";
    // "a`b" holds a run of one backtick, so the span is fenced with two, a length that does not
    // occur inside it.
    QTest::newRow("code with backticks") << styled({{"a`b", "paragraph|c"}}) << "``a`b``";
    // Content that starts with a backtick gets a space inside each fence. CommonMark strips one
    // such space from each side, so the span still reads "`a".
    QTest::newRow("code starting with a backtick") << styled({{"`a", "paragraph|c"}}) << "`` `a ``";
    // The blanks of an emphasised run are moved outside the stars, because emphasis cannot open
    // before white space or close after it.
    QTest::newRow("emphasis keeps blanks outside") << styled({{"x", "paragraph"}, {" a ", "paragraph|i"}}) << "x *a* ";
    // A "!" right before "[" would turn the link into an image, so the text "!" is escaped.
    QTest::newRow("text bang before a link") << styled({{"!", "paragraph"}, {"a", "paragraph|l=u"}}) << "\\![a](u)";
    // The star in the destination is left raw; only the link text carries the emphasis stars.
    QTest::newRow("emphasis inside a link with a star") << styled({{"a", "paragraph|i|l=x*y"}}) << "[*a*](x*y)";
    // A marker run inside a paragraph is dropped, which leaves only "a".
    QTest::newRow("generated markers are left out") << styled({{"\u2022\t", "paragraph|m"}, {"a", "paragraph"}}) << "a";
}

// Writes the row's styled text and compares it with the expected Markdown character for character.
void MarkdownSerialisationTest::styledTextToMarkdown()
{
    QFETCH(StyledText, text);
    QFETCH(QString, expected);
    QCOMPARE(codec.serializeMarkdown(text), expected);
}

// Each row gives Markdown as typed and the normalised form the codec writes after reading it.
void MarkdownSerialisationTest::parseThenWrite_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("expected");
    // Star and plus bullets become "-", "[X]" becomes "[x]", leading zeros are dropped, and runs
    // of blank lines collapse to one.
    QTest::newRow("star bullet") << "* a" << "- a";
    QTest::newRow("plus task") << "+ [X] b" << "- [x] b";
    QTest::newRow("leading zeros") << "007. c" << "7. c";
    QTest::newRow("blank lines") << "a\n\n\n\nb" << "a\n\nb";
    QTest::newRow("loose list becomes tight") << "- a\n\n- b" << "- a\n- b";
    // Neighbouring fences of the same language merge into one block, and the blank line between
    // them is lost.
    QTest::newRow("same-language fences merge") << "```js\na\n```\n\n```js\nb\n```" << "```js\na\nb\n```";
    // Mends: what the user did not edit keeps its meaning.
    QTest::newRow("escaped heading marker") << "\\# a" << "\\# a";
    QTest::newRow("escaped quote marker") << "\\> a" << "\\> a";
    QTest::newRow("escaped bullet markers") << "\\- a\n\n\\+ b" << "\\- a\n\n\\+ b";
    QTest::newRow("escaped number") << "1\\. a" << "1\\. a";
    QTest::newRow("escaped rule") << "\\---" << "\\---";
    QTest::newRow("escaped underscore rule") << "\\___" << "\\___";
    QTest::newRow("escaped block marker after a hard break") << "a  \n\\# b" << "a  \n\\# b";
    QTest::newRow("escaped separator after a hard break") << "a | b  \n\\---|---" << "a | b  \n\\---|---";
    // ">" followed directly by a hard break is not read as a quote marker. It is written escaped,
    // and the break becomes two spaces and a line feed.
    QTest::newRow("quote marker needs its space") << ">\u2028t" << "\\>  \nt";
    // cmark-gfm reads an escaped space as a backslash: white space alone is written as nothing.
    QTest::newRow("blank escaped paragraph") << "\\ " << "";
    // Inside the item, the first "-" would open a nested list, so it is escaped. The second "-"
    // cannot open anything and stays as it is.
    QTest::newRow("bullet of dashes") << "+ - -" << "- \\- -";
    // Stars that close no emphasis are escaped so that they stay text.
    QTest::newRow("unmatched stars") << "2**n" << "2\\*\\*n";
    // Two images back to back with one source stay two, whether their alt texts match or not.
    QTest::newRow("adjacent equal images") << "![a](x)![a](x)" << "![a](x)![a](x)";
    QTest::newRow("adjacent images, one source") << "![a](x)![b](x)" << "![a](x)![b](x)";
    // U+2029 inside a paragraph is kept as a character and does not become a block break.
    QTest::newRow("paragraph separator character") << "a\u2029b\n\nc" << "a\u2029b\n\nc";
    // Empty last blocks keep their markers so that the blocks survive the round trip.
    QTest::newRow("empty last heading") << "a\n\n# " << "a\n\n# ";
    QTest::newRow("empty heading alone") << "# " << "# ";
    QTest::newRow("empty last quote") << "> a\n> " << "> a\n> ";
    QTest::newRow("empty last code block") << "a\n\n```\n```" << "a\n\n```\n```";
    // A code block holding one blank line is written as an empty block.
    QTest::newRow("code block of one blank line") << "```\n\n```" << "```\n```";
    // A backtick after three opening ones makes a code span, not a fence.
    QTest::newRow("code span of three backticks opening a paragraph") << "```a``b```." << "`a``b`.";
    // A link with empty text shows nothing, so its paragraph is dropped and only "b" remains.
    QTest::newRow("empty link alone") << "[](u)\n\nb" << "b";
    QTest::newRow("link with a star in its destination") << "[*2*](*)" << "[*2*](*)";
    QTest::newRow("link with bold at its end") << "a [link **bold**](u) b" << "a [link **bold**](u) b";
    QTest::newRow("link with bold at its start") << "a [**bold** link](u) b" << "a [**bold** link](u) b";
    // One link stays one: its hard break and its bold text read as two runs.
    QTest::newRow("link starting with a hard break before bold") << "a[  \n**ok>**](u)" << "a[  \n**ok>**](u)";
}

// The first write must match the expected Markdown. Reading and writing that result again must
// change nothing, so the normalised form is a fixed point.
void MarkdownSerialisationTest::parseThenWrite()
{
    QFETCH(QString, markdown);
    QFETCH(QString, expected);
    const QString written = roundTrip(markdown);
    QCOMPARE(written, expected);
    QCOMPARE(roundTrip(written), written);
}

// For these inputs the Part's rules alone would change what cmark-gfm renders.
void MarkdownSerialisationTest::meaningSurvives_data()
{
    // Only the Markdown is given: the check is on its meaning, not on its exact text.
    QTest::addColumn<QString>("markdown");
    QTest::newRow("escaped italic closer") << "*a\\*b*";
    QTest::newRow("escaped backslash then closer") << "*a\\\\*";
    QTest::newRow("unmatched emphasis") << "2**n\n\nand **x";
    QTest::newRow("escaped heading") << "\\# not a heading";
    QTest::newRow("escaped number") << "1\\. not a list";
    QTest::newRow("escaped quote") << "\\> not a quote";
    QTest::newRow("adjacent images") << "![a](x)![a](x) ![b](y)![c](y)";
    // Inside a table cell, the code span's pipe must stay escaped, or the cell would split in two.
    QTest::newRow("table code span") << "| `a\\|b` | c |\n| --- | --- |\n| d | e |";
    QTest::newRow("code with backtick") << "``a`b`` and `` `c ``";
    QTest::newRow("bang before link") << "\\![a](u)";
    QTest::newRow("hard break before a block marker") << "a  \n\\- b";
}

// cmark-gfm renders both the original and its round trip, and the two HTML strings must match
// exactly, even where the Markdown text differs.
void MarkdownSerialisationTest::meaningSurvives()
{
    QFETCH(QString, markdown);
    QCOMPARE(cmarkHtml(roundTrip(markdown)), cmarkHtml(markdown));
}

// Text typed in the formatted editor is written so that cmark-gfm shows it as typed, with a
// backslash only where it would read markup, and so that the codec reads it back the same.
void MarkdownSerialisationTest::typedTextIsEscapedForCmark_data()
{
    // Each row gives styled text, the Markdown expected from it, and the HTML cmark-gfm must make
    // of that Markdown.
    QTest::addColumn<StyledText>("text");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("html");
    // Wraps one string as a single paragraph run.
    const auto p = [](const QString &text) { return styled({{text, "paragraph"}}); };
    // Underscores between letters cannot open or close emphasis, so "x_y_z" stays. "__init__"
    // would read as bold, so its underscores are escaped.
    QTest::newRow("underscores inside words stay, emphasis is escaped")
        << p("x_y_z and __init__") << "x_y_z and \\_\\_init\\_\\_" << "<p>x_y_z and __init__</p>";
    // Neither underscore here can form emphasis, as the HTML shows, so both are left without a
    // backslash.
    QTest::newRow("lone underscore") << p("_draft and snake_case") << "_draft and snake_case"
                                     << "<p>_draft and snake_case</p>";
    // "<b>" would pass through as raw HTML, so its "<" is escaped; the ">" needs no escape.
    QTest::newRow("html tags") << p("<b>not html</b>") << "\\<b>not html\\</b>"
                               << "<p>&lt;b&gt;not html&lt;/b&gt;</p>";
    QTest::newRow("autolink") << p("<irc:chat>") << "\\<irc:chat>" << "<p>&lt;irc:chat&gt;</p>";
    // A "<" followed by a space opens no tag, so comparisons are written as typed.
    QTest::newRow("comparison stays") << p("a < b > c") << "a < b > c" << "<p>a &lt; b &gt; c</p>";
    // "&amp;" and "&#42;" are complete references and are escaped. "&copy" lacks its semicolon and
    // the lone "&" is no reference, so both stay as typed.
    QTest::newRow("entity") << p("&amp; &#42; &copy &") << "\\&amp; \\&#42; &copy &"
                            << "<p>&amp;amp; &amp;#42; &amp;copy &amp;</p>";
    // Tildes round text, whether double or single, would strike it through in GFM and are escaped.
    // "~5" has no partner and stays.
    QTest::newRow("strikethrough") << p("~~gone~~ and a~b~c but ~5") << "\\~\\~gone\\~\\~ and a\\~b\\~c but ~5"
                                   << "<p>~~gone~~ and a~b~c but ~5</p>";
    // Each backslash is doubled, so "C:\dir\" is written as "C:\\dir\\".
    QTest::newRow("backslash") << p("C:\\dir\\") << "C:\\\\dir\\\\" << "<p>C:\\dir\\</p>";
    // Leading spaces or a tab would make an indented code block, so the writer drops them.
    QTest::newRow("indented as code") << p("    four spaces") << "four spaces" << "<p>four spaces</p>";
    QTest::newRow("tab as code") << p("\tTab") << "Tab" << "<p>Tab</p>";
    // Indentation before the first hard break is dropped too, which leaves the break at the start
    // of the text.
    QTest::newRow("indentation before the first hard break as code")
        << p("    \u2028Q") << "\u2028Q" << "<p>\u2028Q</p>";
    // After a hard break the next Markdown line starts afresh, where "===" or "-" would underline
    // the line above as a setext heading, so the first character is escaped.
    QTest::newRow("setext underline after a hard break")
        << p("line1\u2028===") << "line1  \n\\===" << "<p>line1<br /> ===</p>";
    QTest::newRow("setext dash after a hard break") << p("a\u2028-") << "a  \n\\-" << "<p>a<br /> -</p>";
    // Up to three spaces of indentation still let "#" open a heading, so the "#" is escaped and
    // the spaces are kept.
    QTest::newRow("indented heading after a hard break")
        << p("a\u2028  # b") << "a  \n  \\# b" << "<p>a<br /> # b</p>";
    QTest::newRow("html block after a hard break") << p("a\u2028<div") << "a  \n\\<div" << "<p>a<br /> &lt;div</p>";
    QTest::newRow("table delimiter row after a hard break")
        << p("a | b\u2028-|-") << "a | b  \n\\-|-" << "<p>a | b<br /> -|-</p>";
    // "1." could interrupt the paragraph as a list, so the dot is escaped. The next row escapes
    // "2." too, because the codec's own reader would take it as an item.
    QTest::newRow("number interrupting") << p("a\u20281. b") << "a  \n1\\. b" << "<p>a<br /> 1. b</p>";
    QTest::newRow("later number, read as an item by the codec") << p("a\u20282. b") << "a  \n2\\. b"
                                                                 << "<p>a<br /> 2. b</p>";
    QTest::newRow("block starts") << p("+ plus") << "\\+ plus" << "<p>+ plus</p>";
    // An ordered list marker may have up to nine digits, so "2020)" would open a list; the ")" is
    // escaped.
    QTest::newRow("long number") << p("2020) was") << "2020\\) was" << "<p>2020) was</p>";
    // Escaping the first tilde is enough to stop a fence.
    QTest::newRow("tilde fence") << p("~~~ x") << "\\~~~ x" << "<p>~~~ x</p>";
    QTest::newRow("underscore rule") << p("___") << "\\___" << "<p>___</p>";
    // A trailing " #" would be read as the heading's closing sequence and dropped, so it is
    // escaped. For a heading made only of hashes, escaping the first hash is enough.
    QTest::newRow("heading closing sequence") << styled({{"Title #", "heading:2"}}) << "## Title \\#"
                                              << "<h2>Title #</h2>";
    QTest::newRow("heading of hashes") << styled({{"##", "heading:1"}}) << "# \\##" << "<h1>##</h1>";
    // List item content is escaped like a paragraph, since "# x" would otherwise be a heading
    // inside the item.
    QTest::newRow("list item content") << styled({{"\u2022\t", "bullet|m"}, {"# x", "bullet"}}) << "- \\# x"
                                       << "<ul><li># x</li></ul>";
    // Indentation at the start of the item's text is dropped, as it is in a paragraph.
    QTest::newRow("list item indented as code") << styled({{"1.\t", "numbered:1|m"}, {"    x", "numbered:1"}})
                                                << "1. x" << "<ol><li>x</li></ol>";
    // "  b" would continue the list item, so its indentation is dropped and a blank line separates
    // it from the list.
    QTest::newRow("paragraph indented after a list")
        << styled({{"\u2022\t", "bullet|m"}, {"a\n", "bullet"}, {"  b", "paragraph"}}) << "- a\n\nb"
        << "<ul><li>a</li></ul><p>b</p>";
    // A "---" line inside a quote would make the quote line above it a heading. Once escaped, the
    // two quote lines join into one paragraph.
    QTest::newRow("quote line as a setext underline")
        << styled({{"a\n---", "quote"}}) << "> a\n> \\---" << "<blockquote><p>a ---</p></blockquote>";
    QTest::newRow("quote in a quote") << styled({{"> x", "quote"}}) << "> \\> x" << "<blockquote><p>&gt; x</p></blockquote>";
    // After "[ ] " the text no longer starts a line, so neither "#" nor "_" needs an escape.
    QTest::newRow("task text is not escaped for blocks")
        << styled({{"\u2610\t", "task:0|m"}, {"# x_", "task:0"}}) << "- [ ] # x_"
        << "<ul><li><input type=\"checkbox\" disabled=\"\" /> # x_</li></ul>";
    // cmark-gfm ticks a task whose first line holds "[x]" anywhere.
    QTest::newRow("open task with a link of an x")
        << styled({{"\u2610\t", "task:0|m"}, {"x", "task:0|b|i|l=u"}, {"#", "task:0"}}) << "- [ ] \n  ***[x](u)***#"
        << "<ul><li><input type=\"checkbox\" disabled=\"\" /><em><strong><a href=\"u\">x</a></strong></em>#</li></ul>";
    QTest::newRow("open task with code holding [X], then a heading marker")
        << styled({{"\u2610\t", "task:0|m"}, {"# ", "task:0"}, {"[X]", "task:0|c"}}) << "- [ ] \n  \\# `[X]`"
        << "<ul><li><input type=\"checkbox\" disabled=\"\" /> # <code>[X]</code></li></ul>";
    // Each cell is escaped on its own.
    QTest::newRow("table cell") << styled({{"_a_\t<b>", "tableHeader"}}) << "| \\_a\\_ | \\<b> |\n| --- | --- |"
                                << "<table><thead><tr><th>_a_</th><th>&lt;b&gt;</th></tr></thead></table>";
    // Bold shared by the code run and the text run is written once round both.
    QTest::newRow("neighbouring bold runs, one of them code")
        << styled({{"a", "paragraph|b|c"}, {"b", "paragraph|b"}}) << "**`a`b**"
        << "<p><strong><code>a</code>b</strong></p>";
    // Bold covering "!a!" is written only round "a": the stars between a letter and punctuation
    // could not open or close there, and the HTML shows the "!" outside the bold.
    QTest::newRow("bold punctuation next to a letter")
        << styled({{"x", "paragraph"}, {"!a!", "paragraph|b"}, {"y", "paragraph"}}) << "x!**a**!y"
        << "<p>x!<strong>a</strong>!y</p>";
    // In the same way the ". " is moved out of the italic.
    QTest::newRow("italic punctuation and blank after a letter")
        << styled({{"k", "paragraph"}, {". It", "paragraph|i"}}) << "k. *It*" << "<p>k. <em>It</em></p>";
    // The bold goes inside the link text, so its stars do not sit between a letter and "[".
    QTest::newRow("bold link right after a letter")
        << styled({{"x", "paragraph"}, {"=", "paragraph|b|l=u"}}) << "x[**=**](u)"
        << "<p>x<a href=\"u\"><strong>=</strong></a></p>";
    QTest::newRow("bold linked code right after a letter, bold text after it")
        << styled({{"x", "paragraph"}, {"y", "paragraph|b|c|l=u"}, {"z", "paragraph|b"}}) << "x[**`y`**](u)**z**"
        << "<p>x<a href=\"u\"><strong><code>y</code></strong></a><strong>z</strong></p>";
    // Runs linked to the same place form one link. Their src and alt do not make an image, because
    // no picture character is left.
    QTest::newRow("italic link beside what is left of a picture, linked to the same place")
        << styled({{"Q", "paragraph|i|l=u|src=p|alt=a"}, {" b", "paragraph|l=u|src=p|alt=a"}}) << "[*Q* b](u)"
        << "<p><a href=\"u\"><em>Q</em> b</a></p>";
    QTest::newRow("bold link with blanks at its edges")
        << styled({{"x", "paragraph"}, {" = ", "paragraph|b|l=u"}}) << "x[ **=** ](u)"
        << "<p>x<a href=\"u\"><strong>=</strong></a></p>";
    // Code spanning a tab becomes one code span per cell.
    QTest::newRow("code span across a table's cells")
        << styled({{"a\tb", "tableHeader|c"}}) << "| `a` | `b` |\n| --- | --- |"
        << "<table><thead><tr><th><code>a</code></th><th><code>b</code></th></tr></thead></table>";
    QTest::newRow("line separator in code")
        << styled({{"a\u2028b", "paragraph|c"}}) << "`a\u2028b`" << "<p><code>a\u2028b</code></p>";
    // The underscores beside the italic are escaped, and the italic itself uses stars.
    QTest::newRow("emphasis next to underscores")
        << styled({{"_", "paragraph"}, {"a", "paragraph|i"}, {"_", "paragraph"}}) << "\\_*a*\\_"
        << "<p>_<em>a</em>_</p>";
    // cmark-gfm judges emphasis next to a tilde by the character beyond it.
    QTest::newRow("tilde after an emphasis opener")
        << styled({{"~ -", "paragraph|i"}}) << "*\\~ -*" << "<p><em>~ -</em></p>";
    QTest::newRow("tilde before a bold opener")
        << styled({{"x~", "paragraph"}, {"|a", "paragraph|b"}}) << "x\\~**|a**" << "<p>x~<strong>|a</strong></p>";
    QTest::newRow("tilde next to emphasis, left alone") << styled({{"~a", "paragraph|i"}}) << "*~a*" << "<p><em>~a</em></p>";
    // Bold closes before the hard break, and the break is written after the stars.
    QTest::newRow("hard break at the end of bold")
        << styled({{"a ", "paragraph"}, {"b\u2028", "paragraph|b"}, {"c", "paragraph"}}) << "a **b**  \nc"
        << "<p>a <strong>b</strong><br /> c</p>";
    // Found by the random editing test.
    QTest::newRow("hard break at the start of bold")
        << styled({{"a", "paragraph"}, {"\u2028b", "paragraph|b"}}) << "a  \n**b**" << "<p>a<br /><strong>b</strong></p>";
    // Runs that differ only in src and alt merge into one code span. Its content starts with "``",
    // so a single backtick with padding spaces fences it.
    QTest::newRow("code spans apart only in what is not written")
        << styled({{"``x", "paragraph|c"}, {"y", "paragraph|c|src=p|alt=y"}}) << "` ``xy `" << "<p><code>``xy</code></p>";
    // The "!" before the link is escaped even inside bold, and the star in the link text is
    // escaped as well.
    QTest::newRow("text ! before a bold link joined to bold text")
        << styled({{"a!", "paragraph|b"}, {"*", "paragraph|b|l=u"}}) << "**a\\![\\*](u)**"
        << "<p><strong>a!<a href=\"u\">*</a></strong></p>";
    // Emphasis cannot open between a letter and a backtick: such a code span is written plain.
    QTest::newRow("italic code after a letter")
        << styled({{"2", "paragraph"}, {"x", "paragraph|i|c"}}) << "2`x`" << "<p>2<code>x</code></p>";
    // Italic is dropped from the code run, so the two code runs join into one span.
    QTest::newRow("code next to code made plain")
        << styled({{"a ", "paragraph|c"}, {"Q", "paragraph|i|c"}, {"z", "paragraph"}}) << "`a Q`z"
        << "<p><code>a Q</code>z</p>";
    // Written one by one, the code and the space would lose their bold: one bold goes round all.
    QTest::newRow("bold code after bold italic")
        << styled({{"Q", "paragraph|b|i"}, {"x", "paragraph|b|c"}, {" y", "paragraph|b"}}) << "***Q*`x` y**"
        << "<p><strong><em>Q</em><code>x</code> y</strong></p>";
    QTest::newRow("bold between bold italic and bold code")
        << styled({{"italic", "paragraph|b|i"}, {", ", "paragraph|b"}, {"code", "paragraph|b|c"}})
        << "***italic*, `code`**" << "<p><strong><em>italic</em>, <code>code</code></strong></p>";
    // One pair of stars goes round both links and the text between them.
    QTest::newRow("italic between links, after a word")
        << styled({{"see ", "paragraph"}, {"a", "paragraph|i|l=u"}, {" / ", "paragraph|i"}, {"b", "paragraph|i|l=v"},
                   {".", "paragraph"}})
        << "see *[a](u) / [b](v)*." << "<p>see <em><a href=\"u\">a</a> / <a href=\"v\">b</a></em>.</p>";
    // The codec would read the closing "***" as "**" then "*": written one by one, as before.
    QTest::newRow("bold around italic where the codec reads otherwise")
        << styled({{"a", "paragraph|b"}, {" b", "paragraph|b|i"}, {" c", "paragraph|i"}}) << "**a** ***b*** *c*"
        << "<p><strong>a</strong><em><strong>b</strong></em><em>c</em></p>";
    // Beside a hard break written as a line end it can; beside one that stays U+2028 it cannot.
    QTest::newRow("italic code after a hard break")
        << styled({{"a\u2028", "paragraph"}, {"b", "paragraph|i|c"}}) << "a  \n*`b`*"
        << "<p>a<br /><em><code>b</code></em></p>";
    QTest::newRow("italic code before a hard break")
        << styled({{"b", "paragraph|i|c"}, {"\u2028a", "paragraph"}}) << "*`b`*  \na"
        << "<p><em><code>b</code></em><br /> a</p>";
    QTest::newRow("italic code after a paragraph's first hard break")
        << styled({{"\u2028", "paragraph|i"}, {"b", "paragraph|i|c"}}) << "\u2028`b`" << "<p>\u2028<code>b</code></p>";
    QTest::newRow("italic code before two hard breaks")
        << styled({{"b", "paragraph|i|c"}, {"\u2028\u2028", "paragraph|i"}, {"c", "paragraph"}})
        << "`b`\u2028  \nc" << "<p><code>b</code>\u2028<br /> c</p>";
    QTest::newRow("bold link of a hard break alone")
        << styled({{"a", "paragraph"}, {"\u2028", "paragraph|b|l=u"}, {"b", "paragraph"}}) << "a[  \n](u)b"
        << "<p>a<a href=\"u\"><br /></a>b</p>";
    // Joined into one paragraph, "~a" and "b~" would strike through, so both tildes are escaped.
    QTest::newRow("tildes on neighbouring quote lines")
        << styled({{"~a\n", "quote"}, {"b~", "quote"}}) << "> \\~a\n> b\\~" << "<blockquote><p>~a b~</p></blockquote>";
    // The alt text is escaped as text: its backslash is doubled and its stars and underscores are
    // escaped, and cmark-gfm's alt attribute shows the plain characters.
    QTest::newRow("image alt text with markup")
        << styled({{"\U0001F5BC a\\-*b*_c_", "paragraph|src=p|alt=a\\-*b*_c_"}}) << "![a\\\\-\\*b\\*\\_c\\_](p)"
        << "<p><img src=\"p\" alt=\"a\\-*b*_c_\" /></p>";
}

// Three checks per row: the exact Markdown, what cmark-gfm renders from it, and that a round trip
// leaves it unchanged.
void MarkdownSerialisationTest::typedTextIsEscapedForCmark()
{
    QFETCH(StyledText, text);
    QFETCH(QString, written);
    QFETCH(QString, html);
    QCOMPARE(codec.serializeMarkdown(text), written);
    QCOMPARE(cmarkHtml(written), html);
    // Read back by the codec, it writes the same again.
    QCOMPARE(roundTrip(written), written);
}

// Styled text written and read back is the same styled text.
void MarkdownSerialisationTest::styledTextSurvivesWriting_data()
{
    QTest::addColumn<StyledText>("text");
    QTest::addColumn<QString>("expected"); // empty: the text itself
    // Each emphasis pattern adds four rows. Their expected values put the hard break outside the
    // emphasis.
    for (const char *emphasis : {"i", "b", "b|i"}) {
        const QString pattern = QStringLiteral("paragraph|") + emphasis;
        // Emphasis does not open on a line end: a hard break at its start is written before it.
        QTest::addRow("%s paragraph starting with a hard break", emphasis)
            << styled({{"\u2028Hello", pattern}}) << dump(styled({{"\u2028", "paragraph"}, {"Hello", pattern}}));
        QTest::addRow("%s hard break alone", emphasis)
            << styled({{"\u2028", pattern}}) << dump(styled({{"\u2028", "paragraph"}}));
        QTest::addRow("%s hard break alone between words", emphasis)
            << styled({{"a", "paragraph"}, {"\u2028", pattern}, {"b", "paragraph"}})
            << dump(styled({{"a\u2028b", "paragraph"}}));
        QTest::addRow("%s hard break after plain text", emphasis)
            << styled({{"a", "paragraph"}, {"\u2028Hello", pattern}})
            << dump(styled({{"a\u2028", "paragraph"}, {"Hello", pattern}}));
    }
    // The destination "`\" is percent-encoded when written, which the test function allows for.
    QTest::newRow("link whose destination ends in a backslash")
        << styled({{"``", "paragraph|l=`\\"}, {"`", "paragraph"}}) << QString();
    // Emphasis shared by neighbouring runs reaches the text where they meet.
    QTest::newRow("bold comma between bold italic and bold code")
        << styled({{"italic", "paragraph|b|i"}, {", ", "paragraph|b"}, {"code", "paragraph|b|c"}}) << QString();
    QTest::newRow("bold text around a bold link, after a word")
        << styled({{"x", "paragraph"}, {"see ", "paragraph|b"}, {"this", "paragraph|b|l=u"}, {".", "paragraph|b"}})
        << QString();
    QTest::newRow("italic code between italic words")
        << styled({{"a ", "paragraph|i"}, {"k", "paragraph|i|c"}, {" b", "paragraph|i"}, {" c", "paragraph"}})
        << QString();
    QTest::newRow("bold italic between bold in a heading")
        << styled({{"one ", "heading:2|b"}, {"two", "heading:2|b|i"}, {" three", "heading:2|b"}}) << QString();
    QTest::newRow("bold comma between bold italic and a bold link in a list item")
        << styled({{"\u2022\t", "bullet|m"}, {"c", "bullet|b|i"}, {", ", "bullet|b"}, {"a", "bullet|b|l=u"}})
        << QString();
}

// The styled text is written, read back and compared through dump().
void MarkdownSerialisationTest::styledTextSurvivesWriting()
{
    QFETCH(StyledText, text);
    QFETCH(QString, expected);
    const QString written = codec.serializeMarkdown(text);
    const StyledText back = codec.parseMarkdown(written);
    if (expected.isEmpty())
        expected = dump(text).replace("|l=`\\", "|l=%60%5C");
    QCOMPARE(dump(back), expected);
    // A "*" in the rendered HTML would be a delimiter shown as text; none of these rows holds a
    // star in its own text.
    QVERIFY2(!cmarkHtml(written).contains(u'*'), qPrintable(cmarkHtml(written))); // no delimiter shows
    // Writing the read-back text must give the same Markdown again.
    QCOMPARE(codec.serializeMarkdown(back), written);
}

void MarkdownSerialisationTest::hardBreakStaysInsideOneLineBlocks_data()
{
    // Each row names a block style whose content is written on one Markdown line.
    QTest::addColumn<QString>("pattern");
    QTest::newRow("heading") << "heading:2";
    QTest::newRow("quote") << "quote";
    QTest::newRow("bullet") << "bullet";
    QTest::newRow("task") << "task:0";
    QTest::newRow("numbered") << "numbered:3";
    QTest::newRow("table cell") << "tableHeader";
}

void MarkdownSerialisationTest::hardBreakStaysInsideOneLineBlocks()
{
    QFETCH(QString, pattern);
    // Plain text and a code run, each with a hard break, in one block. The tab splits table cells
    // and is plain text elsewhere.
    const StyledText text = styled({{"a\u2028b\tc", pattern}, {"x\u2028y", pattern + "|c"}});
    const QString written = codec.serializeMarkdown(text);
    // The written form must be stable under a round trip.
    QCOMPARE(codec.serializeMarkdown(codec.parseMarkdown(written)), written);
    // The block reads back as one block whose text still holds both hard breaks.
    const StyledText back = codec.parseMarkdown(written);
    // Both hard breaks survive, and neither has turned into a block break.
    QCOMPARE(back.text().count(QChar(0x2028)), 2);
    // The last character still carries the row's block style, so the block did not split into a
    // paragraph after it.
    QCOMPARE(*back.attributesAt(back.length() - 1).blockStyle(), pattern);
}

void MarkdownSerialisationTest::tableCodeSpanBackslashesDoNotGrow()
{
    // The first cell's code span holds an escaped pipe. The second holds an escaped backslash
    // followed by an escaped pipe.
    QString markdown = "| `a\\|b` | `c\\\\|d` |\n| --- | --- |";
    const QString once = roundTrip(markdown);
    QCOMPARE(once, markdown);
    // Two more round trips make sure the backslashes do not build up with repeated writing.
    QCOMPARE(roundTrip(roundTrip(once)), markdown);
    const StyledText text = codec.parseMarkdown(markdown);
    // GFM removes the backslash before each pipe in a table before the code span is read, so
    // "a\|b" reads "a|b" and "c\\|d" reads "c\|d". Cells are joined by a tab.
    QCOMPARE(text.text(), QStringLiteral("a|b\tc\\|d"));
}

void MarkdownSerialisationTest::selectionInlineMarkdown()
{
    // Two bullet items, the first with bold and a link.
    const StyledText text = codec.parseMarkdown("- one **bold** [l](u)\n- two");
    // The whole text: no list prefixes, markers left out.
    QCOMPARE(codec.inlineMarkdown(text, 0, text.length()), QStringLiteral("one **bold** [l](u)\ntwo"));
    // indexOf returns qsizetype, so the value is narrowed to int for the calls below.
    const int bold = int(text.text().indexOf("bold"));
    // Four characters from the start of "bold" give the bold run together with its delimiters.
    QCOMPARE(codec.inlineMarkdown(text, bold, 4), QStringLiteral("**bold**"));
    // A length of zero gives an empty string.
    QCOMPARE(codec.inlineMarkdown(text, bold, 0), QString());
    QString out;
    // With these arguments, starting at the text's first position, the call appends nothing to
    // out.
    codec.serializeInlineRun(text.attributesAt(0), 0, 2, 0, text.length(), text, out);
    QCOMPARE(out, QString());
}

void MarkdownSerialisationTest::tableRow()
{
    // An empty cell still gets a space on each side.
    QCOMPARE(MarkdownRichTextCodec::tableRowMarkdown({""}), QStringLiteral("|  |"));
    // A pipe in a cell is escaped, as it is in the table rows written above.
    QCOMPARE(MarkdownRichTextCodec::tableRowMarkdown({"a|b", "c"}), QStringLiteral("| a\\|b | c |"));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(MarkdownSerialisationTest)
#include "tst_markdownserialisation.moc"
