/*
 * Keeps the text as a list of Pieces, each a window (offset, length) on a QString, with m_starts
 * holding where each piece begins so that pieceAt() can binary-search a position. Small edits
 * rewrite one piece in place and shift the later starts. Larger ones rebuild a small region into
 * fresh pieces and leave the surrounding windows shared. recount() must run after any change to
 * the piece list, and splitAt() keeps m_starts right by itself. toString() flattens everything
 * into one piece cached in m_whole, and dropStaleWhole() releases that cache once no piece uses
 * its buffer.
 */
#include "TextRope.h"

#include <algorithm>

TextRope::TextRope(const QString &text)
{
    *this = text;
}

TextRope &TextRope::operator=(QString text)
{
    // An empty text keeps no pieces at all, so m_pieces and m_starts stay empty and every lookup
    // must check for that first.
    m_pieces.clear();
    m_starts.clear();
    m_size = text.size();
    m_whole = text;
    if (!text.isEmpty()) {
        m_pieces.push_back({text, 0, text.size()});
        m_starts.push_back(0);
    }
    return *this;
}

// Up to 2 * pieceLength (8192) characters stay as one piece; longer text is cut into pieceLength
// chunks, e.g. 10000 becomes 4096, 4096 and 1808.
void TextRope::appendPieces(std::vector<Piece> &pieces, QStringView text)
{
    if (text.size() <= 2 * pieceLength) {
        if (!text.isEmpty())
            pieces.push_back({text.toString(), 0, text.size()});
        return;
    }
    for (qsizetype at = 0; at < text.size(); at += pieceLength) {
        const qsizetype count = std::min(pieceLength, text.size() - at);
        pieces.push_back({text.mid(at, count).toString(), 0, count});
    }
}

size_t TextRope::pieceAt(qsizetype position) const
{
    if (m_starts.empty())
        return 0;
    // upper_bound finds the first start past position, and the piece before it holds position.
    // With starts {0, 4096, 8192}, position 4096 gives index 2, so piece 1 is returned; m_size
    // gives the last piece.
    const auto it = std::upper_bound(m_starts.begin(), m_starts.end(), position);
    return it == m_starts.begin() ? 0 : size_t(it - m_starts.begin() - 1);
}

// Entries before from are assumed correct; each later one is its predecessor's start plus that
// piece's length.
void TextRope::recount(size_t from)
{
    m_starts.resize(m_pieces.size());
    for (size_t i = from; i < m_pieces.size(); ++i)
        m_starts[i] = i == 0 ? 0 : m_starts[i - 1] + m_pieces[i - 1].length;
}

QChar TextRope::at(qsizetype position) const
{
    Q_ASSERT(position >= 0 && position < m_size);
    const size_t i = pieceAt(position);
    const Piece &p = m_pieces[i];
    return p.data.at(p.offset + position - m_starts[i]);
}

QString TextRope::mid(qsizetype position, qsizetype length) const
{
    // A negative position shortens the length by the part before the text, as QString::mid does:
    // mid(-3, 5) becomes mid(0, 2).
    if (position < 0) {
        if (length >= 0)
            length = std::max<qsizetype>(0, length + position);
        position = 0;
    }
    if (position >= m_size)
        return QString();
    if (length < 0 || length > m_size - position)
        length = m_size - position;
    if (length == 0)
        return QString(); // as QString::mid: empty, not null
    const size_t i = pieceAt(position);
    const Piece &p = m_pieces[i];
    // A whole string of its own is handed out shared.
    if (position == m_starts[i] && length == p.length && p.ownsAll())
        return p.data;
    QString out;
    out.reserve(length);
    forEachPiece(position, length, [&](QStringView piece) { out.append(piece); });
    return out;
}

