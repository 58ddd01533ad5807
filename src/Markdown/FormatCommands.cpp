/*
 * Carries out the editor's formatting commands on a QTextDocument whose character formats carry
 * codec attributes such as block style, bold and generated markers. apply runs a command in one
 * edit block. applyInSlices and toggleInSlices instead prepare a Slices object whose step calls do
 * the same work a bounded number of blocks at a time. Block styles are stored on every character
 * and line break of a block, except in an empty last block, which keeps its style in its block
 * format; blockStyleAt and setBlockStyle handle that block apart. After an edit, repairLists
 * removes broken list markers and renumbers the numbered items that follow.
 */
#include "FormatCommands.h"

#include "MarkdownSyntax.h"
#include "StyledTextDocument.h"

#include <QHash>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <climits>
#include <functional>
#include <limits>
#include <vector>

// The command names that apply handles. Inline toggles (bold, italic, codeInline) are treated
// apart from block styles and insertions in apply and applyInSlices.
const QStringList FormatCommands::types = {
    QStringLiteral("bold"),   QStringLiteral("italic"),     QStringLiteral("h1"),        QStringLiteral("h2"),
    QStringLiteral("h3"),     QStringLiteral("bullet"),     QStringLiteral("numbered"),  QStringLiteral("task"),
    QStringLiteral("quote"),  QStringLiteral("codeInline"), QStringLiteral("codeBlock"), QStringLiteral("link"),
    QStringLiteral("image"),  QStringLiteral("table"),      QStringLiteral("hr"),
};

const QString FormatCommands::tableTemplate =
    QStringLiteral("| Header 1 | Header 2 |\n| --- | --- |\n| Cell 1 | Cell 2 |");

namespace {

using Property = StyledTextDocument::Property;

// Link destinations and image sources start as this placeholder text.
const QString placeholderUrl = QStringLiteral("url");

QString paragraphStyle()
{
    return QStringLiteral("paragraph");
}

TextAttributes styleOnly(const QString &style)
{
    TextAttributes a;
    a.setBlockStyle(style);
    return a;
}

// The style plus the generated-marker flag. markerRuns, visibleText and repairLists recognise
// marker characters by that flag alone.
QTextCharFormat markerFormat(const QString &style)
{
    TextAttributes a = styleOnly(style);
    a.setGeneratedMarker(true);
    return StyledTextDocument::documentFormat(a);
}

// The document's codec attributes only: the typing format also carries presentation.
QTextCharFormat codecFormat(const QTextCharFormat &format)
{
    // Going through attributes and back keeps only the properties the codec knows, dropping
    // presentation properties such as font or colour from the typing format.
    return StyledTextDocument::documentFormat(StyledTextDocument::attributes(format));
}

// Gives a new line the block style while keeping the inline attributes being typed. The marker
// flag is dropped, so text typed after a list marker is ordinary text.
QTextCharFormat withStyle(const QTextCharFormat &format, const QString &style)
{
    QTextCharFormat f = codecFormat(format);
    f.setProperty(Property::BlockStyle, style);
    f.clearProperty(Property::GeneratedMarker);
    return f;
}

// Calls f(start, end, format) for every stretch of [from, to) with one character format, block
// separators included (a separator's format is the next block's character format).
void forEachFormatRange(const QTextDocument *document, int from, int to,
                        const std::function<void(int, int, const QTextCharFormat &)> &f)
{
    // Starts at the block that holds from and stops at the first block starting at or after to.
    // Each fragment is clipped to [from, to), and a fragment fully outside the range is skipped.
    for (QTextBlock block = document->findBlock(from); block.isValid() && block.position() < to;
         block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int start = std::max(fragment.position(), from);
            const int end = std::min(fragment.position() + fragment.length(), to);
            if (start < end)
                f(start, end, fragment.charFormat());
        }
        const int separator = block.position() + block.length() - 1;
        if (block.next().isValid() && separator >= from && separator < to)
            f(separator, separator + 1, block.next().charFormat());
    }
}

// Whether every character of [from, to) that can carry an inline style has property; stops at the
// first that has not. Paragraph and line breaks, list markers and images are never styled, so they
// must not make a wholly bold selection look partly bold.
bool everywhereIn(const QTextDocument *document, int from, int to, int property)
{
    for (QTextBlock block = document->findBlock(from); block.isValid() && block.position() < to;
         block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            // Fragments outside the range, fragments that already have the property, markers and
            // images are passed over. In any other fragment, the only characters allowed are line
            // separators, so an unstyled line break does not count as unstyled text.
            if (fragment.position() >= to || fragment.position() + fragment.length() <= from
                || format.hasProperty(property) || format.hasProperty(Property::GeneratedMarker)
                || format.hasProperty(Property::ImageSource))
                continue;
            const int start = std::max(fragment.position(), from) - fragment.position();
            const int end = std::min(fragment.position() + fragment.length(), to) - fragment.position();
            const QString text = fragment.text();
            for (int i = start; i < end; ++i) {
                if (text.at(i) != QChar::LineSeparator)
                    return false;
            }
        }
    }
    return true;
}

// Sets (on) or clears an inline property over [from, to).
void setInline(QTextDocument *document, int from, int to, int property, bool on)
{
    QTextCursor edit(document);
    // Turning on merges, so other properties stay. Turning off cannot use a merge, because a merge
    // never removes a property. Each stretch is instead rewritten with its codec format minus the
    // property.
    if (on) {
        QTextCharFormat format;
        format.setProperty(property, true);
        edit.setPosition(from);
        edit.setPosition(to, QTextCursor::KeepAnchor);
        edit.mergeCharFormat(format);
        return;
    }
    // Stretches are collected first and written afterwards, because setCharFormat splits and
    // merges fragments while the walk reads them.
    QList<std::pair<std::pair<int, int>, QTextCharFormat>> pieces;
    forEachFormatRange(document, from, to, [&](int start, int end, const QTextCharFormat &format) {
        QTextCharFormat off = codecFormat(format);
        off.clearProperty(property);
        pieces.append({{start, end}, off});
    });
    for (const auto &[range, format] : std::as_const(pieces)) {
        edit.setPosition(range.first);
        edit.setPosition(range.second, QTextCursor::KeepAnchor);
        edit.setCharFormat(format);
    }
}

