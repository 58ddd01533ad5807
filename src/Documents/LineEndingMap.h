#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

#include "Foundation/TextRope.h"

// Maps a text with any line endings (LF, CR LF, CR, U+2029) onto the text of a QTextDocument,
// where every line ending is one block separator (U+2029), and back. Only endings other than
// LF are recorded, so a file with LF endings costs nothing. Edits on either side are turned into
// the matching edit on the other, so the file keeps every character the user did not touch.
//
// With a break length set, a loaded line longer than that is cut in the view by separators that
// stand for no character of the model (soft breaks): Qt lays out a block in one piece at every
// change, which a line of megabytes makes take seconds. The model text keeps the line whole.
class LineEndingMap {
public:
    enum class Ending : char { lf, crlf, cr, paragraph, soft };

    struct Edit {
        int position = 0;
        int removed = 0;
        QString inserted;
    };

    // Starts over with an empty text.
    void clear();
    // Lines of the model longer than length view characters are cut by soft breaks where they are
    // loaded (append, reset); 0 cuts none. Edits never add soft breaks.
    void setBreakLength(int length) { m_breakLength = length; }
    int breakLength() const { return m_breakLength; }
    // Appends model text (which must not end between CR and LF) and returns its view text.
    QString append(QStringView model);
    // The view text of a whole model text (clear() and append()).
    QString reset(QStringView model);

    int toModel(int viewPosition) const;
    // A position inside a CR LF pair maps to the separator's start.
    int toView(int modelPosition) const;

    // The view changed: [position, position + removed) became inserted (view text). Gives the
    // model edit; a new separator takes the text's usual ending.
    Edit fromViewEdit(int position, int removed, QStringView inserted);
    // The model changed to newModel by [position, position + removed) -> added characters.
    // Gives the view edit (widened so that no CR LF pair is split).
    Edit fromModelEdit(const TextRope &newModel, int position, int removed, int added);
    // The same when the edit's new text has no ending but LF and the text it replaces no ending
    // but LF and no cut: the map changes as fromModelEdit would, but edit.inserted is left empty;
    // its view text is lfViewText() of the new model text, which a long edit can make off this
    // thread. nullopt (the map unchanged) for any other edit.
    std::optional<Edit> fromLfModelEdit(const TextRope &newModel, int position, int removed, int added);
    static QString lfViewText(const TextRope &model);

    // The ending of new lines: the most common one in the text as loaded (LF when there is none).
    QString usualEndingText() const;
    // The view positions of the soft breaks in [viewStart, viewEnd), in order.
    QList<int> softBreaksIn(int viewStart, int viewEnd) const;
    bool isSoftBreak(int viewPosition) const;

private:
    struct Entry {
        int view;
        Ending ending;
    };
    QString convert(QStringView model, int viewOffset, QList<Entry> &entries, bool cutLongLines = false);
    static int modelLength(Ending ending);
    void replaceEntries(int viewStart, int viewEnd, int delta, const QList<Entry> &inserted);
    void recount(int fromIndex);
    void chooseUsual();

    QList<Entry> m_entries;
    // m_shiftBefore[i]: model minus view length of m_entries[0, i) (a CR LF adds one, a soft
    // break takes one away); one longer than m_entries.
    QList<int> m_shiftBefore{0};
    int m_viewLength = 0;
    // Characters since the last line ending in what was appended, for cutting long lines.
    int m_lineLength = 0;
    int m_breakLength = 0;
    qint64 m_counts[5] = {0, 0, 0, 0, 0};
    Ending m_usual = Ending::lf;
};
