/*
 * Turns an answer's Markdown into HTML that QTextDocument can draw, and cuts it into pieces that
 * can be rendered one at a time. renderHtml parses and renders with cmark-gfm and five GitHub
 * extensions through TextCmark's helpers. styledHtml rewrites that HTML with string and
 * regular-expression replacements and wraps it in a style sheet whose colours come from a
 * ChatTheme, which ChatTheme::from derives from a palette. splitBlocks walks the text line by
 * line, tracking code fences and blank lines, and cuts only where the following line begins a
 * block of its own.
 */
#include "ChatMarkdown.h"

#include "Foundation/TextCmark.h"
#include "WidgetKit/Color.h"

#include <QRegularExpression>

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>

// Only the text and secondary colours come from the palette; the others are fixed pairs chosen by
// whether that palette is dark.
ChatTheme ChatTheme::from(const QPalette &palette)
{
    ChatTheme theme;
    theme.dark = Color::isDark(palette);
    theme.text = palette.color(QPalette::WindowText);
    theme.secondary = Color::secondary(palette);
    theme.link = theme.dark ? QColor(0x8a, 0xb4, 0xf8) : QColor(0x0a, 0x58, 0xca);
    theme.codeBackground = theme.dark ? QColor(0x26, 0x27, 0x2c) : QColor(0xf3, 0xf1, 0xea);
    theme.inlineCodeBackground = theme.dark ? QColor(0x34, 0x35, 0x3b) : QColor(0xeb, 0xe7, 0xdc);
    theme.border = theme.dark ? QColor(0x4a, 0x4b, 0x52) : QColor(0xd0, 0xcb, 0xbd);
    theme.quoteBar = theme.dark ? QColor(0x6b, 0x6a, 0x66) : QColor(0xc9, 0xc2, 0xb0);
    return theme;
}

namespace ChatMarkdown {

QString renderHtml(const QString &markdown)
{
    // Never CMARK_OPT_UNSAFE: raw HTML and dangerous link schemes stay out of the answer.
    const int options = CMARK_OPT_DEFAULT;
    // The same options serve parsing and rendering, so a flag set for one cannot be missed by the
    // other.
    cmark_parser *parser = TextCmark::newParser(
        options, {"autolink", "strikethrough", "tagfilter", "tasklist", "table"});
    cmark_node *document = TextCmark::parse(parser, markdown.toUtf8());
    // Rendering needs the parser's extension list, so the parser is freed only after the HTML is
    // made; cmark-gfm returns the HTML in a malloc'd buffer, hence std::free.
    char *html = cmark_render_html(document, options, cmark_parser_get_syntax_extensions(parser));
    const QString result = QString::fromUtf8(html);
    std::free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);
    return result;
}

QString styledHtml(const QString &markdown, const ChatTheme &theme)
{
    QString html = renderHtml(markdown);

    // Qt's rich text has no form controls: task boxes become characters.
    static const QRegularExpression checkbox(QStringLiteral("<input type=\"checkbox\"([^>]*)/>"));
    // The regular expression runs only when the HTML holds an input tag at all.
    if (html.contains(QLatin1String("<input"))) {
        QString out;
        qsizetype last = 0;
        // Rebuilds the HTML in one pass: the text before each box is copied, and the box becomes a
        // checked ballot box if its attributes mention checked, an empty one otherwise.
        for (auto it = checkbox.globalMatch(html); it.hasNext();) {
            const auto match = it.next();
            out += QStringView(html).mid(last, match.capturedStart() - last);
            out += match.captured(1).contains(QLatin1String("checked")) ? QStringLiteral("\u2611") : QStringLiteral("\u2610");
            last = match.capturedEnd();
        }
        out += QStringView(html).mid(last);
        html = out;
    }

    // A task list shows its boxes, not bullets as well.
    static const QRegularExpression taskList(QStringLiteral("<ul>(\\s*<li>\\s*(?:<p>)?[\u2610\u2611])"));
    // Only a list whose first item starts with a box loses its bullets; a list that opens with an
    // ordinary item keeps them.
    html.replace(taskList, QStringLiteral("<ul style=\"list-style-type: none\">\\1"));
    // Qt's rich text ignores <del>; <s> is its strike-through.
    html.replace(QLatin1String("<del>"), QLatin1String("<s>"));
    html.replace(QLatin1String("</del>"), QLatin1String("</s>"));

    // Block backgrounds, padding and side bars are drawn by Qt only for table cells.
    static const QRegularExpression preOpen(QStringLiteral("<pre[^>]*><code[^>]*>"));
    const QString codeOpen = QStringLiteral(
        "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"8\" class=\"code\"><tr><td bgcolor=\"%1\"><pre>")
        .arg(theme.codeBackground.name());
    // Every code block's opening tags, with or without a language class, become a one-cell table
    // filled with the code background.
    html.replace(preOpen, codeOpen);
    html.replace(QLatin1String("</code></pre>"), QLatin1String("</pre></td></tr></table>"));
    // A quote becomes a two-cell row: a 3-pixel cell in the bar colour, then the quoted content.
    html.replace(QLatin1String("<blockquote>"),
                 QStringLiteral("<table cellspacing=\"0\" cellpadding=\"0\" class=\"quote\"><tr>"
                                "<td width=\"3\" bgcolor=\"%1\"></td><td class=\"quoted\">").arg(theme.quoteBar.name()));
    html.replace(QLatin1String("</blockquote>"), QLatin1String("</td></tr></table>"));
    // Only the bare table tag from the table extension matches; the tables inserted above carry
    // attributes, so this step must come after them and leaves them alone.
    html.replace(QLatin1String("<table>"),
                 QStringLiteral("<table class=\"grid\" border=\"1\" cellspacing=\"0\" cellpadding=\"5\">"));

    // %1 appears twice, for body and preformatted text; %4 colours both grid borders and rules.
    const QString css = QStringLiteral(
        "body { color: %1; }"
        "a { color: %2; text-decoration: underline; }"
        "code { font-family: monospace; background-color: %3; }"
        "pre { font-family: monospace; color: %1; margin: 0; }"
        "table.grid { border-collapse: collapse; border-color: %4; border-style: solid; margin-top: 4px; margin-bottom: 4px; }"
        "table.grid th { background-color: %5; font-weight: 600; }"
        "table.code { margin-top: 4px; margin-bottom: 4px; }"
        "table.quote { margin-top: 4px; margin-bottom: 4px; }"
        "td.quoted { padding-left: 10px; color: %6; }"
        "h1 { font-size: 20px; } h2 { font-size: 17px; } h3 { font-size: 15px; }"
        "h1, h2, h3, h4, h5, h6 { margin-top: 8px; margin-bottom: 4px; }"
        "p { margin-top: 0px; margin-bottom: 8px; }"
        "ul, ol { margin-top: 0px; margin-bottom: 8px; }"
        "hr { color: %4; }")
        .arg(theme.text.name(), theme.link.name(), theme.inlineCodeBackground.name(), theme.border.name(),
             theme.codeBackground.name(), theme.secondary.name(QColor::HexRgb));
    // A whole HTML document, so the style sheet applies to the body it comes with.
    return QStringLiteral("<html><head><style>%1</style></head><body>%2</body></html>").arg(css, html);
}