void toggleInline(QTextCursor &cursor, int property, QTextCharFormat &typing)
{
    // With no selection the document is unchanged and only the typing format flips, so the toggle
    // applies to text typed next.
    if (!cursor.hasSelection()) {
        if (typing.hasProperty(property))
            typing.clearProperty(property);
        else
            typing.setProperty(property, true);
        return;
    }
    const int from = cursor.selectionStart();
    const int to = cursor.selectionEnd();
    // Mixed or unstyled selections turn the property on. Only a selection that already has it
    // everywhere turns it off.
    setInline(cursor.document(), from, to, property, !everywhereIn(cursor.document(), from, to, property));
}

bool isListStyle(const QString &style)
{
    return style == QLatin1String("bullet") || style.startsWith(QLatin1String("numbered:"))
        || style.startsWith(QLatin1String("task:"));
}

std::optional<qint64> numberOf(const QString &style)
{
    if (!style.startsWith(QLatin1String("numbered:")))
        return std::nullopt;
    // "numbered:" is 9 characters long, so "numbered:12" parses "12". parseInteger decides what a
    // non-number gives.
    return MarkdownSyntax::parseInteger(QStringView(style).mid(9));
}

// The marker the codec shows for a list style.
QString markerOf(const QString &style)
{
    if (style == QLatin1String("bullet"))
        return MarkdownRichTextCodec::bulletMarker;
    if (style == QLatin1String("task:0"))
        return MarkdownRichTextCodec::openTaskMarker;
    if (style == QLatin1String("task:1"))
        return MarkdownRichTextCodec::doneTaskMarker;
    if (const auto number = numberOf(style))
        return MarkdownRichTextCodec::numberMarker(*number);
    return QString();
}

// A paragraph longer than this has its markers looked for only where it starts and around an
// edit (see markerRuns).
constexpr int longParagraph = 20000;

// Whether the character format at index (in formats) is a generated marker's, each asked once.
class MarkerFormats {
public:
    // m_known holds one flag per format index: -1 unknown, 0 not a marker, 1 marker. It is sized
    // to the document's format list as it was when this object was built.
    explicit MarkerFormats(const QTextDocument *document)
        : m_formats(document->allFormats())
        , m_known(size_t(m_formats.size()), -1)
    {
    }
    bool isMarker(const QTextFragment &fragment)
    {
        const int index = fragment.charFormatIndex();
        // An index outside the cached list, such as a format created after construction, is
        // answered from the fragment directly and not cached.
        if (index < 0 || size_t(index) >= m_known.size())
            return fragment.charFormat().hasProperty(Property::GeneratedMarker);
        signed char &known = m_known[size_t(index)];
        if (known < 0)
            known = m_formats.at(index).hasProperty(Property::GeneratedMarker) ? 1 : 0;
        return known > 0;
    }

private:
    // The document's list, by format index: a link's format is its own, and asking each fragment
    // for its format made tens of thousands of copies per key.
    QList<QTextFormat> m_formats;
    std::vector<signed char> m_known;
};

// The runs of generated marker characters in a block, as (position, length). In a paragraph of
// megabytes, only those where it starts and those that reach into [from, to] (an edit, in
// document positions): each edit has its markers repaired, so an edit of one part leaves none
// in the others. The others would cost a look at every format of the paragraph at every key.
QList<std::pair<int, int>> markerRuns(const QTextBlock &block, int from = -1, int to = -1)
{
    // A paragraph of megabytes has hundreds of thousands of fragments, read at every key: their
    // offsets are counted on (asking each for its position walks the document's tree).
    QList<std::pair<int, int>> runs;
    MarkerFormats formats(block.document());
    // Windowing applies only when an edit range is given and the block is longer than
    // longParagraph. Shorter blocks, and calls without a range, have every marker run reported.
    const bool windowed = from >= 0 && block.length() > longParagraph;
    bool leading = true; // still in the markers the block starts with
    int at = block.position();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const int position = at;
        const int length = fragment.length();
        at += length;
        // A marker can be split over several fragments with the same flag. A fragment that starts
        // exactly where the last run ends lengthens that run instead of opening a new one.
        const bool extendsRun = !runs.isEmpty() && runs.last().first + runs.last().second == position;
        // In windowed mode, fragments after the leading markers are skipped unless they reach into
        // [from, to] or extend a run. The loop stops at the first fragment past to, for example a
        // fragment at 500 when the window is [100, 110].
        if (windowed && !leading && !extendsRun && (at < from || position > to)) {
            if (position > to)
                break;
            continue;
        }
        if (!formats.isMarker(fragment)) {
            leading = false;
            continue;
        }
        // The first marker fragment met inside the window may continue a run that began earlier.
        // The loop walks back over marker fragments so the reported run starts at its real first
        // character.
        if (windowed && !leading && !extendsRun) {
            // A run that reaches into the window may start before it.
            int start = position;
            auto back = it;
            while (back != block.begin()) {
                --back;
                const QTextFragment before = back.fragment();
                if (!formats.isMarker(before))
                    break;
                start -= before.length();
            }
            runs.append({start, position + length - start});
            continue;
        }
        if (extendsRun)
            runs.last().second += length;
        else
            runs.append({position, length});
    }
    return runs;
}

QString textOf(const QTextDocument *document, int position, int length)
{
    QString text;
    for (int i = 0; i < length; ++i)
        text.append(document->characterAt(position + i));
    return text;
}

// Sets the block style over the block's characters and its line break (the block format for the
// empty last block).
void setBlockStyle(QTextDocument *document, const QTextBlock &block, const QString &style)
{
    QTextCursor edit(document);
    const int start = block.position();
    // A block that is not last takes its line break too (length includes it). The last block has
    // no break, so if it is empty, end == start and the style goes into its block format.
    const int end = start + block.length() - (block.next().isValid() ? 0 : 1);
    if (end > start) {
        QTextCharFormat format;
        format.setProperty(Property::BlockStyle, style);
        edit.setPosition(start);
        edit.setPosition(end, QTextCursor::KeepAnchor);
        edit.mergeCharFormat(format);
    } else {
        QTextBlockFormat format;
        format.setProperty(Property::BlockStyle, style);
        edit.setPosition(start);
        edit.mergeBlockFormat(format);
    }
}

void removeRuns(QTextDocument *document, const QList<std::pair<int, int>> &runs)
{
    QTextCursor edit(document);
    // Runs are removed from last to first, so the positions of earlier runs stay valid while later
    // text shrinks.
    for (qsizetype i = runs.size() - 1; i >= 0; --i) {
        edit.setPosition(runs[i].first);
        edit.setPosition(runs[i].first + runs[i].second, QTextCursor::KeepAnchor);
        edit.removeSelectedText();
    }
}

