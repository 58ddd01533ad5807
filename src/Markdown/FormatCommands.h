#pragma once

#include "MarkdownRichTextCodec.h"

#include <QString>
#include <QStringList>
#include <QTextCharFormat>

#include <QTextCursor>

#include <memory>
#include <optional>

class QTextDocument;

// What the formatted editor does to its QTextDocument: the format commands, list continuation,
// checklist toggles and plain pastes. Each edit is one edit block (one undo step) that changes
// only the codec's attributes and characters; the caller restyles afterwards.
class FormatCommands {
public:
    // The command names the toolbar posts, in toolbar order.
    static const QStringList types;
    static bool isKnownType(const QString &type) { return types.contains(type); }

    // The table that "table" inserts (three lines, no line feed before or after).
    static const QString tableTemplate;

    // The marker and block style of the line that Return starts after a line of blockStyle;
    // none when Return is a plain line break there.
    struct Continuation {
        QString marker;
        QString blockStyle;
    };
    static std::optional<Continuation> continuation(const QString &blockStyle);

    // The text column: at most maxColumnWidth wide, centred in wide views.
    static constexpr qreal maxColumnWidth = 720;
    static constexpr qreal verticalInset = 36;
    static qreal horizontalInset(qreal viewWidth);

    // Runs one command over the cursor's selection. typing is the editor's typing format: an
    // inline toggle with nothing selected changes only it. Afterwards the cursor holds the
    // selection the command leaves. False for an unknown type (nothing changed).
    static bool apply(const QString &type, QTextCursor &cursor, const MarkdownRichTextCodec &codec,
                      QTextCharFormat &typing);

    // A command over a long selection, carried out a few paragraphs at a time so that the event
    // loop keeps turning in between. What the whole selection decides (bold on or off, the style
    // the paragraphs take) is decided before the first change, so the result is what apply()
    // gives. Each step is an edit block of its own, so that undo can go back a slice at a time
    // too; the caller takes them back and forth together.
    class Slices {
    public:
        // Carries out the command over at most maxBlocks more paragraphs; true once it is done.
        bool step(int maxBlocks);
        bool isDone() const { return m_done; }
        // The edit blocks made so far.
        int steps() const { return m_steps; }
        // The selection the command leaves: the one it was given, moved along with the text.
        const QTextCursor &selection() const { return m_selection; }

    private:
        friend class FormatCommands;
        enum class Kind { toggle, merge, blocks };
        Slices() = default;
        // Finds whether the property is set everywhere; true once that is known.
        bool scan(int maxBlocks);

        Kind m_kind = Kind::merge;
        int m_property = 0;
        std::optional<bool> m_on; // toggle: whether it sets the property, once known
        QTextCharFormat m_merge;
        QString m_target; // blocks: the style they take
        QString m_marker;
        bool m_numbered = false;
        QTextCursor m_selection;
        QTextCursor m_firstBlock; // where the first paragraph starts, for numbers
        QTextCursor m_next;       // where the next step starts
    QTextCursor m_wrapEnd;    // where the steps started, when not at the selection's start
    bool m_wrapped = false;   // the steps went on from the selection's start
        int m_steps = 0;
        bool m_done = false;
    };
    // Starts type over the cursor's selection in slices; none for a command that does not run
    // that way (an insertion, or no selection): apply() does those.
    static std::unique_ptr<Slices> applyInSlices(const QString &type, const QTextCursor &cursor);

    // The property that an inline toggle (bold, italic, codeInline) sets; 0 for other commands.
    static int toggleProperty(const QString &type);
    // The same as the toggle reads and changes the document, for text read from it (positions
    // as in the document from its index 0 on). Any thread. Whether every character of
    // [from, to) that can carry an inline style has property:
    static bool everywhereInText(const StyledText &text, int from, int to, int property);
    // Sets (on) or clears property over [from, to):
    static void toggleText(StyledText &text, int from, int to, int property, bool on);
    // The toggle type over the cursor's selection in slices, on known (see toggleStyledText), from
    // the paragraph that holds first to the selection's end, then from its start up to there.
    static std::unique_ptr<Slices> toggleInSlices(const QString &type, const QTextCursor &cursor, bool on, int first);

    // Return at the cursor: continues a list or task item. False when Return is a plain line break
    // here (the caller lets it through).
    static bool continueList(QTextCursor &cursor);

    // Keeps list items as they are shown after an edit of [from, to): an item whose marker is no
    // longer whole (a Backspace or a deletion took part of it) becomes a paragraph and loses the
    // rest of its marker; marker pieces moved into another paragraph go; a numbered item that
    // follows another (empty paragraphs between them do not part a list) takes the next number,
    // as a Markdown reader counts it. Call it inside the edit's edit block. True when it changed
    // anything.
    static bool repairLists(QTextDocument *document, int from, int to);
    // Backspace with the caret right after a list item's marker: the item becomes a paragraph
    // (its marker goes). False when the caret is elsewhere (nothing changed).
    static bool removeListMarker(QTextCursor &cursor);
    // Where a list item's own text starts, right after its marker; -1 when block is no list item
    // with its marker whole at its start.
    static int listTextStart(const QTextBlock &block);

    // Ticks or unticks the task whose box is at position. False when position is no task box.
    static bool toggleTask(QTextDocument *document, int position);
    // The position of the task box that starts the block holding position, if any.
    static std::optional<int> taskBoxOfBlock(const QTextDocument *document, int position);

    // Inserts plain text at the cursor as typed text: lines after the first continue a list, stay
    // in a quote or code block, or become paragraphs.
    static void insertPlainText(QTextCursor &cursor, const QString &text, const QTextCharFormat &typing);

    // The text of [start, end) as the user reads it: generated markers left out, line feeds
    // between paragraphs.
    static QString visibleText(const QTextDocument *document, int start, int end);

    // The block style of the paragraph holding position ("paragraph" when none).
    static QString blockStyleAt(const QTextDocument *document, int position);
    // The typing format for the caret at position: the character before it, or the one at it at
    // the start of a paragraph.
    static QTextCharFormat typingFormatAt(const QTextDocument *document, const MarkdownRichTextCodec &codec,
                                          int position);
};