const QString &TextRope::toString() const
{
    // A single piece that owns its whole string needs no building; only the cache pointer may need
    // refreshing.
    const bool whole = m_pieces.size() == 1 && m_pieces.front().ownsAll();
    if (whole) {
        // An in-place edit detaches the piece from m_whole, so the buffers differ and the cache is
        // reassigned to share the edited piece.
        if (m_whole.constData() != m_pieces.front().data.constData())
            m_whole = m_pieces.front().data;
        return m_whole;
    }
    if (m_pieces.empty()) {
        m_whole = QString();
        return m_whole;
    }
    // The members are mutable, so this const call may rebuild the pieces; that is why one object
    // is not for several threads.
    QString text;
    text.reserve(m_size);
    for (const Piece &p : m_pieces)
        text.append(QStringView(p.data).mid(p.offset, p.length));
    // Held as the one piece from now on: the pieces' buffers go, only one copy stays.
    m_whole = text;
    m_pieces.assign(1, Piece{text, 0, m_size});
    m_starts.assign(1, 0);
    return m_whole;
}

void TextRope::replace(qsizetype position, qsizetype removed, QStringView inserted)
{
    position = std::clamp<qsizetype>(position, 0, m_size);
    removed = std::clamp<qsizetype>(removed, 0, m_size - position);
    if (removed == 0 && inserted.isEmpty())
        return;
    const qsizetype delta = inserted.size() - removed;
    const qsizetype end = position + removed;
    if (m_pieces.empty()) {
        appendPieces(m_pieces, inserted);
        m_size = inserted.size();
        recount(0);
        return;
    }
    size_t i = pieceAt(position);
    // Typing at the end of a piece goes on in that piece.
    if (removed == 0 && i > 0 && position == m_starts[i])
        --i;
    // j is the piece holding the last removed character; for a pure insertion it is the same piece
    // as i.
    const size_t j = removed > 0 ? pieceAt(end - 1) : i;

    Piece &first = m_pieces[i];
    // The in-place path requires the edit to stay inside one owned piece that is small before and
    // after; otherwise a huge string would be copied or a piece would grow without bound.
    if (i == j && first.ownsAll() && first.length <= 2 * pieceLength && first.length + delta <= 2 * pieceLength) {
        // In place: a piece of its own is small; if a copy shares it, only this piece is copied.
        first.data.replace(position - m_starts[i], removed, inserted.data(), inserted.size());
        first.length = first.data.size();
        m_size += delta;
        // A piece emptied by a deletion is dropped, so no piece has length zero and pieceAt never
        // lands on one.
        if (first.length == 0) {
            m_pieces.erase(m_pieces.begin() + qsizetype(i));
            recount(i);
        } else {
            for (size_t k = i + 1; k < m_starts.size(); ++k)
                m_starts[k] += delta;
        }
        return;
    }

    // The edit with some of its surroundings becomes pieces of its own; what is left of the
    // first and last piece stays, as windows on their strings.
    const Piece &last = m_pieces[j];
    const qsizetype firstStart = m_starts[i];
    const qsizetype lastStart = m_starts[j];
    const qsizetype lastEnd = lastStart + last.length;
    const bool firstSmall = first.ownsAll() && first.length <= 2 * pieceLength;
    const bool lastSmall = last.ownsAll() && last.length <= 2 * pieceLength;
    // For a large window, about pieceLength / 2 characters on each side go with the edit.
    // Inserting one character at 50000 into a 100000-character window gives headFrom 47952 and
    // tailTo 52048, so the middle is 4097 characters between two shared windows.
    qsizetype headFrom = firstSmall ? firstStart : std::max(firstStart, position - pieceLength / 2);
    qsizetype tailTo = lastSmall ? lastEnd : std::min(lastEnd, end + pieceLength / 2);
    // No slivers: a short rest of a window goes with the edit.
    if (headFrom - firstStart < pieceLength / 2)
        headFrom = firstStart;
    if (lastEnd - tailTo < pieceLength / 2)
        tailTo = lastEnd;

    QString middle;
    middle.reserve(position - headFrom + inserted.size() + tailTo - end);
    middle.append(QStringView(first.data).mid(first.offset + headFrom - firstStart, position - headFrom));
    middle.append(inserted);
    middle.append(QStringView(last.data).mid(last.offset + end - lastStart, tailTo - end));

    std::vector<Piece> fresh;
    if (headFrom > firstStart)
        fresh.push_back({first.data, first.offset, headFrom - firstStart});
    if (middle.size() <= 2 * pieceLength) {
        if (!middle.isEmpty())
            fresh.push_back({middle, 0, middle.size()});
    } else {
        appendPieces(fresh, middle);
    }
    if (tailTo < lastEnd)
        fresh.push_back({last.data, last.offset + tailTo - lastStart, lastEnd - tailTo});

    // The pieces i through j are replaced by the fresh ones; their starts and possibly the m_whole
    // buffer they showed are now out of date, hence recount and dropStaleWhole.
    m_pieces.erase(m_pieces.begin() + qsizetype(i), m_pieces.begin() + qsizetype(j) + 1);
    m_pieces.insert(m_pieces.begin() + qsizetype(i), std::make_move_iterator(fresh.begin()),
                    std::make_move_iterator(fresh.end()));
    m_size += delta;
    recount(i);
    dropStaleWhole();
}