bool isEmptyParagraph(const QTextDocument *document, const QTextBlock &block)
{
    // A block with nothing but its line break (or nothing at all, as the last block) whose style
    // is plain paragraph. repairLists skips these blocks when counting numbers.
    return block.length() <= 1 && FormatCommands::blockStyleAt(document, block.position()) == paragraphStyle();
}

// What a block command does to each paragraph it touches.
struct BlockCommand {
    QString target; // the style they take
    QString marker; // the list marker they get (none for a paragraph)
    bool numbered = false;
};

// The same style again makes the paragraphs from first on paragraphs; another sets it.
BlockCommand blockCommand(const QTextDocument *document, const QTextBlock &first, const QString &requested,
                          const QString &marker, bool numbered)
{
    // An empty document has no character to read a style from. current stays empty, so the
    // requested style is always applied.
    const bool empty = document->characterCount() <= 1;
    const QString current = empty ? QString() : FormatCommands::blockStyleAt(document, first.position());
    // A numbered item of any number counts as numbered: the command takes numbering off again.
    const bool same = numbered ? current.startsWith(QLatin1String("numbered:")) : current == requested;
    // If the first touched paragraph is already "bullet" and "bullet" is requested, every touched
    // paragraph becomes a plain paragraph. Otherwise all of them take the requested style, even
    // those that already had it.
    return {same ? paragraphStyle() : requested, marker, numbered};
}

// Gives one paragraph the command's style and marker; index counts the paragraphs from 1.
void styleBlock(QTextDocument *document, const QTextBlock &block, const BlockCommand &command, int index)
{
    QTextCursor edit(document);
    // Old markers go, last first so that earlier positions stay valid.
    QList<std::pair<int, int>> markers;
    for (auto it = block.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().hasProperty(Property::GeneratedMarker))
            markers.append({it.fragment().position(), it.fragment().length()});
    for (qsizetype m = markers.size() - 1; m >= 0; --m) {
        edit.setPosition(markers[m].first);
        edit.setPosition(markers[m].first + markers[m].second, QTextCursor::KeepAnchor);
        edit.removeSelectedText();
    }
    // A numbered command gives each paragraph its own number from index: the third paragraph
    // becomes "numbered:3". Turning numbering off leaves the paragraph style alone.
    const QString style = command.numbered && command.target != paragraphStyle()
        ? QStringLiteral("numbered:") + QString::number(index)
        : command.target;
    // The block is looked up again by position, because removing markers changed its length. The
    // old handle's length could be stale.
    const QTextBlock current = document->findBlock(block.position());
    const int start = current.position();
    const int end = start + current.length() - (current.next().isValid() ? 0 : 1);
    QTextCharFormat styleFormat;
    styleFormat.setProperty(Property::BlockStyle, style);
    if (end > start) {
        edit.setPosition(start);
        edit.setPosition(end, QTextCursor::KeepAnchor);
        edit.mergeCharFormat(styleFormat);
    } else {
        // The empty last paragraph keeps its style in its block format.
        edit.setPosition(start);
        QTextBlockFormat blockFormat;
        blockFormat.setProperty(Property::BlockStyle, style);
        edit.mergeBlockFormat(blockFormat);
    }
    if (style != paragraphStyle() && !command.marker.isEmpty()) {
        edit.setPosition(start);
        const QString text = command.numbered ? MarkdownRichTextCodec::numberMarker(index) : command.marker;
        edit.insertText(text, markerFormat(style));
    }
}

// The paragraphs from and to touch: [first, last].
std::pair<QTextBlock, QTextBlock> blocksOf(const QTextDocument *document, int from, int to)
{
    // to is exclusive, so a selection ending exactly at the start of a block does not touch that
    // block. An empty selection gives the block of from twice.
    return {document->findBlock(from), document->findBlock(to > from ? to - 1 : from)};
}

// Sets a block style, with its marker, on every paragraph the selection touches; the same style
// again makes them paragraphs.
void applyBlockStyle(QTextCursor &cursor, const QString &requested, const QString &marker, bool numbered)
{
    QTextDocument *document = cursor.document();
    const auto [first, last] = blocksOf(document, cursor.selectionStart(), cursor.selectionEnd());
    const BlockCommand command = blockCommand(document, first, requested, marker, numbered);
    QList<QTextBlock> blocks;
    // Blocks are collected first, then styled from last to first. Inserting or removing markers in
    // one block then never moves a block that is still waiting, and index i + 1 still counts from
    // the first.
    for (QTextBlock b = first; b.isValid(); b = b.next()) {
        blocks.append(b);
        if (b == last)
            break;
    }
    for (qsizetype i = blocks.size() - 1; i >= 0; --i)
        styleBlock(document, blocks[i], command, int(i) + 1);
}

// Inserts styled text at the cursor, paragraph by paragraph.
void insertStyled(QTextCursor &cursor, const StyledText &text)
{
    const QString &s = text.text();
    // Inserts each run with its codec-only format. Each "\n" becomes a new block whose line break
    // carries the run's format, so the break holds the style of the paragraph it ends.
    text.forEachRun(0, text.length(), [&](int start, int end, const TextAttributes &a) {
        const QTextCharFormat format = StyledTextDocument::documentFormat(a.codecOnly());
        int segment = start;
        for (int i = start; i < end; ++i) {
            if (s[i] != u'\n')
                continue;
            if (i > segment)
                cursor.insertText(s.mid(segment, i - segment), format);
            // The break inserted here gets the run's format, which keeps the paragraph before it
            // in the inserted text's style.
            cursor.insertBlock(QTextBlockFormat(), format);
            segment = i + 1;
        }
        if (end > segment)
            cursor.insertText(s.mid(segment, end - segment), format);
    });
}

