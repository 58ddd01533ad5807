#pragma once

#include "MarkdownFileForm.h"
#include "MarkdownLoader.h"
#include "MarkdownRichTextCodec.h"
#include "NormalFormStore.h"
#include "ReferenceDefinitionsIndex.h"
#include "RunIndex.h"

#include "Foundation/TextRope.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class LongParagraphMap;
class QTextBlock;
class QTextDocument;

// Keeps the formatted editor's QTextDocument and the document's Markdown in step.
//
// Parts of the Markdown that the codec represents are shown styled and written in the codec's
// form; the others are shown as their source ("source" block style) and written back as they
// stand. Work per edit is proportional to the edit: the Markdown is assembled from cached
// per-chunk Markdown and only the touched blocks are restyled and re-serialised; the result is
// always what referenceMarkdown() gives for the whole document.
//
// Main thread only (loadAsync parses on a worker thread and fills the document in slices).
//
// The bridge keeps the chunk and segment maps and the per-edit work; it coordinates
// MarkdownLoader (loads off the main thread, filled in slices), LineDiffReload (outside changes,
// only the changed lines replaced), NormalFormStore (the text as loaded and its normal form) and
// ReferenceDefinitionsIndex (the definition lines and their map).
class FormattedDocumentBridge {
public:
    // One change of the Markdown: [position, position + removed) becomes inserted.
    using MarkdownEdit = ::MarkdownEdit;
    using FileForm = MarkdownFileForm;

    FormattedDocumentBridge(QTextDocument *document, const MarkdownRichTextCodec *codec);
    ~FormattedDocumentBridge();
    FormattedDocumentBridge(const FormattedDocumentBridge &) = delete;
    FormattedDocumentBridge &operator=(const FormattedDocumentBridge &) = delete;

    QTextDocument *document() const { return m_document; }
    const MarkdownRichTextCodec *codec() const { return m_codec; }
    // A new codec (font size or palette changed): restyles, never changes the Markdown. A load
    // under way starts again with it.
    void setCodec(const MarkdownRichTextCodec *codec);

    // Replaces the whole content by markdown (a file opened or reloaded). Clears undo.
    void load(const QString &markdown);
    // The same without blocking: the Markdown is parsed on a worker thread and the document is
    // filled in slices from the event loop. firstScreenReady runs once the first slice is shown,
    // loaded once everything is. markdown() is the new text at once. Keep the editor read-only
    // until loaded: an edit before that is taken only once the parse has ended (the rest is then
    // filled at once); before, the fill starts again without it. The same text again while it
    // loads, with the same codec, lets the load under way go on with the new callbacks.
    void loadAsync(const QString &markdown, std::function<void()> firstScreenReady = {},
                   std::function<void()> loaded = {});
    bool isLoading() const;

    // The Markdown changed from outside (the raw editor, a reload): markdown is the whole new
    // text, in which [position, position + added) replaced removed characters. Only the blocks
    // around the change are parsed again. When that is a long stretch up to the end (a code
    // fence opened or closed), it is parsed on a worker thread and filled in slices, as
    // loadAsync does: isLoading() until then, and loaded runs at the end (keep the editor
    // read-only meanwhile). markdown() is the new text at once.
    void applyExternalChange(const TextRope &markdown, int position, int removed, int added,
                             std::function<void()> loaded = {});
    // The user changed the QTextDocument (its contentsChange): the Markdown edit that follows.
    // The first edit after a load writes every representable part in the codec's form.
    MarkdownEdit documentEdited(int position, int removed, int added);
    // The Markdown of the whole document as it stands (made into one string when asked for).
    const QString &markdown() const { return m_store.markdown(); }

    // Checks again the run of source lines that holds position (call it when the caret has left
    // a run it edited): the parts of it that the codec now represents are shown styled, as part
    // of the last edit's undo step. True when anything changed.
    bool recheckSource(int position);

    // Re-derives the presentation of the document; no undo step, no change of the Markdown.
    void restyle();
    // The Markdown of [start, start + length) of the QTextDocument, worked out when asked for:
    // inline Markdown for styled text, source lines as they stand.
    QString sourceText(int start, int length) const;
    // Where a caret at position of the QTextDocument stands in markdown(), and the reverse (for
    // a caret carried between the raw and the formatted view): the characters shown by the
    // chunk that holds it, matched in order against the chunk's Markdown. -1 while loading.
    int markdownPosition(int position) const;
    int documentPosition(int markdownPosition) const;