void TextRope::dropStaleWhole()
{
    if (!m_whole.isNull()
        && std::none_of(m_pieces.begin(), m_pieces.end(),
                        [&](const Piece &p) { return p.data.constData() == m_whole.constData(); }))
        m_whole = QString();
}

void TextRope::replace(qsizetype position, qsizetype removed, const QString &inserted)
{
    // Only strings over 8 * pieceLength (32768) characters are kept shared; shorter ones go
    // through the copying path.
    if (inserted.size() <= 8 * pieceLength) {
        replace(position, removed, QStringView(inserted));
        return;
    }
    position = std::clamp<qsizetype>(position, 0, m_size);
    // The removal runs first, so that splitAt cuts the text as it is after the removal.
    replace(position, removed, QStringView());
    // splitAt already inserted the new start, and the inserted piece shifts every later start, so
    // they are recounted from the piece before it.
    const size_t at = splitAt(position);
    m_pieces.insert(m_pieces.begin() + qsizetype(at), Piece{inserted, 0, inserted.size()});
    m_size += inserted.size();
    recount(at > 0 ? at - 1 : 0);
}

void TextRope::replace(qsizetype position, qsizetype removed, const TextRope &inserted)
{
    if (inserted.size() <= 8 * pieceLength) {
        // The temporary from mid(0) lives until the end of the full expression, which covers the
        // whole call.
        replace(position, removed, QStringView(inserted.mid(0)));
        return;
    }
    const std::vector<Piece> pieces = inserted.m_pieces; // inserted may be this text
    const qsizetype size = inserted.size();
    position = std::clamp<qsizetype>(position, 0, m_size);
    replace(position, removed, QStringView());
    const size_t at = splitAt(position);
    m_pieces.insert(m_pieces.begin() + qsizetype(at), pieces.begin(), pieces.end());
    m_size += size;
    recount(at > 0 ? at - 1 : 0);
}

size_t TextRope::splitAt(qsizetype position)
{
    if (position >= m_size)
        return m_pieces.size();
    size_t at = pieceAt(position);
    const qsizetype into = position - m_starts[at];
    // Both halves keep sharing the same data. A piece at 4096 of length 4096 split at 5000 becomes
    // a 904-character piece and a window starting 904 further in, of length 3192, starting at
    // 5000; the index of that window is returned.
    if (into > 0) {
        Piece &p = m_pieces[at];
        Piece rest{p.data, p.offset + into, p.length - into};
        p.length = into;
        m_pieces.insert(m_pieces.begin() + qsizetype(++at), std::move(rest));
        m_starts.insert(m_starts.begin() + qsizetype(at), position);
    }
    return at;
}

TextRope TextRope::section(qsizetype position, qsizetype length) const
{
    position = std::clamp<qsizetype>(position, 0, m_size);
    if (length < 0 || length > m_size - position)
        length = m_size - position;
    TextRope out;
    const qsizetype end = position + length;
    for (size_t i = pieceAt(position); i < m_pieces.size() && position < end; ++i) {
        const Piece &p = m_pieces[i];
        // Only the first piece can have from > 0; after it, position equals each piece's start.
        const qsizetype from = position - m_starts[i];
        const qsizetype count = std::min(p.length - from, end - position);
        if (count > 0) {
            out.m_pieces.push_back({p.data, p.offset + from, count});
            out.m_starts.push_back(out.m_size);
            out.m_size += count;
        }
        position += count;
    }
    return out;
}