// A rule or table as blocks of their own: the current line is split around them, never joined.
void insertBlocks(QTextCursor &cursor, const MarkdownRichTextCodec &codec, const QString &markdown, bool caretBelow)
{
    QTextDocument *document = cursor.document();
    cursor.removeSelectedText();
    const StyledText styled = codec.parseMarkdownUnstyled(markdown);
    // The style of the last inserted character, for example a table row's. The separator after the
    // inserted blocks is given this style, so they keep it through the break.
    const QString insertedLastStyle = styled.attributesAt(styled.length() - 1).effectiveBlockStyle();
    const QTextBlock block = cursor.block();
    // textBefore and textAfter decide whether the current paragraph must be split before and after
    // the insertion, so that the rule or table never shares a line with text.
    const bool textBefore = cursor.positionInBlock() > 0;
    const bool textAfter = cursor.positionInBlock() < block.length() - 1;
    // The new break ends the text before the caret, so it takes that text's style, and the
    // preceding paragraph keeps its own style.
    if (textBefore)
        cursor.insertBlock(QTextBlockFormat(), StyledTextDocument::documentFormat(
                                                   styleOnly(FormatCommands::blockStyleAt(document, cursor.position() - 1))));
    insertStyled(cursor, styled);
    const int end = cursor.position();
    // A format for the break after the inserted blocks, so they end with their own style rather
    // than the next paragraph's.
    const QTextCharFormat separator = StyledTextDocument::documentFormat(styleOnly(insertedLastStyle));
    if (textAfter) {
        cursor.insertBlock(QTextBlockFormat(), separator);
    } else if (cursor.block().next().isValid()) {
        // The paragraph's own line break now ends the inserted block.
        QTextCursor separatorCursor(document);
        separatorCursor.setPosition(end);
        separatorCursor.setPosition(end + 1, QTextCursor::KeepAnchor);
        separatorCursor.setCharFormat(separator);
        cursor.setPosition(end + 1);
    } else if (caretBelow) {
        // Typing goes below a rule, never into it.
        cursor.insertBlock(QTextBlockFormat(), separator);
        QTextBlockFormat paragraph;
        paragraph.setProperty(Property::BlockStyle, paragraphStyle());
        cursor.mergeBlockFormat(paragraph);
    }
    // Without caretBelow the caret goes back to just after the inserted text; with it, the caret
    // stays in the paragraph created below.
    if (!caretBelow)
        cursor.setPosition(end);
}

} // namespace

std::optional<FormatCommands::Continuation> FormatCommands::continuation(const QString &style)
{
    if (style == QLatin1String("bullet"))
        return Continuation{MarkdownRichTextCodec::bulletMarker, style};
    if (style.startsWith(QLatin1String("task:")))
        return Continuation{MarkdownRichTextCodec::openTaskMarker, QStringLiteral("task:0")};
    if (style.startsWith(QLatin1String("numbered:"))) {
        // "numbered:4" continues as "numbered:5". A style whose number does not parse counts as 1,
        // so the next item is 2.
        const qint64 n = MarkdownSyntax::parseInteger(QStringView(style).mid(9)).value_or(1);
        // An item at the top of the range keeps its number rather than wrapping around.
        const qint64 next = n < std::numeric_limits<qint64>::max() ? n + 1 : n;
        return Continuation{MarkdownRichTextCodec::numberMarker(next), QStringLiteral("numbered:") + QString::number(next)};
    }
    return std::nullopt;
}

qreal FormatCommands::horizontalInset(qreal width)
{
    // Widths above 816 centre a column of maxColumnWidth. Below 560 the inset is 28, so a width of
    // 500 gives 28. Widths from 560 to 816 give 48, so 700 gives 48.
    if (width > 816)
        return (width - maxColumnWidth) / 2;
    if (width < 560)
        return 28;
    return 48;
}

QString FormatCommands::blockStyleAt(const QTextDocument *document, int position)
{
    // A block with characters, or one followed by another block, reads its style from its first
    // character. Only the empty last block uses its block format. A missing or non-string value
    // counts as a plain paragraph, as does a position outside any block.
    const QTextBlock block = document->findBlock(position);
    if (!block.isValid())
        return paragraphStyle();
    if (block.length() > 1 || block.next().isValid())
        return StyledTextDocument::attributesAt(document, block.position()).effectiveBlockStyle();
    const QVariant trailing = block.blockFormat().property(Property::BlockStyle);
    return trailing.typeId() == QMetaType::QString ? trailing.toString() : paragraphStyle();
}

QTextCharFormat FormatCommands::typingFormatAt(const QTextDocument *document, const MarkdownRichTextCodec &codec,
                                               int position)
{
    const QTextBlock block = document->findBlock(position);
    TextAttributes base;
    // Typing continues the character before the caret within the block. At a block's start it uses
    // the character under the caret, and in an empty last block only the block style is known.
    if (block.isValid() && position > block.position())
        base = StyledTextDocument::attributesAt(document, position - 1);
    else if (block.isValid() && (block.length() > 1 || block.next().isValid()))
        base = StyledTextDocument::attributesAt(document, position);
    else
        base = styleOnly(blockStyleAt(document, position));
    // Text typed next to a rule is a paragraph: a rule line writes no text.
    if (base.effectiveBlockStyle() == QLatin1String("horizontalRule"))
        base.setBlockStyle(paragraphStyle());
    return StyledTextDocument::charFormat(codec.typingAttributes(base.codecOnly()));
}

