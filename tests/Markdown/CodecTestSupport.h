/*
 * Gives the Markdown codec tests one string form for styled text and a way to build styled text
 * back from it. dump writes each run as "<keys>text", using codecKeys and visible. attrs and
 * styled read the same key pattern to make TextAttributes and StyledText, so tests can write
 * expected values as strings. readFile and dataDir find the test corpus. cmarkHtml renders
 * Markdown with cmark-gfm into whitespace-normalised HTML, so two documents can be compared by
 * meaning.
 */
#pragma once

// Helpers shared by the codec's tests: a compact, readable dump of styled text.

#include "Markdown/MarkdownRichTextCodec.h"
#include "Markdown/StyledText.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <QFile>
#include <QRegularExpression>
#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace CodecTest {

// Newline, tab, carriage return and the line and paragraph separators become two-character
// escapes, so a dump stays on one line. \L stands for U+2028 and \P for U+2029.
inline QString visible(QStringView text)
{
    QString out;
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case 0x2028: out += QLatin1String("\\L"); break;
        case 0x2029: out += QLatin1String("\\P"); break;
        default: out += c;
        }
    }
    return out;
}

// The codec attributes of a set, e.g. "bullet|m" or "paragraph|b|i|l=url".
inline QString codecKeys(const TextAttributes &a)
{
    QStringList keys;
    // The block style always comes first, as "-" when unset. attrs relies on this, since it reads
    // the first part as the block style.
    keys << a.blockStyle().value_or(QStringLiteral("-"));
    if (a.generatedMarker())
        keys << QStringLiteral("m");
    if (a.bold())
        keys << QStringLiteral("b");
    if (a.italic())
        keys << QStringLiteral("i");
    if (a.inlineCode())
        keys << QStringLiteral("c");
    if (auto d = a.linkDestination())
        keys << QStringLiteral("l=") + *d;
    if (auto s = a.imageSource())
        keys << QStringLiteral("src=") + *s;
    if (auto alt = a.imageAlt())
        keys << QStringLiteral("alt=") + *alt;
    return keys.join(u'|');
}

// Runs as "<keys>text", codec attributes only; neighbouring runs with equal codec keys merge.
inline QString dump(const StyledText &text)
{
    QString out;
    QString previous;
    QString pending;
    // Writes the gathered text under the keys of the runs that made it. An empty pending writes
    // nothing, so the first call, made before any keys are set, adds no tag.
    auto flush = [&] {
        if (!pending.isEmpty())
            out += u'<' + previous + u'>' + visible(pending);
        pending.clear();
    };
    text.forEachRun(0, text.length(), [&](int s, int e, const TextAttributes &a) {
        const QString keys = codecKeys(a);
        // A run whose keys match the previous run's keys keeps adding to pending. Attribute
        // changes outside the codec keys therefore never split the dump.
        if (keys != previous)
            flush();
        previous = keys;
        pending += QStringView(text.text()).mid(s, e - s);
    });
    flush();
    if (auto trailing = text.trailingAttributes())
        out += QStringLiteral("<trailing ") + codecKeys(*trailing) + u'>';
    return out;
}

// Attributes from a pattern such as "bullet|m|b|l=url|src=p.png|alt=a"; "-" is no block style.
inline TextAttributes attrs(const QString &pattern)
{
    TextAttributes a;
    const QStringList parts = pattern.split(u'|');
    // An empty or "-" first part leaves the block style unset. Later parts that match no key are
    // ignored.
    if (!parts.isEmpty() && parts.first() != QLatin1String("-") && !parts.first().isEmpty())
        a.setBlockStyle(parts.first());
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString &p = parts[i];
        if (p == QLatin1String("m"))
            a.setGeneratedMarker(true);
        else if (p == QLatin1String("b"))
            a.setBold(true);
        else if (p == QLatin1String("i"))
            a.setItalic(true);
        else if (p == QLatin1String("c"))
            a.setInlineCode(true);
        else if (p.startsWith(QLatin1String("l=")))
            a.setLinkDestination(p.mid(2));
        else if (p.startsWith(QLatin1String("src=")))
            a.setImageSource(p.mid(4));
        else if (p.startsWith(QLatin1String("alt=")))
            a.setImageAlt(p.mid(4));
    }
    return a;
}

// Styled text from (text, pattern) pieces.
inline StyledText styled(std::initializer_list<std::pair<QString, QString>> pieces)
{
    StyledText text;
    for (const auto &[chars, pattern] : pieces)
        text.append(chars, attrs(pattern));
    return text;
}

inline QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

inline QString dataDir()
{
    // The environment variable is used when it is set and non-empty. Otherwise the data folder
    // next to this header's source path is used.
    const QString fromCTest = qEnvironmentVariable("INKWRIGHT_TEST_SOURCE_DIR");
    if (!fromCTest.isEmpty())
        return fromCTest + QStringLiteral("/Markdown/data");
    return QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/data");
}

// cmark-gfm's HTML, with the extensions the application attaches, white space normalised.
inline QString cmarkHtml(const QString &markdown)
{
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser *parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char *name : {"autolink", "strikethrough", "tagfilter", "tasklist", "table"})
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    const QByteArray utf8 = markdown.toUtf8();
    cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
    cmark_node *document = cmark_parser_finish(parser);
    char *html = cmark_render_html(document, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
    QString result = QString::fromUtf8(html);
    // The HTML buffer is owned by the caller and released with free. The document and the parser
    // are freed only after the HTML has been copied into result.
    free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);
    static const QRegularExpression space(QStringLiteral("\\s+"));
    static const QRegularExpression betweenTags(QStringLiteral(">\\s+<"));
    // Runs of white space first collapse to one space, and then the spaces between tags are
    // removed, so layout differences in the rendered HTML do not count.
    result.replace(space, QStringLiteral(" "));
    result.replace(betweenTags, QStringLiteral("><"));
    return result.trimmed();
}

} // namespace CodecTest