    // Whether the maps of the Markdown add up: the chunks to what the document writes and to its
    // blocks, the segments to the Markdown held while not normalised (tests check it after edits).
    bool isConsistent() const;
    // Keys taken through a long paragraph's pieces, without writing it whole (tests check it).
    int piecewiseEdits() const { return m_piecewiseEdits; }
    // Keys in a table taken by writing only their row's line or cell (tests check it).
    int tableRowEdits() const { return m_tableRowEdits; }
    // Whether a long paragraph's pieces are ready for the next key (one mapped after a load is
    // made on a worker thread).
    bool longParagraphReady() const;

    // The whole-document path: the Markdown of the document's current content, worked out from
    // scratch. documentEdited() always leaves markdown() equal to it.
    static QString referenceMarkdown(const MarkdownRichTextCodec &codec, const QTextDocument *document,
                                     const FileForm &form = FileForm());
    // The form of the text as last loaded (a load or a reload from disk sets it).
    const FileForm &fileForm() const { return m_form; }

    // A change of the whole document worked out apart (a command over all of it): its Markdown
    // is made off the main thread from the styled text the document is to hold, read in pieces
    // and written a piece at a time while the next is read, then taken as the Markdown at once,
    // while the document is brought there in slices that the bridge does not follow (the caller
    // keeps documentEdited out of them).
    //
    // Whether a piece read apart may start at block: no chunk before it goes on into it.
    static bool startsAChunk(const QTextDocument *document, const QTextBlock &block);
    struct RewritePiece {
        QString normal;
        std::vector<MarkdownSourceMap::Chunk> chunks;
        QStringList definitionLines;
    };
    // The normal form of a piece: readBlocks() of blocks from one that starts a chunk up to one
    // before another that does (or the last). Any thread.
    static RewritePiece rewritePiece(const MarkdownRichTextCodec &codec, const FileForm &form, const StyledText &text);
    struct Rewrite {
        TextRope normal;
        RunIndex chunks;
        ReferenceDefinitionsIndex definitions;
        MarkdownEdit forward;  // the change from before to it
        MarkdownEdit backward; // and back
    };
    // The whole document's normal form from its pieces in order; before: the Markdown now. Any thread.
    static Rewrite joinRewrite(const FileForm &form, std::vector<RewritePiece> pieces, const TextRope &before);
    void adoptRewrite(Rewrite rewrite);
    // The Markdown as it stands, in pieces that share their buffers.
    TextRope current() const { return m_store.current(); }
    // What the bridge holds of the document; restore() takes it back once the document is again
    // what it was then (the undo and redo of a rewrite).
    struct State {
        NormalFormStore store;
        RunIndex chunks;
        RunIndex segments;
        ReferenceDefinitionsIndex definitions;
        std::optional<ReferenceDefinitionsIndex> normalDefinitions;
    };
    State state() const { return {m_store, m_chunks, m_segments, m_definitions, m_normalDefinitions}; }
    void restore(const State &state);

private:
    using Run = MarkdownRun;
    using Loaded = MarkdownLoader::Loaded;
    void adopt(const std::shared_ptr<Loaded> &loaded);
    // The end of the document from tail on is parsed again off this thread.
    void loadTail(MarkdownLoader::Tail tail, std::function<void()> loaded);
    void finishTail(MarkdownLoader::Tail &tail, const Loaded &loaded);
    // Re-chunks after the blocks [firstBlock, lastNewBlock] changed and the block count moved by
    // delta; returns the change of the normal form.
    // followDefinitions: the edit changes markdown() (see m_definitions).
    // read, if given: the blocks it read, from block *readFirst on (whole chunks around the change).
    MarkdownEdit blocksChanged(int firstBlock, int lastNewBlock, int delta, bool followDefinitions,
                               StyledText *read = nullptr, int *readFirst = nullptr);
    // Whether chunk c0 - 1 ends as it did after a change from block firstBlock on.
    bool keepsChunkBefore(size_t c0, int firstBlock) const;
    // The blocks of chunks [c0, c1] (c1 as it was before the block count moved by delta) chunked
    // again: fresh gets the chunks, texts their Markdown; c1 moves on over the chunks that the
    // last fresh one now takes in. read and readFirst as for blocksChanged.
    void rechunk(size_t c0, size_t &c1, int delta, int blockCount, std::vector<MarkdownSourceMap::Chunk> &fresh,
                 QStringList &texts, StyledText *read, int *readFirst);
    // Puts fresh chunks, whose Markdown is texts, in place of chunks [c0, c1] in the normal form
    // and the chunk map; returns the change of the normal form.
    MarkdownEdit replaceChunks(size_t c0, size_t c1, const std::vector<MarkdownSourceMap::Chunk> &fresh,
                               const QStringList &texts, bool followDefinitions);
    // Parts of documentEdited: the long paragraph mapped apart taken (waited for if the key is
    // in it); the definitions that the edit starts from, and whether they follow it; the edit of
    // a key written through a long paragraph's pieces or a table row alone, if it is one.
    void takePendingLongParagraph(int position, int removed, int added);
    bool takeNormalDefinitions(bool wasNormalised);
    std::optional<MarkdownEdit> keyEdit(int position, int removed, int added, bool followDefinitions);
    // The text of block firstBlock out of read (the blocks from readFirst on), when the change
    // kept to that block and it is a long paragraph.
    std::optional<StyledText> longParagraphText(int firstBlock, int lastNewBlock, int delta, const StyledText &read,
                                                int readFirst) const;
    // Restyles the changed blocks [firstBlock, lastNewBlock] from read, the blocks from readFirst
    // on, where it holds them.
    void restyleChanged(int firstBlock, int lastNewBlock, StyledText &&read, int readFirst);
    void reloadRange(const TextRope &markdown, int position, int removed, int added, std::function<void()> loaded);
    // A key in the long paragraph m_long maps, written through its pieces; nothing when the
    // whole paragraph must be written.
    std::optional<MarkdownEdit> longParagraphEdit(int position, int removed, int added);
    // A key inside one row of a table (or its header), written through that row's line alone,
    // or that cell's piece of it; nothing when the whole table must be written.
    std::optional<MarkdownEdit> tableEdit(int position, int added);
    // Whether a block in [firstBlock, lastBlock] keeps a U+2029 as a character.
    bool holdsLiteralSeparator(int firstBlock, int lastBlock) const;
    // Restyles the table row block, number, from text, its blocks as read.
    void restyleTableRow(const QTextBlock &block, int number, StyledText &&text);
    // Maps block in pieces when it is a long paragraph, after it was written whole; text: the
    // block as read for that write.
    void mapLongParagraph(int block, StyledText text);
    // After a load: the first long paragraph is mapped on a worker thread, taken at the next key
    // if nothing changed meanwhile.
    void mapLongParagraphApart(const std::shared_ptr<Loaded> &loaded);
    // Maps the paragraph of chunk c, at block, on a worker, from the styled text that text makes there.
    void startMapping(int block, size_t c, std::function<StyledText()> text);
    void dropLongParagraph();