bool FormatCommands::apply(const QString &type, QTextCursor &cursor, const MarkdownRichTextCodec &codec,
                           QTextCharFormat &typing)
{
    // An unknown type changes nothing and returns false. Every other type returns true.
    if (!isKnownType(type))
        return false;
    // Inline toggles with no selection only change the typing format, so no edit block or list
    // repair is needed.
    if (!cursor.hasSelection() && (type == QLatin1String("bold") || type == QLatin1String("italic")
                                   || type == QLatin1String("codeInline"))) {
        toggleInline(cursor, type == QLatin1String("bold") ? Property::Bold
                         : type == QLatin1String("italic") ? Property::Italic
                                                           : Property::InlineCode,
                     typing);
        return true;
    }
    cursor.beginEditBlock();
    // The selection start before the command runs. Insertions move the cursor, so repairLists
    // spans from the earlier of this and the new selection start.
    const int from = cursor.selectionStart();
    if (type == QLatin1String("bold")) {
        toggleInline(cursor, Property::Bold, typing);
    } else if (type == QLatin1String("italic")) {
        toggleInline(cursor, Property::Italic, typing);
    } else if (type == QLatin1String("codeInline")) {
        toggleInline(cursor, Property::InlineCode, typing);
    } else if (type == QLatin1String("h1") || type == QLatin1String("h2") || type == QLatin1String("h3")) {
        applyBlockStyle(cursor, QStringLiteral("heading:") + type.mid(1), QString(), false);
    } else if (type == QLatin1String("quote")) {
        applyBlockStyle(cursor, QStringLiteral("quote"), QString(), false);
    } else if (type == QLatin1String("codeBlock")) {
        applyBlockStyle(cursor, QStringLiteral("code:"), QString(), false);
    } else if (type == QLatin1String("bullet")) {
        applyBlockStyle(cursor, QStringLiteral("bullet"), MarkdownRichTextCodec::bulletMarker, false);
    } else if (type == QLatin1String("numbered")) {
        applyBlockStyle(cursor, QStringLiteral("numbered:1"), QStringLiteral("1.\t"), true);
    } else if (type == QLatin1String("task")) {
        applyBlockStyle(cursor, QStringLiteral("task:0"), MarkdownRichTextCodec::openTaskMarker, false);
    } else if (type == QLatin1String("link")) {
        // With a selection, the selected text becomes the link. Without one, the word "link" is
        // inserted with the placeholder destination and then selected (4 characters), ready to be
        // overtyped.
        if (cursor.hasSelection()) {
            QTextCharFormat link;
            link.setProperty(Property::LinkDestination, placeholderUrl);
            cursor.mergeCharFormat(link);
        } else {
            QTextCharFormat link = codecFormat(typing);
            link.clearProperty(Property::GeneratedMarker); // typed at a list marker, it is text
            link.setProperty(Property::LinkDestination, placeholderUrl);
            const int start = cursor.position();
            cursor.insertText(QStringLiteral("link"), link);
            cursor.setPosition(start);
            cursor.setPosition(start + 4, QTextCursor::KeepAnchor);
        }
    } else if (type == QLatin1String("image")) {
        // The alt text is the selection's visible text without markers, or "Image". The inserted
        // placeholder replaces the selection and shows the prefix followed by the alt text.
        const QString alt = cursor.hasSelection()
            ? visibleText(cursor.document(), cursor.selectionStart(), cursor.selectionEnd())
            : QStringLiteral("Image");
        QTextCharFormat image = codecFormat(typing);
        image.clearProperty(Property::GeneratedMarker);
        image.clearProperty(Property::LinkDestination);
        image.setProperty(Property::ImageSource, placeholderUrl);
        image.setProperty(Property::ImageAlt, alt);
        cursor.insertText(MarkdownRichTextCodec::imagePlaceholderPrefix + alt, image);
    } else if (type == QLatin1String("hr")) {
        insertBlocks(cursor, codec, QStringLiteral("---"), true);
    } else if (type == QLatin1String("table")) {
        insertBlocks(cursor, codec, tableTemplate, false);
    }
    // What a block command leaves is shown as written: whole markers, numbers that count on.
    if (type != QLatin1String("bold") && type != QLatin1String("italic") && type != QLatin1String("codeInline"))
        repairLists(cursor.document(), std::min(from, cursor.selectionStart()),
                    std::max(cursor.selectionEnd(), cursor.position()));
    cursor.endEditBlock();
    return true;
}

std::unique_ptr<FormatCommands::Slices> FormatCommands::applyInSlices(const QString &type, const QTextCursor &cursor)
{
    // Returns null without a selection or for an unknown type. image, hr and table also fall to
    // the final else, so only apply handles them.
    if (!cursor.hasSelection() || !isKnownType(type))
        return nullptr;
    std::unique_ptr<Slices> slices(new Slices);
    QTextDocument *document = cursor.document();
    const auto [first, last] = blocksOf(document, cursor.selectionStart(), cursor.selectionEnd());
    Q_UNUSED(last);
    auto block = [&](const QString &requested, const QString &marker, bool numbered) {
        // The command is settled once, from the first block's current style, so every slice
        // applies the same target even after earlier slices have changed that first block.
        const BlockCommand command = blockCommand(document, first, requested, marker, numbered);
        slices->m_kind = Slices::Kind::blocks;
        slices->m_target = command.target;
        slices->m_marker = command.marker;
        slices->m_numbered = command.numbered;
    };
    if (type == QLatin1String("bold") || type == QLatin1String("italic") || type == QLatin1String("codeInline")) {
        slices->m_kind = Slices::Kind::toggle;
        slices->m_property = type == QLatin1String("bold") ? Property::Bold
            : type == QLatin1String("italic")              ? Property::Italic
                                                           : Property::InlineCode;
    } else if (type == QLatin1String("link")) {
        slices->m_merge.setProperty(Property::LinkDestination, placeholderUrl);
    } else if (type == QLatin1String("h1") || type == QLatin1String("h2") || type == QLatin1String("h3")) {
        block(QStringLiteral("heading:") + type.mid(1), QString(), false);
    } else if (type == QLatin1String("quote")) {
        block(QStringLiteral("quote"), QString(), false);
    } else if (type == QLatin1String("codeBlock")) {
        block(QStringLiteral("code:"), QString(), false);
    } else if (type == QLatin1String("bullet")) {
        block(QStringLiteral("bullet"), MarkdownRichTextCodec::bulletMarker, false);
    } else if (type == QLatin1String("numbered")) {
        block(QStringLiteral("numbered:1"), QStringLiteral("1.\t"), true);
    } else if (type == QLatin1String("task")) {
        block(QStringLiteral("task:0"), MarkdownRichTextCodec::openTaskMarker, false);
    } else {
        return nullptr;
    }
    slices->m_selection = cursor;
    slices->m_firstBlock = QTextCursor(first);
    slices->m_next = QTextCursor(document);
    // Block commands start from the first touched block's start. Inline commands start at the
    // selection start. step advances m_next slice by slice.
    slices->m_next.setPosition(slices->m_kind == Slices::Kind::blocks ? first.position() : cursor.selectionStart());
    return slices;
}

int FormatCommands::toggleProperty(const QString &type)
{
    // 0 means the type is not an inline toggle; toggleInSlices returns null for it.
    return type == QLatin1String("bold")     ? Property::Bold
        : type == QLatin1String("italic")     ? Property::Italic
        : type == QLatin1String("codeInline") ? Property::InlineCode
                                              : 0;
}

namespace {

bool hasProperty(const TextAttributes &a, int property)
{
    return property == Property::Bold ? a.bold() : property == Property::Italic ? a.italic() : a.inlineCode();
}

} // namespace

bool FormatCommands::everywhereInText(const StyledText &text, int from, int to, int property)
{
    // from is clamped into [0, length] and to into [from, length], so a reversed or oversized
    // range becomes empty or shorter rather than failing.
    from = std::clamp(from, 0, text.length());
    to = std::clamp(to, from, text.length());
    // As everywhereIn() reads the document: breaks, markers and images carry no inline style.
    bool everywhere = true;
    const QString &chars = text.text();
    text.forEachRun(from, to, [&](int start, int end, const TextAttributes &a) {
        // Runs that have the property, markers and images are skipped. Any other run may hold only
        // line and paragraph breaks. The first other character ends the search, and later runs
        // return at once.
        if (!everywhere || hasProperty(a, property) || a.generatedMarker() || a.imageSource())
            return;
        for (int i = start; i < end && everywhere; ++i) {
            const QChar c = chars.at(i);
            everywhere = c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
        }
    });
    return everywhere;
}

