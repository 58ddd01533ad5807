#pragma once

#include "MarkdownSyntax.h"

#include "MarkdownRichTextCodec.h"
#include "StyledText.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <vector>

// Splits Markdown into the parts that the formatted editor shows: parts whose meaning the codec
// keeps are shown as styled text and written in the codec's form; the rest (nested lists, setext
// headings, reference links and definitions, footnotes, HTML, ...) are shown as their source in
// the "source" block style and written back as they stand.
//
// The meaning of a part is what cmark-gfm renders of it, with the document's link reference and
// footnote definitions that it uses. Pure functions; safe on any thread.
namespace MarkdownSourceMap {

// Block style of a paragraph that holds one line of Markdown source.
inline const QString sourceStyle = QStringLiteral("source");

struct Part {
    int start = 0; // UTF-16 offsets into the Markdown; no blank line at either end
    int end = 0;
    bool source = false;
};

// Texts of at least twice this many characters are parsed in pieces of about this length, on
// all cores (tests make it small to cut everywhere).
extern int parsePieceChars;

// The parts of markdown, in order; adjacent source parts are merged into one. shown receives
// what styledText() gives for them, blocksPerPart the text-document blocks of each part.
// Definitions by their normalised label: the line that defines each.
using DefinitionMap = QHash<QString, QString>;

// definitionsFrom: a larger text whose link reference definitions markdown may use (when markdown
// is a stretch of a document); definitions: the same, worked out before (see definitionMap()).
// stretches: shown is made stretch by stretch, in order, and handed on as it grows (see Stretches).
struct Stretches;
QList<Part> split(const QString &markdown, const MarkdownRichTextCodec &codec, StyledText *shown = nullptr,
                  std::vector<int> *blocksPerPart = nullptr, const QString &definitionsFrom = QString(),
                  const DefinitionMap *definitions = nullptr, Stretches *stretches = nullptr);

struct Stretches {
    // Markdown per stretch, at least, and up to four times that as the text before it grows (a
    // stretch ends between two paragraphs).
    qsizetype chars = 0;
    int threads = 0; // for the checks, at most (0: all cores)
    size_t margin = 8; // parts after a cut that the checks before it see
    // Runs on split's thread as each stretch is shown: shown so far, where the stretch starts in
    // it (at the line feed that joins it to the one before) and whether it is the last.
    std::function<void(const StyledText &shown, int from, bool last)> done;
    // Set by split: false when the stretches did not stand (a check across a cut would have
    // changed them) and the whole was checked again as one: what done was given before may then
    // differ from the end result.
    bool stood = true;
};

// The start of the last line before at that nothing before it can run into (see split's pieces),
// or -1: a stretch of markdown up to it parses as that part of the whole does, but for what
// a neighbour check may join across it.
qsizetype freshBlockBefore(QStringView markdown, qsizetype at);

// The lines of markdown that define a link reference or a footnote, in order, as far as the lines
// before them tell: not a paragraph's later lines (but a footnote may interrupt one), nor lines in
// code or in an HTML block.
QStringList definitionLines(QStringView markdown);
// False when no line of markdown can start a definition; cheap on one very long line.
bool mayHoldDefinition(QStringView markdown);
// What split() makes of a text that holds lines as definitionsFrom.
DefinitionMap definitionMap(const QStringList &lines);

// The unstyled text that the formatted editor shows for markdown split into parts.
StyledText styledText(const QString &markdown, const QList<Part> &parts, const MarkdownRichTextCodec &codec);

// The Markdown of styled text that may hold source paragraphs: runs of source paragraphs as
// they stand, everything else through the codec's writer. The whole-document reference.
QString write(const MarkdownRichTextCodec &codec, const StyledText &text);

// What the formatted editor saves for markdown once anything in it was edited.
QString roundTrip(const QString &markdown, const MarkdownRichTextCodec &codec);

// cmark-gfm's HTML of markdown with the application's extensions, white space outside <pre>
// collapsed (a soft line break and a space mean the same).
QString renderedMeaning(const QString &markdown);

// --- Serialisation units shared by the whole-document and the incremental writers ---

struct Paragraph {
    int start = 0; // into the styled text
    int end = 0;   // content end (the LF, if any, follows)
    QString style; // effective block style
    // Whether it writes nothing (MarkdownRichTextCodec::writesNothing()): after a list item or
    // a quote line, the writer leaves it out, blank line and all.
    bool blank = false;
};

// Paragraphs of styled text. A final empty paragraph without a block style (the text ends with
// a line feed and has no trailing attributes) is no paragraph: the codec writes nothing for it.
std::vector<Paragraph> paragraphs(const StyledText &text);

enum class ChunkKind : quint8 { Source, Code, Table, Single };
using ChunkGroup = MarkdownSyntax::BlockGroup;

// A run of paragraphs that is written as one piece: a run of source paragraphs, a code block, a
// table, or one paragraph. Pieces are joined by one line feed inside a list or a quote, else by
// a blank line.
struct Chunk {
    int paragraphs = 0;
    int blocks = 0; // text-document blocks (a literal U+2029 splits a paragraph's block)
    int length = 0; // length of its Markdown
    ChunkKind kind = ChunkKind::Single;
    ChunkGroup group = ChunkGroup::None;
};

// Cuts paragraphs [first, end) into chunks, appending them to out. Chunking is left to right
// and never looks back, so it may start at any chunk boundary.
void chunk(const StyledText &text, const std::vector<Paragraph> &paras, size_t first, size_t end,
           std::vector<Chunk> &out);
// Whether paragraph p would join a chunk that ends with paragraph last.
bool continues(const Paragraph &last, ChunkKind kind, const Paragraph &p);
// The Markdown of the chunk that starts at paragraph first.
QString chunkMarkdown(const MarkdownRichTextCodec &codec, const StyledText &text,
                      const std::vector<Paragraph> &paras, size_t first, const Chunk &chunk);
// The text that joins two chunks.
QLatin1String separator(const Chunk &before, const Chunk &after);

} // namespace MarkdownSourceMap