void TextRope::appendWindow(const QString &data, qsizetype offset, qsizetype length)
{
    if (length <= 0)
        return;
    // A long stretch becomes a window on data; a short one is merged into the previous owned piece
    // while that stays within 8192 characters, and otherwise is copied into a new piece.
    if (length >= windowLength) {
        m_pieces.push_back({data, offset, length});
    } else if (!m_pieces.empty() && m_pieces.back().ownsAll() && m_pieces.back().length + length <= 2 * pieceLength) {
        Piece &last = m_pieces.back();
        if (last.data.constData() == m_whole.constData())
            m_whole = QString(); // the piece is copied now; the cache would keep the old buffer
        last.data.append(QStringView(data).mid(offset, length));
        last.length = last.data.size();
        // Merging adds no piece, so m_starts is left as it is and only the size grows.
        m_size += length;
        return;
    } else {
        m_pieces.push_back({QStringView(data).mid(offset, length).toString(), 0, length});
    }
    m_starts.push_back(m_size);
    m_size += length;
}

void TextRope::squeeze()
{
    // A shared buffer is left alone: squeezing it would copy it.
    for (Piece &piece : m_pieces)
        if (piece.ownsAll() && piece.data.isDetached() && piece.data.capacity() > piece.data.size())
            piece.data.squeeze();
    m_pieces.shrink_to_fit();
    m_starts.shrink_to_fit();
}

void TextRope::truncate(qsizetype length)
{
    // A negative length empties the text; a length at or past the size changes nothing.
    if (length < m_size)
        replace(std::max<qsizetype>(length, 0), m_size - std::max<qsizetype>(length, 0), QStringView());
}

qsizetype TextRope::indexOf(QChar c, qsizetype from) const
{
    from = std::max<qsizetype>(from, 0);
    if (from >= m_size)
        return -1;
    qsizetype found = -1;
    qsizetype at = from;
    for (size_t i = pieceAt(from); i < m_pieces.size() && found < 0; ++i) {
        const Piece &p = m_pieces[i];
        const qsizetype skip = at - m_starts[i];
        const qsizetype hit = QStringView(p.data).mid(p.offset + skip, p.length - skip).indexOf(c);
        if (hit >= 0)
            found = at + hit;
        // From the second piece on, skip is zero, because at is then that piece's start.
        at = m_starts[i] + p.length;
    }
    return found;
}

qsizetype TextRope::lastIndexOf(QChar c, qsizetype from) const
{
    if (m_size == 0)
        return -1;
    if (from < 0 || from >= m_size)
        from = m_size - 1;
    // The loop counts i down to 0 and stops there. The first piece visited is cut at from; in
    // earlier pieces, upTo reaches the whole piece, since from lies past their ends.
    for (size_t i = pieceAt(from) + 1; i-- > 0;) {
        const Piece &p = m_pieces[i];
        const qsizetype upTo = std::min(from - m_starts[i] + 1, p.length);
        const qsizetype hit = QStringView(p.data).mid(p.offset, upTo).lastIndexOf(c);
        if (hit >= 0)
            return m_starts[i] + hit;
    }
    return -1;
}

bool TextRope::equals(qsizetype position, QStringView other) const
{
    // An other that runs past the end fails here, so the loop below never reads beyond the last
    // piece.
    if (position < 0 || position + other.size() > m_size)
        return false;
    qsizetype done = 0;
    for (size_t i = pieceAt(position); i < m_pieces.size() && done < other.size(); ++i) {
        const Piece &p = m_pieces[i];
        const qsizetype from = position + done - m_starts[i];
        const qsizetype count = std::min(p.length - from, other.size() - done);
        if (QStringView(p.data).mid(p.offset + from, count) != other.mid(done, count))
            return false;
        done += count;
    }
    return done == other.size();
}

bool TextRope::operator==(const TextRope &other) const
{
    if (m_size != other.m_size)
        return false;
    qsizetype at = 0;
    // The comparison follows other's piece cuts through equals, so two texts with the same
    // characters but different pieces still compare equal.
    for (const Piece &p : other.m_pieces) {
        if (!equals(at, QStringView(p.data).mid(p.offset, p.length)))
            return false;
        at += p.length;
    }
    return true;
}