void FormatCommands::toggleText(StyledText &text, int from, int to, int property, bool on)
{
    from = std::clamp(from, 0, text.length());
    to = std::clamp(to, from, text.length());
    auto change = [property, on](TextAttributes &a) {
        if (property == Property::Bold)
            a.setBold(on);
        else if (property == Property::Italic)
            a.setItalic(on);
        else
            a.setInlineCode(on);
    };
    // Over the whole text, each distinct attribute set is changed once. The trailing attributes,
    // which belong to no character, are saved and put back unchanged.
    if (from == 0 && to == text.length()) {
        // All of it: each distinct attribute set changes once. The paragraph after a final line
        // break keeps its own, which no character format holds.
        const std::optional<TextAttributes> trailing = text.trailingAttributes();
        text.transformAllAttributes([&](TextAttributes a) {
            change(a);
            return a;
        });
        text.setTrailingAttributes(trailing);
    } else if (from < to) {
        text.modifyAttributes(from, to - from, change);
    }
}

std::unique_ptr<FormatCommands::Slices> FormatCommands::toggleInSlices(const QString &type, const QTextCursor &cursor,
                                                                       bool on, int first)
{
    // The caller decides on or off. A null result means the type is not a toggle or there is no
    // selection.
    const int property = toggleProperty(type);
    if (!property || !cursor.hasSelection())
        return nullptr;
    std::unique_ptr<Slices> slices(new Slices);
    QTextDocument *document = cursor.document();
    slices->m_kind = Slices::Kind::toggle;
    slices->m_property = property;
    slices->m_on = on;
    slices->m_selection = cursor;
    slices->m_firstBlock = QTextCursor(document->findBlock(cursor.selectionStart()));
    slices->m_next = QTextCursor(document);
    const int from = cursor.selectionStart();
    // first is clamped into the selection, moved to its block's start, and clamped again. With a
    // selection [10, 500) and first 300 in a block starting at 280, start is 280. Steps then cover
    // 280 to 500, wrap, and cover 10 to 280.
    const int start = std::clamp(document->findBlock(std::clamp(first, from, cursor.selectionEnd())).position(), from,
                                 cursor.selectionEnd());
    slices->m_next.setPosition(start);
    // m_wrapEnd is set only when the work starts after the selection start, and it marks where the
    // wrapped second pass stops.
    if (start > from) {
        slices->m_wrapEnd = QTextCursor(document);
        slices->m_wrapEnd.setPosition(start);
    }
    return slices;
}

bool FormatCommands::Slices::scan(int maxBlocks)
{
    QTextDocument *document = m_selection.document();
    const int to = m_selection.selectionEnd();
    const int from = m_next.position();
    QTextBlock block = document->findBlock(from);
    // The slice read this time ends at the start of the block maxBlocks blocks on, or at the
    // selection end.
    for (int n = 0; n < maxBlocks && block.isValid() && block.position() < to; ++n)
        block = block.next();
    const int end = block.isValid() ? std::min(block.position(), to) : to;
    // Finds the toggle direction before writing anything. One unstyled character means on. The
    // whole selection styled means off. Otherwise the scan remembers how far it got and returns
    // false, and the next step continues from there. Once decided, writing restarts from the
    // selection start.
    if (!everywhereIn(document, from, end, m_property)) {
        m_on = true;
    } else if (end >= to) {
        m_on = false;
    } else {
        m_next.setPosition(end);
        return false;
    }
    m_next.setPosition(m_selection.selectionStart());
    return true;
}

bool FormatCommands::Slices::step(int maxBlocks)
{
    if (m_done)
        return true;
    // At least one block per step. While the direction is unknown (m_on holds no value), scan
    // reads eight times as many blocks, capped at INT_MAX to avoid overflow: maxBlocks 50 scans
    // 400.
    maxBlocks = std::max(1, maxBlocks);
    // Reading costs less than writing: the scan takes longer strides.
    if (m_kind == Kind::toggle && !m_on && !scan(maxBlocks > INT_MAX / 8 ? INT_MAX : 8 * maxBlocks))
        return false;
    QTextDocument *document = m_selection.document();
    const int from = m_selection.selectionStart();
    const int to = m_selection.selectionEnd();
    QTextCursor edit(document);
    edit.beginEditBlock();
    ++m_steps;
    const int start = m_next.position();
    QTextBlock block = document->findBlock(start);
    if (m_kind == Kind::blocks) {
        const QTextBlock last = blocksOf(document, from, to).second;
        // Numbers are counted from the first touched block by block number, so item numbering
        // continues correctly across slices.
        const int firstNumber = m_firstBlock.block().blockNumber();
        const BlockCommand command{m_target, m_marker, m_numbered};
        int n = 0;
        for (; block.isValid() && block.blockNumber() <= last.blockNumber() && n < maxBlocks; block = block.next(), ++n)
            styleBlock(document, block, command, block.blockNumber() - firstNumber + 1);
        m_done = !block.isValid() || block.blockNumber() > last.blockNumber();
        // An unfinished step repairs up to the line break before the next block. The last step
        // repairs to the selection end or the cursor position, whichever is later.
        const int end = m_done ? std::max(m_selection.selectionEnd(), m_selection.position()) : block.position() - 1;
        // What the step leaves is shown as written: whole markers, numbers that count on.
        FormatCommands::repairLists(document, start, end);
        m_next.setPosition(m_done ? m_selection.selectionEnd() : block.position());
    } else {
        // Started further in: up to the selection's end, then from its start up to there.
        const int stop = m_wrapped ? m_wrapEnd.position() : to;
        for (int n = 0; n < maxBlocks && block.isValid() && block.position() < stop; ++n)
            block = block.next();
        const int end = block.isValid() ? std::min(block.position(), stop) : stop;
        if (m_kind == Kind::toggle) {
            setInline(document, start, end, m_property, *m_on);
        } else {
            QTextCursor range(document);
            range.setPosition(start);
            range.setPosition(end, QTextCursor::KeepAnchor);
            range.mergeCharFormat(m_merge);
        }
        m_done = end >= stop;
        m_next.setPosition(end);
        // After the first pass reaches the selection end, work wraps back to the selection start
        // and stops at m_wrapEnd. The wrap happens only once, and only when m_wrapEnd lies past
        // the selection start.
        if (m_done && !m_wrapped && !m_wrapEnd.isNull() && m_wrapEnd.position() > from) {
            m_wrapped = true;
            m_done = false;
            m_next.setPosition(from);
        }
    }
    edit.endEditBlock();
    return m_done;
}

