#pragma once

#include <QString>
#include <QStringView>

#include <algorithm>
#include <vector>

// A long text held as a sequence of pieces, so that an edit costs about the same at any length:
// replace() rewrites one small piece (or cuts a small one out of a large one) instead of moving
// everything after the edit. A text made from one QString holds that string as its only piece,
// uncopied; edits leave most of it shared and in place.
//
// Copies share the pieces' buffers (QString's implicit sharing), so a copy is cheap and may be
// handed to another thread, where toString() can build the whole string without touching the
// original. One object is not for several threads at once.
class TextRope {
public:
    TextRope() = default;
    // Holds text as its one piece (no copy).
    TextRope(const QString &text); // NOLINT(google-explicit-constructor): a string is a text
    TextRope &operator=(QString text); // by value: text may be a reference into this

    qsizetype size() const { return m_size; }
    qsizetype length() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

    QChar at(qsizetype position) const;
    // [position, position + length) clamped to the text, as QString::mid does.
    QString mid(qsizetype position, qsizetype length = -1) const;
    // [position, position + length) clamped to the text, held in pieces that share this text's
    // buffers: costs the pieces, not the length.
    TextRope section(qsizetype position, qsizetype length = -1) const;
    // The whole text as one string. Built when the pieces changed since the last call, and then
    // held as the one piece, so that the next call and a copy cost nothing. The reference shows
    // the text of the call: take a copy to keep it over an edit.
    const QString &toString() const;

    // [position, position + removed) becomes inserted. Costs a piece's length (a few thousand
    // characters) plus one step per piece, never the length of the text.
    void replace(qsizetype position, qsizetype removed, QStringView inserted);
    // The same; a long inserted string is held shared, as a piece of its own, not copied.
    void replace(qsizetype position, qsizetype removed, const QString &inserted);
    // The same; a long inserted text keeps its pieces, shared, not copied.
    void replace(qsizetype position, qsizetype removed, const TextRope &inserted);
    void insert(qsizetype position, QStringView text) { replace(position, 0, text); }
    void remove(qsizetype position, qsizetype length) { replace(position, length, QStringView()); }
    void append(QStringView text) { replace(m_size, 0, text); }
    void truncate(qsizetype length);
    // Appends [offset, offset + length) of data: a stretch of windowLength or more is held as a
    // window on data, shared, not copied; shorter ones are copied together into pieces of their
    // own. Building a text from a string and changes of it this way costs the changes, not the
    // string.
    void appendWindow(const QString &data, qsizetype offset, qsizetype length);
    void clear() { *this = TextRope(); }
    // Gives back what appends left spare in the pieces and their list (a text built once and
    // then kept, as a document's normal form is).
    void squeeze();

    qsizetype indexOf(QChar c, qsizetype from = 0) const;
    // The last c at or before from (from -1: the end).
    qsizetype lastIndexOf(QChar c, qsizetype from = -1) const;

    bool operator==(const TextRope &other) const;
    bool operator==(QStringView other) const { return m_size == other.size() && equals(0, other); }
    bool operator!=(QStringView other) const { return !(*this == other); }
    bool operator==(const QString &other) const { return *this == QStringView(other); }
    bool operator!=(const QString &other) const { return !(*this == QStringView(other)); }
    // Whether [position, position + other.size()) is other (false when it runs past the end).
    bool equals(qsizetype position, QStringView other) const;

    // Calls f with the pieces of [position, position + length) in order, as QStringViews.
    template<typename F>
    void forEachPiece(qsizetype position, qsizetype length, F f) const
    {
        position = std::clamp<qsizetype>(position, 0, m_size);
        qsizetype end = length < 0 ? m_size : std::min(m_size, position + length);
        for (size_t i = pieceAt(position); i < m_pieces.size() && position < end; ++i) {
            const Piece &p = m_pieces[i];
            const qsizetype from = position - m_starts[i];
            const qsizetype count = std::min(p.length - from, end - position);
            if (count > 0)
                f(QStringView(p.data).mid(p.offset + from, count));
            position += count;
        }
    }

    // How many pieces the text is held in (for tests and figures).
    size_t pieceCount() const { return m_pieces.size(); }

    // Pieces are cut to this length or so; a piece may grow to twice it before it is split.
    static constexpr qsizetype pieceLength = 4096;
    // The shortest stretch that appendWindow keeps shared: shorter, a piece costs more than the
    // copy (a text with a change every line would be all pieces).
    static constexpr qsizetype windowLength = 256;

private:
    // A stretch of data: all of it for a piece of its own, or a window on a shared large string.
    struct Piece {
        QString data;
        qsizetype offset = 0;
        qsizetype length = 0;
        bool ownsAll() const { return offset == 0 && length == data.size(); }
    };
    // The piece that holds position (the last one for the end).
    size_t pieceAt(qsizetype position) const;
    void recount(size_t from);
    // Cuts the piece that holds position in two there: the index of the piece that starts at it.
    size_t splitAt(qsizetype position);
    // Lets go of m_whole once no piece shows any of it.
    void dropStaleWhole();
    // text as pieces of about pieceLength.
    static void appendPieces(std::vector<Piece> &pieces, QStringView text);

    mutable std::vector<Piece> m_pieces;
    mutable std::vector<qsizetype> m_starts; // where each piece starts in the text
    mutable QString m_whole;                 // the one piece's string after toString(), else null
    qsizetype m_size = 0;
};
