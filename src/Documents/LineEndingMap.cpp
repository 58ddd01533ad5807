/*
 * Keeps the correspondence between a model text with mixed line endings and a view text in which
 * each ending, and each soft break cut into a long line, is one U+2029 separator. m_entries lists,
 * sorted by view position, every separator that is not a plain LF. m_shiftBefore holds the running
 * model-minus-view difference before each entry, so toModel and toView are a binary search plus
 * one addition. convert builds view text and entries for new model text, and append and the edit
 * methods splice those entries in through replaceEntries, which shifts later entries and has
 * recount rebuild the shifts from the first changed index.
 */
#include "LineEndingMap.h"

#include "Foundation/LineEndingCounts.h"

#include <algorithm>

namespace {
constexpr char16_t separator = u'\u2029';
}

void LineEndingMap::clear()
{
    m_entries.clear();
    // The shift list always holds one more value than the entries, so an empty map keeps a single
    // zero.
    m_shiftBefore = {0};
    m_viewLength = 0;
    m_lineLength = 0;
    std::fill(std::begin(m_counts), std::end(m_counts), 0);
    m_usual = Ending::lf;
}

QString LineEndingMap::reset(QStringView model)
{
    clear();
    return append(model);
}

int LineEndingMap::modelLength(Ending ending)
{
    // recount subtracts one for the view separator, so CR LF shifts by +1, CR and U+2029 by 0, and
    // a soft break by -1.
    return ending == Ending::crlf ? 2 : ending == Ending::soft ? 0 : 1;
}

QString LineEndingMap::convert(QStringView model, int viewOffset, QList<Entry> &entries, bool cutLongLines)
{
    const qsizetype size = model.size();
    const bool cut = cutLongLines && m_breakLength > 0;
    // Room for every character plus one soft break per m_breakLength characters and one spare; for
    // example, 1000 characters with break length 300 reserve 1004. The string is truncated to what
    // was written.
    QString view(size + (cut ? size / m_breakLength + 1 : 0), Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(view.data());
    const char16_t *in = reinterpret_cast<const char16_t *>(model.data());
    int written = 0;
    // Where a long line is best cut in out: after its last space, if that is near its end.
    int afterSpace = -1;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = in[i];
        // LF maps one to one, so only its count is kept and no entry is made.
        if (c == u'\n') {
            ++m_counts[int(Ending::lf)];
            out[written++] = separator;
        } else if (c == u'\r') {
            const bool pair = i + 1 < size && in[i + 1] == u'\n';
            const Ending ending = pair ? Ending::crlf : Ending::cr;
            ++m_counts[int(ending)];
            // The entry's position is offset by where this text starts in the whole view.
            entries.append({viewOffset + written, ending});
            out[written++] = separator;
            // Skips the LF of a pair. A CR as the model's last character stays a lone CR, which is
            // why appended text must not end between the two.
            i += pair ? 1 : 0;
        } else if (c == separator) {
            ++m_counts[int(Ending::paragraph)];
            entries.append({viewOffset + written, Ending::paragraph});
            out[written++] = separator;
        } else {
            // m_lineLength carries over between append calls, so a line split across two appends
            // is still cut.
            if (cut && m_lineLength >= m_breakLength) {
                // Cut before this character, never at a line's end nor inside a surrogate pair.
                int at = written;
                // Example: break length 400 with the last space 80 characters back gives 80 <=
                // 100, so the cut goes after that space and the word moves down. At 120 back, the
                // cut falls just before this character.
                if (afterSpace > 0 && written - afterSpace <= m_breakLength / 4)
                    at = afterSpace;
                else if (written > 0 && QChar::isHighSurrogate(out[written - 1]) && QChar::isLowSurrogate(c))
                    at = written - 1;
                // Moves the characters after the cut one place right to make room for the
                // separator, inside the buffer's spare room.
                std::copy_backward(out + at, out + written, out + written + 1);
                out[at] = separator;
                entries.append({viewOffset + at, Ending::soft});
                ++written;
                // The characters moved past the cut start the new line's length.
                m_lineLength = written - at - 1;
                afterSpace = -1;
            }
            out[written++] = c;
            if (cut) {
                ++m_lineLength;
                if (c == u' ')
                    afterSpace = written;
            }
            continue;
        }
        // Every real ending restarts the line length and forgets the last space.
        if (cut) {
            m_lineLength = 0;
            afterSpace = -1;
        }
    }
    view.truncate(written);
    return view;
}