bool FormatCommands::repairLists(QTextDocument *document, int from, int to)
{
    // The last valid position: from and to are clamped to it, so a range past the end still finds
    // a block.
    const int last = std::max(0, document->characterCount() - 1);
    QTextBlock block = document->findBlock(std::clamp(from, 0, last));
    const QTextBlock lastTouched = document->findBlock(std::clamp(std::max(from, to), 0, last));
    if (!block.isValid() || !lastTouched.isValid())
        return false;
    bool changed = false;
    // The number of the list item the block continues, if any.
    std::optional<qint64> previous;
    // The number the first touched block continues: that of the nearest earlier block that is not
    // an empty paragraph. It is nullopt if that block is not numbered. Empty paragraphs between
    // items do not break the count.
    for (QTextBlock b = block.previous(); b.isValid(); b = b.previous()) {
        if (isEmptyParagraph(document, b))
            continue;
        previous = numberOf(blockStyleAt(document, b.position()));
        break;
    }
    bool pastEdit = false;
    for (; block.isValid(); block = block.next()) {
        QString style = blockStyleAt(document, block.position());
        // Past the edit, only a run of numbered items that may need new numbers is followed.
        if (pastEdit && !numberOf(style) && !isEmptyParagraph(document, block))
            break;
        if (!pastEdit) {
            const QList<std::pair<int, int>> runs = markerRuns(block, from, std::max(from, to));
            // A marker is whole when the first run starts at the block's start and its text is
            // exactly the marker the style shows. For example, a numbered item whose number was
            // partly deleted is not whole.
            const bool whole = !runs.isEmpty() && runs.first().first == block.position()
                && textOf(document, runs.first().first, runs.first().second) == markerOf(style);
            if (isListStyle(style) && whole && runs.size() > 1) {
                // The next item joined to this one (Delete at its end): its text stays here.
                removeRuns(document, runs.mid(1));
                changed = true;
            } else if (isListStyle(style) && !whole) {
                // A list item without its whole marker loses what is left of the marker and
                // becomes a plain paragraph, so that a broken marker is never kept.
                removeRuns(document, runs);
                setBlockStyle(document, document->findBlock(block.position()), paragraphStyle());
                style = paragraphStyle();
                changed = true;
            } else if (!isListStyle(style) && !runs.isEmpty()) {
                // A block that is not a list item keeps no marker characters, for example those
                // brought in by joining a list item to it.
                removeRuns(document, runs);
                changed = true;
            }
        }
        const std::optional<qint64> number = numberOf(style);
        // Counting needs both a number here and one before, and the one before must be below the
        // qint64 maximum, so that adding 1 cannot overflow.
        const bool counts = number && previous && *previous < std::numeric_limits<qint64>::max();
        // Past the edit, an item with its number already right has the rest of its list right.
        if (pastEdit && number && (!counts || *number == *previous + 1))
            break;
        // With previous 2 and this item "numbered:5", the style becomes "numbered:3" and the first
        // marker run is replaced with the marker for 3. markerRuns is called here without a
        // window, so it finds the run in any block length.
        if (counts && *number != *previous + 1) {
            const QString renumbered = QStringLiteral("numbered:") + QString::number(*previous + 1);
            const QList<std::pair<int, int>> runs = markerRuns(block);
            setBlockStyle(document, block, renumbered);
            if (!runs.isEmpty()) {
                QTextCursor edit(document);
                edit.setPosition(runs.first().first);
                edit.setPosition(runs.first().first + runs.first().second, QTextCursor::KeepAnchor);
                edit.insertText(markerOf(renumbered), markerFormat(renumbered));
            }
            style = renumbered;
            changed = true;
        }
        // Empty paragraphs leave previous as it was. Any other block sets it, to nullopt when the
        // block is not numbered, which ends the count.
        if (!isEmptyParagraph(document, block))
            previous = numberOf(style);
        // After the last touched block, the loop follows only numbered items that still need new
        // numbers. It stops at the first item that is already right or at any block that is not
        // part of a list.
        if (block == lastTouched)
            pastEdit = true;
    }
    return changed;
}

bool FormatCommands::removeListMarker(QTextCursor &cursor)
{
    if (cursor.hasSelection())
        return false;
    QTextDocument *document = cursor.document();
    const QTextBlock block = cursor.block();
    const QString style = blockStyleAt(document, block.position());
    const QList<std::pair<int, int>> runs = markerRuns(block);
    // Acts only when there is no selection, the block is a list item, and the caret sits exactly
    // at the end of a marker run that starts the block. Anywhere else it returns false and leaves
    // the document alone.
    if (!isListStyle(style) || runs.isEmpty() || runs.first().first != block.position()
        || cursor.position() != runs.first().first + runs.first().second)
        return false;
    cursor.beginEditBlock();
    removeRuns(document, {runs.first()});
    setBlockStyle(document, document->findBlock(block.position()), paragraphStyle());
    // The items below may have counted on this one.
    repairLists(document, block.position(), block.position());
    cursor.endEditBlock();
    // The caret goes to the block's start, where the marker used to end.
    cursor.setPosition(block.position());
    return true;
}

int FormatCommands::listTextStart(const QTextBlock &block)
{
    if (!block.isValid() || !isListStyle(blockStyleAt(block.document(), block.position())))
        return -1;
    const QList<std::pair<int, int>> runs = markerRuns(block);
    if (runs.isEmpty() || runs.first().first != block.position())
        return -1;
    // The position just after the leading marker run, or -1 when the block is not a list item or
    // does not start with a marker.
    return runs.first().first + runs.first().second;
}

