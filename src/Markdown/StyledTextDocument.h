#pragma once

#include "MarkdownRichTextCodec.h"
#include "StyledText.h"

#include <optional>
#include <utility>

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextFormat>
#include <QTextLayout>

class QTextBlock;
class QTextCursor;
class QTextDocument;

// Bridges the codec's styled text and a QTextDocument, for the formatted editor.
//
// The document holds the codec's attributes as user properties of its character formats; these
// are content and take part in undo. Presentation is not content: character presentation is
// per-block layout formats (as a syntax highlighter's), kept in the blocks' user data and set on
// their text layouts by the document layout (IncrementalDocumentLayout; under another layout
// they are set on the text layouts directly), and paragraph layout is block formats, so
// restyling never adds an undo step. A paragraph separator (LF in the styled
// text) is a block boundary (U+2029 in the document's raw text); a U+2029 that the styled text
// holds as a character is a block boundary marked as such.
class StyledTextDocument {
public:
    enum Property {
        BlockStyle = QTextFormat::UserProperty + 1,
        Bold,
        Italic,
        InlineCode,
        LinkDestination,
        ImageSource,
        ImageAlt,
        GeneratedMarker,
        LiteralParagraphSeparator, // on a separator's format: the text had U+2029 there
        DefaultTabInterval,        // on a block format
        HangingHeadIndent,         // on a block format: the style's head indent, where it was moved
    };

    // Character format carrying the codec's attributes only (what the document stores).
    static QTextCharFormat documentFormat(const TextAttributes &attributes);
    // The attributes of the empty paragraph after a final line break live in the last block's
    // format: sets them there (none: takes away those of was).
    static void setTrailingAttributes(QTextBlockFormat &format, const std::optional<TextAttributes> &attributes,
                                      const std::optional<TextAttributes> &was = std::nullopt);
    // Character format carrying every presentation property explicitly (what a layout draws).
    static QTextCharFormat presentationFormat(const TextAttributes &attributes);
    // Both, for text about to be typed or inserted.
    static QTextCharFormat charFormat(const TextAttributes &attributes);
    // The codec's attributes of a character format; presentation is ignored.
    static TextAttributes attributes(const QTextCharFormat &format);
    static void setParagraphStyle(QTextBlockFormat &format, const ParagraphStyle &style);
    static ParagraphStyle paragraphStyle(const QTextBlockFormat &format);

