/*
 * Works out how a Markdown file breaks lines and rewrites the codec's LF output to match: `of`
 * keeps CRLF or CR when the file mostly uses it and notes a trailing break, `apply` swaps each LF
 * for that ending, and `joint` gives what follows a chunk.
 */
#include "MarkdownFileForm.h"

#include "Foundation/LineEndingCounts.h"

using namespace MarkdownSourceMap;

MarkdownFileForm MarkdownFileForm::of(QStringView markdown)
{
    MarkdownFileForm form;
    // U+2029 is text to the codec: such a file writes LF.
    const LineEndingCounts::Ending usual = LineEndingCounts::of(markdown).usual();
    if (usual == LineEndingCounts::Ending::crlf || usual == LineEndingCounts::Ending::cr)
        form.ending = LineEndingCounts::text(usual);
    form.finalEnding = !markdown.isEmpty() && (markdown.back() == u'\n' || markdown.back() == u'\r');
    return form;
}

QString MarkdownFileForm::apply(const QString &markdown) const
{
    // Returns the input itself when there is nothing to replace.
    if (ending == QLatin1String("\n") || !markdown.contains(u'\n'))
        return markdown;
    QString out = markdown;
    out.replace(u'\n', ending);
    return out;
}

QString MarkdownFileForm::joint(const Chunk &chunk, const Chunk *next, QStringView text) const
{
    if (next)
        return apply(separator(chunk, *next));
    // A final ending is added only when the file had one and the text does not already end with a
    // break.
    const bool ended = !text.isEmpty() && (text.back() == u'\n' || text.back() == u'\r');
    return finalEnding && !ended ? ending : QString();
}