bool FormatCommands::continueList(QTextCursor &cursor)
{
    QTextDocument *document = cursor.document();
    const int length = document->characterCount() - 1;
    if (cursor.hasSelection() || length <= 0)
        return false;
    // The style comes from the character before the caret, clamped to [0, length - 1]. At position
    // 0 the first character is used.
    const int index = std::min(std::max(cursor.position() - 1, 0), length - 1);
    const TextAttributes at = StyledTextDocument::attributesAt(document, index);
    const std::optional<QString> style = at.blockStyle();
    if (!style)
        return false;
    const auto next = continuation(*style);
    if (!next)
        return false;
    cursor.beginEditBlock();
    // The new block copies the block format, and its break carries the continued style. The marker
    // is inserted as generated text, so it is recognised as a marker later.
    cursor.insertBlock(cursor.block().blockFormat(), StyledTextDocument::documentFormat(styleOnly(next->blockStyle)));
    cursor.insertText(next->marker, markerFormat(next->blockStyle));
    // The items after the new one count on.
    repairLists(document, cursor.position(), cursor.position());
    cursor.endEditBlock();
    return true;
}

std::optional<int> FormatCommands::taskBoxOfBlock(const QTextDocument *document, int position)
{
    const QTextBlock block = document->findBlock(position);
    // A task box is the block's first character when it is a generated marker with a "task:"
    // style. An empty block has none.
    if (!block.isValid() || block.length() <= 1)
        return std::nullopt;
    const TextAttributes first = StyledTextDocument::attributesAt(document, block.position());
    if (!first.generatedMarker() || !first.blockStyle() || !first.blockStyle()->startsWith(QLatin1String("task:")))
        return std::nullopt;
    return block.position();
}

bool FormatCommands::toggleTask(QTextDocument *document, int position)
{
    const TextAttributes at = StyledTextDocument::attributesAt(document, position);
    if (!at.generatedMarker() || !at.blockStyle() || !at.blockStyle()->startsWith(QLatin1String("task:")))
        return false;
    const QTextBlock block = document->findBlock(position);
    // The box is the marker run's first character.
    int box = position;
    // Walks back over marker characters, so a click anywhere in the marker run finds its first
    // character.
    while (box > block.position()
           && StyledTextDocument::attributesAt(document, box - 1).generatedMarker())
        --box;
    const bool nowDone = *at.blockStyle() != QLatin1String("task:1");
    const QString style = nowDone ? QStringLiteral("task:1") : QStringLiteral("task:0");

    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(block.position());
    cursor.setPosition(block.position() + block.length() - (block.next().isValid() ? 0 : 1), QTextCursor::KeepAnchor);
    QTextCharFormat styleFormat;
    styleFormat.setProperty(Property::BlockStyle, style);
    cursor.mergeCharFormat(styleFormat);
    cursor.setPosition(box);
    cursor.setPosition(box + 1, QTextCursor::KeepAnchor);
    // The whole block takes the new style, then the box character is replaced with the checked or
    // unchecked one in the new style's marker format.
    cursor.insertText(QString(QChar(nowDone ? 0x2611 : 0x2610)), markerFormat(style));
    cursor.endEditBlock();
    return true;
}

void FormatCommands::insertPlainText(QTextCursor &cursor, const QString &text, const QTextCharFormat &typing)
{
    QString normalized = text;
    // "\r\n" is replaced first, so a Windows line ending gives one break and not two. Lone
    // carriage returns and the code point 0x2029 then become "\n" too.
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalized.replace(u'\r', u'\n');
    normalized.replace(QChar(0x2029), u'\n');
    const QStringList lines = normalized.split(u'\n');
    cursor.beginEditBlock();
    const int start = cursor.selectionStart();
    cursor.removeSelectedText();
    QTextCharFormat format = codecFormat(typing);
    // Pasted text never joins a link it is pasted into or next to.
    format.clearProperty(Property::LinkDestination);
    QString style = FormatCommands::blockStyleAt(cursor.document(), cursor.position());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            // List styles continue item by item: pasting "a\nb" into "numbered:2" makes "b" a
            // "numbered:3" item with its own marker. Quote and code blocks keep their style, and
            // every other style becomes a plain paragraph.
            if (auto next = continuation(style)) {
                style = next->blockStyle;
                cursor.insertBlock(cursor.block().blockFormat(), withStyle(format, style));
                cursor.insertText(next->marker, markerFormat(style));
            } else {
                // Leaving a heading or similar for later lines keeps a pasted heading's style from
                // spreading to every line.
                if (style != QLatin1String("quote") && !style.startsWith(QLatin1String("code:")))
                    style = paragraphStyle();
                cursor.insertBlock(cursor.block().blockFormat(), withStyle(format, style));
            }
            format = withStyle(format, style);
        }
        if (!lines[i].isEmpty())
            cursor.insertText(lines[i], format);
    }
    repairLists(cursor.document(), start, cursor.position());
    cursor.endEditBlock();
}

QString FormatCommands::visibleText(const QTextDocument *document, int start, int end)
{
    QString out;
    out.reserve(end - start);
    // A long range reads the text in one piece rather than a copy per fragment, and asks each
    // character format once whether it is a marker.
    const bool whole = end - start > 4096;
    // Above 4096 characters the whole raw text is read once and sliced. Marker checks are then
    // cached per format index in markers. Shorter ranges copy each fragment's text instead.
    const QString raw = whole ? document->toRawText() : QString();
    QHash<int, bool> markers;
    for (QTextBlock block = document->findBlock(start); block.isValid() && block.position() < end;
         block = block.next()) {
        // Fragments follow each other: their positions are counted on rather than looked up.
        int at = block.position();
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int length = fragment.length();
            // On the long path, fragment positions are counted on from the block's start, since
            // asking each fragment for its position walks the document's tree.
            const int position = whole ? at : fragment.position();
            at += length;
            const int from = std::max(position, start);
            const int to = std::min(position + length, end);
            if (from >= to)
                continue;
            if (whole) {
                // The first fragment with a given format index pays for the marker check, and
                // later fragments with the same index reuse the cached answer.
                auto marker = markers.constFind(fragment.charFormatIndex());
                if (marker == markers.constEnd())
                    marker = markers.insert(fragment.charFormatIndex(),
                                            fragment.charFormat().hasProperty(Property::GeneratedMarker));
                if (!*marker)
                    out.append(QStringView(raw).mid(from, to - from));
            } else if (!fragment.charFormat().hasProperty(Property::GeneratedMarker)) {
                out.append(QStringView(fragment.text()).mid(from - fragment.position(), to - from));
            }
        }
        const int separator = block.position() + block.length() - 1;
        // Each line break between blocks inside the range becomes "\n". The last block has no
        // break, so nothing is appended after it.
        if (block.next().isValid() && separator >= start && separator < end)
            out.append(u'\n');
    }
    // Line separators inside a block become "\n" too, so the result uses one kind of line break
    // throughout.
    out.replace(QChar(0x2028), u'\n');
    return out;
}