    // Replaces the document's content by the styled text, as one undoable edit.
    static void load(QTextDocument *document, const StyledText &text);
    // The styled text of the document; load() then read() gives the same styled text.
    static StyledText read(const QTextDocument *document);
    // Re-derives the presentation of the whole document without adding to its undo stack, as
    // long as block formats are up to date (edits keep them so through updateParagraphLayout);
    // block formats that an edit left out of date are set as part of that edit's undo step.
    static void restyle(QTextDocument *document, const MarkdownRichTextCodec &codec);
    // The same for the blocks numbered [firstBlock, lastBlock] only.
    static void restyleBlocks(QTextDocument *document, const MarkdownRichTextCodec &codec, int firstBlock,
                              int lastBlock);
    // The blocks that restyleBlocks(firstBlock, lastBlock) styles: those and the runs of source
    // lines around them, whose look depends on the lines around them. Empty (first > last) when
    // the numbers are out of range.
    static std::pair<int, int> restyledBlocks(const QTextDocument *document, int firstBlock, int lastBlock);
    // restyleBlocks for a caller that has read those blocks already: text is readBlocks() of the
    // blocks [firstBlock, lastBlock] that restyledBlocks() gave.
    static void restyleRead(QTextDocument *document, const MarkdownRichTextCodec &codec, StyledText text,
                            int firstBlock, int lastBlock);
    // Sets the presentation of the blocks numbered [firstBlock, lastBlock] from text, which holds
    // them styled (its index 0 at firstBlock's start). Inside an edit, pass its cursor: the
    // edit then lays out what it changed once, with its presentation; the range returned is
    // what changed presentation, for the blocks that the edit did not touch.
    static std::pair<int, int> present(QTextDocument *document, const StyledText &text, QTextCursor *editCursor,
                                       int firstBlock, int lastBlock);
    // The same from text[from, to) (from at firstBlock's start), without copying it out; the
    // trailing attributes of text count only withTrailing. inserted: the blocks after firstBlock
    // were just made by insert() with their layout, which only the last may have to follow.
    // kept: the first kept characters of firstBlock were presented from this text already (a
    // block filled a part at a time), and their runs stand as they are.
    static std::pair<int, int> present(QTextDocument *document, const StyledText &text, int from, int to,
                                       bool withTrailing, QTextCursor *editCursor, int firstBlock, int lastBlock,
                                       bool inserted = false, int kept = 0);
    // The styled text of the blocks numbered [firstBlock, lastBlock] (codec attributes only): each
    // block's text and the separator after it, as read() gives that stretch.
    static StyledText readBlocks(const QTextDocument *document, int firstBlock, int lastBlock);
    // The same, on another thread: formats is the document's allFormats(), taken on its own
    // thread. Only the blocks' text, places and format numbers are read, never the format
    // collection (the layout adds to it while it draws), so this may run while the document's
    // thread lays out and paints, as long as that thread does not edit the document.
    static StyledText readApart(const QTextDocument *document, const QList<QTextFormat> &formats, int firstBlock,
                                int lastBlock);
    // Inserts text[from, to) at cursor: runs as character formats, separators as block breaks.
    // withLayout: text is styled, and each new block takes its paragraph layout at once.
    static void insert(QTextCursor &cursor, const StyledText &text, int from, int to, bool withLayout = false);
    // Brings the block formats in line with the block styles, through cursor: call it inside an
    // edit block that changes block styles, so that the layout is part of that edit.
    static void updateParagraphLayout(QTextCursor &cursor, const MarkdownRichTextCodec &codec);

    // The presentation of the block's characters: the formats its text layout draws them with.
    static QList<QTextLayout::FormatRange> blockFormats(const QTextBlock &block);

    // Attributes of the character at position (a separator's for a block end).
    static TextAttributes attributesAt(const QTextDocument *document, int position);
    // The block's presentation follows an edit that keeps every character's look: [offset,
    // offset + removed) of it became added characters that look as the one before offset. False
    // (nothing changed) when it cannot follow so; the block is then to be restyled.
    static bool followTyping(const QTextBlock &block, int offset, int removed, int added);
    // Typing format for new text next to a character with the given format.
    static QTextCharFormat typingFormat(const MarkdownRichTextCodec &codec, const QTextCharFormat &format);
    // Ticks or unticks the task whose box holds position, as one undoable edit, and restyles.
    static bool toggleTask(const MarkdownRichTextCodec &codec, QTextDocument *document, int position);

    static QString serializeMarkdown(const MarkdownRichTextCodec &codec, const QTextDocument *document);
    static QString inlineMarkdown(const MarkdownRichTextCodec &codec, const QTextDocument *document, int start,
                                  int length);

private:
    static StyledText readText(const QTextDocument *document, bool withPresentation);
    static StyledText readBlocks(const QTextDocument *document, bool withPresentation, const QTextBlock &first,
                                 const QTextBlock &last);
    static void applyPresentation(QTextDocument *document, const StyledText &text, QTextCursor *editCursor);
    // Returns the document range whose presentation changed ({INT_MAX, -1}: none).
    // text[from, to) holds the blocks; trailing: the attributes after a final line break, if any.
    static std::pair<int, int> applyPresentation(QTextDocument *document, const StyledText &text, int from, int to,
                                                 const TextAttributes *trailing, QTextCursor *editCursor,
                                                 const QTextBlock &firstBlock, const QTextBlock &lastBlock,
                                                 bool inserted = false, int kept = 0);
};
