#pragma once

#include "MarkdownSourceMap.h"

#include <QString>
#include <QStringView>

// How the Markdown writes line breaks: the codec writes LF, the file keeps the line ending it
// mostly uses (the raw editor's rule) and, when it ended with one, a final one.
struct MarkdownFileForm {
    QString ending = QStringLiteral("\n");
    bool finalEnding = false;
    static MarkdownFileForm of(QStringView markdown);
    QString apply(const QString &markdown) const;
    // What follows a chunk's Markdown (text): the separator before the next chunk, or after the
    // last the final line ending, unless it ends in one already (an open fence's blank lines).
    QString joint(const MarkdownSourceMap::Chunk &chunk, const MarkdownSourceMap::Chunk *next,
                  QStringView text) const;
};
