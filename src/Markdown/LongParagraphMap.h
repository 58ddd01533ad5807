#pragma once

#include "MarkdownFileForm.h"
#include "StyledText.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

class MarkdownRichTextCodec;

// The Markdown of one long paragraph kept in pieces, each written apart, so that a key in it
// writes one piece instead of the whole paragraph. The pieces are cut inside plain words, and
// are taken only when their Markdown joined is exactly the paragraph's. An edit is taken only
// where it cannot change how anything outside its piece is written: letters, digits and spaces
// inside one run, with ordinary neighbours, away from line starts, line ends, references and
// the piece's edges. Anything else is left to the caller's whole write.
class LongParagraphMap {
public:
    // Paragraphs shorter than this are written whole at every key.
    static constexpr int minimumLength = 20000;

    // text: the paragraph alone (one block); markdown: the Markdown written for it. Nothing when
    // the pieces do not add up to it.
    static std::optional<LongParagraphMap> make(const MarkdownRichTextCodec &codec, const MarkdownFileForm &form,
                                                const StyledText &text, QStringView markdown);

    int length() const { return m_length; }
    int markdownLength() const { return m_markdownLength; }

    struct Edit {
        int position = 0; // in the paragraph's Markdown
        int removed = 0;
        QString inserted;
    };
    // [position, position + removed) of the paragraph became inserted, every character of which
    // has the attributes of the one before position. markdownAt(from, length) gives the
    // paragraph's Markdown as it stands. The change of the Markdown, the pieces following it, or
    // nothing (the pieces then stand as they were) when the edit is not one the pieces can take.
    std::optional<Edit> edit(const MarkdownRichTextCodec &codec, const MarkdownFileForm &form, int position,
                             int removed, QStringView inserted,
                             const std::function<QString(int, int)> &markdownAt);

private:
    struct Piece {
        StyledText text;
        int markdownLength = 0;
    };
    std::vector<Piece> m_pieces;
    int m_length = 0;
    int m_markdownLength = 0;
};