    QTextDocument *m_document;
    const MarkdownRichTextCodec *m_codec;
    quint64 m_codecGeneration = 0; // counts setCodec calls
    FileForm m_form;
    NormalFormStore m_store;
    ReferenceDefinitionsIndex m_definitions;
    // Those of the normal form as loaded, while it is not the Markdown (see Loaded).
    std::optional<ReferenceDefinitionsIndex> m_normalDefinitions;
    RunIndex m_chunks;   // the normal form by chunks
    RunIndex m_segments; // the text by blocks, while not normalised
    int m_blockCount = 1;
    bool m_busy = false; // the bridge itself changes the document
    MarkdownLoader m_loader;
    // The long paragraph last edited, in pieces (any change other than its own keys drops it).
    std::unique_ptr<LongParagraphMap> m_long;
    int m_longBlock = -1;
    struct PendingMap;
    std::shared_ptr<PendingMap> m_pendingLong;
    // The normal form of a load with many patches, made whole on a worker before the first edit
    // needs it (that took a fifth of a second at 10 MB).
    struct PendingNormal;
    std::shared_ptr<PendingNormal> m_pendingNormal;
    void makeNormalAhead();
    void takeNormalAhead();
    int m_piecewiseEdits = 0;
    int m_tableRowEdits = 0;
};