QString LineEndingMap::append(QStringView model)
{
    const int first = int(m_entries.size());
    // convert adds entries at the end of m_entries, and recount extends the shifts only from
    // there.
    QString view = convert(model, m_viewLength, m_entries, true);
    m_viewLength += int(view.size());
    recount(first);
    // Called only here, so edits never change the ending that new lines take.
    chooseUsual();
    return view;
}

void LineEndingMap::chooseUsual()
{
    LineEndingCounts counts;
    for (size_t kind = 0; kind < counts.counts.size(); ++kind)
        counts.counts[kind] = m_counts[kind];
    m_usual = Ending(counts.usual());
}

QString LineEndingMap::usualEndingText() const
{
    return LineEndingCounts::text(LineEndingCounts::Ending(m_usual));
}

void LineEndingMap::recount(int fromIndex)
{
    // Example: a CR LF entry, then a soft break, give shifts 0, 1, 0.
    m_shiftBefore.resize(m_entries.size() + 1);
    for (qsizetype i = fromIndex; i < m_entries.size(); ++i)
        m_shiftBefore[i + 1] = m_shiftBefore[i] + modelLength(m_entries[i].ending) - 1;
}

QList<int> LineEndingMap::softBreaksIn(int viewStart, int viewEnd) const
{
    QList<int> breaks;
    const auto less = [](const Entry &e, int v) { return e.view < v; };
    // lower_bound finds the first entry at or after viewStart; the scan stops at viewEnd and keeps
    // only soft breaks.
    for (auto it = std::lower_bound(m_entries.cbegin(), m_entries.cend(), viewStart, less);
         it != m_entries.cend() && it->view < viewEnd; ++it) {
        if (it->ending == Ending::soft)
            breaks.append(it->view);
    }
    return breaks;
}

bool LineEndingMap::isSoftBreak(int viewPosition) const
{
    return !softBreaksIn(viewPosition, viewPosition + 1).isEmpty();
}

int LineEndingMap::toModel(int viewPosition) const
{
    const auto it = std::lower_bound(m_entries.cbegin(), m_entries.cend(), viewPosition,
                                     [](const Entry &e, int v) { return e.view < v; });
    // Only entries before the position add their shift. Example: with a CR LF at view 5, view 5
    // maps to model 5 (the CR) and view 6 to 6 + 1 = 7.
    return viewPosition + m_shiftBefore[it - m_entries.cbegin()];
}

int LineEndingMap::toView(int modelPosition) const
{
    // Entries wholly before modelPosition: their model end is at most modelPosition.
    qsizetype lo = 0, hi = m_entries.size();
    while (lo < hi) {
        const qsizetype mid = (lo + hi) / 2;
        const Entry &e = m_entries[mid];
        // An entry's model start is its view position plus the shift before it, and its end adds
        // its model length.
        const int modelEnd = e.view + m_shiftBefore[mid] + modelLength(e.ending);
        if (modelEnd <= modelPosition)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < m_entries.size()) {
        const Entry &e = m_entries[lo];
        const int modelStart = e.view + m_shiftBefore[lo];
        if (modelStart < modelPosition) // inside a CR LF pair
            return e.view;
    }
    // With that CR LF at view 5, model 7 maps to 7 - 1 = 6, while model 6, on the LF, returned
    // view 5 above.
    return modelPosition - m_shiftBefore[lo];
}

void LineEndingMap::replaceEntries(int viewStart, int viewEnd, int delta, const QList<Entry> &inserted)
{
    const auto less = [](const Entry &e, int v) { return e.view < v; };
    const qsizetype first = std::lower_bound(m_entries.begin(), m_entries.end(), viewStart, less) - m_entries.begin();
    const qsizetype last = std::lower_bound(m_entries.begin(), m_entries.end(), viewEnd, less) - m_entries.begin();
    // Entries with view positions in [viewStart, viewEnd) are the ones the edit removes, so their
    // counts are taken back.
    for (qsizetype i = first; i < last; ++i)
        --m_counts[int(m_entries[i].ending)];
    // Later entries are shifted before the splice, while their indexes still hold.
    for (qsizetype i = last; i < m_entries.size(); ++i)
        m_entries[i].view += delta;
    if (last > first)
        m_entries.remove(first, last - first);
    if (!inserted.isEmpty())
        m_entries.insert(first, inserted.size(), Entry{});
    for (qsizetype i = 0; i < inserted.size(); ++i)
        m_entries[first + i] = inserted[i];
    m_viewLength += delta;
    // Shifts before the first changed entry stay valid, so only the rest are rebuilt.
    recount(int(first));
}