namespace {

bool isBlank(QStringView line)
{
    return line.trimmed().isEmpty();
}

// "```" or "~~~" (three or more) after at most three spaces; the fence's marker and length.
bool fenceOf(QStringView line, QChar &marker, qsizetype &length)
{
    // At most three spaces of indent: four would make an indented code line, not a fence.
    qsizetype i = 0;
    while (i < line.size() && i < 3 && line[i] == u' ')
        ++i;
    if (i >= line.size() || (line[i] != u'`' && line[i] != u'~'))
        return false;
    const QChar c = line[i];
    qsizetype n = 0;
    // Counts the run of the one marker; "  ````js" gives a backtick fence of length 4.
    while (i + n < line.size() && line[i + n] == c)
        ++n;
    if (n < 3)
        return false;
    marker = c;
    length = n;
    return true;
}

// A line that may begin a block of its own: not indented, not a list item or a thematic break
// (which may belong to a loose list above), not a setext underline.
bool startsOwnBlock(QStringView line)
{
    // Empty or indented lines never start a piece: they continue a paragraph, list or code above.
    if (line.isEmpty() || line[0].isSpace())
        return false;
    const QChar c = line[0];
    // These begin list items, thematic breaks or setext underlines, all of which may belong to the
    // text above.
    if (c == u'-' || c == u'*' || c == u'+' || c == u'=' || c == u'_')
        return false;
    // "12." or "3)" opens an ordered list item and stays with what precedes it; "12 apples" starts
    // its own block.
    if (c.isDigit()) {
        qsizetype i = 0;
        while (i < line.size() && line[i].isDigit())
            ++i;
        if (i < line.size() && (line[i] == u'.' || line[i] == u')'))
            return false;
    }
    return true;
}

} // namespace

QStringList splitBlocks(const QString &markdown)
{
    static const QRegularExpression linkDefinition(QStringLiteral("^ {0,3}\\[[^\\]]+\\]:"), QRegularExpression::MultilineOption);
    // A reference may sit in another piece than its definition, so such text is never cut; the
    // cheap contains test spares most answers the regular expression.
    if (markdown.contains(QLatin1String("]:")) && linkDefinition.match(markdown).hasMatch())
        return {markdown};

    QStringList pieces;
    qsizetype pieceStart = 0;
    qsizetype pos = 0;
    bool inFence = false;
    QChar fenceMarker;
    qsizetype fenceLength = 0;
    bool afterBlank = false;
    while (pos < markdown.size()) {
        qsizetype end = markdown.indexOf(u'\n', pos);
        if (end < 0)
            end = markdown.size();
        const QStringView line = QStringView(markdown).mid(pos, end - pos);
        QChar marker;
        qsizetype length = 0;
        if (inFence) {
            // Closes only on the same marker, at least as long, with nothing but spaces around it:
            // a fence opened with four backticks closes with four or five, not three.
            if (fenceOf(line, marker, length) && marker == fenceMarker && length >= fenceLength
                && line.trimmed().size() == length)
                inFence = false;
        } else if (isBlank(line)) {
            // Blank lines inside a fence never arm a cut, since the fence branch comes first.
            afterBlank = true;
        } else {
            // The blank lines stay at the end of the earlier piece, so the pieces joined give the
            // text back exactly; no cut is made at the very start of a piece.
            if (afterBlank && pos > pieceStart && startsOwnBlock(line)) {
                pieces << markdown.mid(pieceStart, pos - pieceStart);
                pieceStart = pos;
            }
            afterBlank = false;
            // A fence line may itself have begun a new piece just above; from here on, nothing
            // cuts until it closes.
            if (fenceOf(line, marker, length)) {
                inFence = true;
                fenceMarker = marker;
                fenceLength = length;
            }
        }
        // For the last line end equals the text's size, so pos passes it and the loop ends.
        pos = end + 1;
    }
    // Empty text still yields one empty piece, so callers always get at least one.
    if (pieceStart < markdown.size() || pieces.isEmpty())
        pieces << markdown.mid(pieceStart);
    return pieces;
}

} // namespace ChatMarkdown