LineEndingMap::Edit LineEndingMap::fromViewEdit(int position, int removed, QStringView inserted)
{
    Edit edit;
    // Both ends are mapped through the old entries, before replaceEntries changes them.
    edit.position = toModel(position);
    edit.removed = toModel(position + removed) - edit.position;
    const QString ending = usualEndingText();
    QList<Entry> entries;
    edit.inserted.reserve(inserted.size());
    for (qsizetype i = 0; i < inserted.size(); ++i) {
        const QChar c = inserted[i];
        if (c == QChar(separator)) {
            // An LF needs no entry, so only another usual ending records one, at the separator's
            // view position.
            if (m_usual != Ending::lf)
                entries.append({position + int(i), m_usual});
            edit.inserted += ending;
        } else {
            edit.inserted += c;
        }
    }
    replaceEntries(position, position + removed, int(inserted.size()) - removed, entries);
    return edit;
}

LineEndingMap::Edit LineEndingMap::fromModelEdit(const TextRope &newModel, int position, int removed, int added)
{
    const int delta = added - removed;
    int start = position;
    int end = position + removed; // in the old model
    // Never split a CR LF pair, nor leave a CR that the edit may have joined to an LF.
    if (start > 0 && newModel.at(start - 1) == u'\r')
        --start;
    // end + delta is the old end's place in the new model; an LF there may now follow a CR, so it
    // is taken in.
    if (end + delta < newModel.size() && newModel.at(end + delta) == u'\n')
        ++end;
    // The old entries still describe the old model, so both ends are mapped before the splice.
    const int viewStart = toView(start);
    const int viewEnd = toView(end);
    QList<Entry> entries;
    Edit edit;
    edit.position = viewStart;
    edit.removed = viewEnd - viewStart;
    edit.inserted = convert(newModel.mid(start, end + delta - start), viewStart, entries);
    replaceEntries(viewStart, viewEnd, int(edit.inserted.size()) - edit.removed, entries);
    return edit;
}

std::optional<LineEndingMap::Edit> LineEndingMap::fromLfModelEdit(const TextRope &newModel, int position, int removed,
                                                                 int added)
{
    const int delta = added - removed;
    // A CR just before the edit, or a CR LF pair straddling the new text's end, could form or
    // split a pair, which needs fromModelEdit's widening.
    if (position > 0 && newModel.at(position - 1) == u'\r')
        return std::nullopt;
    if (position + added < newModel.size() && newModel.at(position + added) == u'\n' && position + added > 0
        && newModel.at(position + added - 1) == u'\r')
        return std::nullopt;
    const int viewStart = toView(position);
    const int viewEnd = toView(position + removed);
    // Any mapped ending or cut in the old text, or just after it, needs the full mapping.
    const auto less = [](const Entry &e, int v) { return e.view < v; };
    const auto first = std::lower_bound(m_entries.cbegin(), m_entries.cend(), viewStart, less);
    // No entry may lie in [viewStart, viewEnd], viewEnd included.
    if (first != m_entries.cend() && first->view <= viewEnd)
        return std::nullopt;
    bool plain = true;
    newModel.forEachPiece(position, added, [&](QStringView piece) {
        // Any CR or U+2029 in the new text would need an entry, so only text whose endings are all
        // LF passes.
        plain = plain && !piece.contains(u'\r') && !piece.contains(QChar(separator));
    });
    if (!plain)
        return std::nullopt;
    // No entry lies in the replaced range, so this only shifts later entries and the view length.
    replaceEntries(viewStart, viewEnd, delta, {});
    return Edit{viewStart, viewEnd - viewStart, {}};
}

QString LineEndingMap::lfViewText(const TextRope &model)
{
    QString view = model.toString();
    // Each LF becomes one separator, as convert does when there are no other endings.
    view.replace(u'\n', QChar(separator));
    return view;
}
