/*
 * Holds a UTF-16 string with runs that each store an end offset and an id into a table of
 * attribute sets. Runs are ordered by end, so the run holding a character is found by binary
 * search over the ends, and its start is the previous run's end. intern gives each distinct set a
 * single id, first by scanning the table and then through a hash index. The editing methods
 * append, truncate, split and merge runs so that they keep covering the text with no gaps;
 * modifyAttributes calls splitAt at both ends, re-interns the runs in between, then calls
 * mergeRuns.
 */
#include "StyledText.h"

#include <algorithm>

// Attribute sets are interned when text first needs them: an empty styled text allocates nothing.
StyledText::StyledText() = default;

StyledText::StyledText(const QString &text, const TextAttributes &attributes)
    : StyledText()
{
    append(text, attributes);
}

int StyledText::intern(const TextAttributes &attributes)
{
    // Most texts (a part of a document, a paragraph) use a handful of sets: a look through the
    // table beats a hash, and spares its memory, until there are more.
    constexpr qsizetype indexFrom = 8;
    if (m_table.size() < indexFrom) {
        for (qsizetype i = 0; i < m_table.size(); ++i)
            if (m_table[i] == attributes)
                return int(i);
    } else {
        // The index is filled from the whole table at once, the first time the table reaches
        // indexFrom sets; after that, each new set is added to it as it is interned.
        if (m_index.isEmpty()) {
            for (qsizetype i = 0; i < m_table.size(); ++i)
                m_index.insert(m_table[i], int(i));
        }
        if (auto it = m_index.constFind(attributes); it != m_index.constEnd())
            return *it;
    }
    const int id = int(m_table.size());
    m_table.append(attributes);
    if (!m_index.isEmpty())
        m_index.insert(attributes, id);
    return id;
}

// Returns the first run whose end is greater than index, which is the run holding that character.
// With run ends {3, 7}, index 3 gives 1, the run covering [3, 7). An index equal to the length
// gives m_runs.size().
size_t StyledText::runIndexAt(int index) const
{
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), index,
                               [](int i, const Run &run) { return i < run.end; });
    return size_t(it - m_runs.begin());
}

const TextAttributes &StyledText::attributesAt(int index, int *runStart, int *runEnd) const
{
    Q_ASSERT(index >= 0 && index < length());
    const size_t i = runIndexAt(index);
    if (runStart)
        *runStart = i == 0 ? 0 : m_runs[i - 1].end;
    if (runEnd)
        *runEnd = m_runs[i].end;
    return m_table[m_runs[i].id];
}

void StyledText::appendWithId(QStringView text, int id)
{
    if (text.isEmpty())
        return;
    m_text.append(text);
    // Extending the last run when the id matches keeps neighbouring runs from sharing an id.
    // Because empty text returns early, no empty run is ever pushed here.
    if (!m_runs.empty() && m_runs.back().id == id)
        m_runs.back().end = int(m_text.size());
    else
        m_runs.push_back({int(m_text.size()), id});
}

void StyledText::append(QStringView text, const TextAttributes &attributes)
{
    appendWithId(text, intern(attributes));
}

void StyledText::append(const StyledText &other)
{
    // Appending to itself goes through a copy, since m_text and m_runs would grow while other's
    // runs are still being read.
    if (&other == this) {
        const StyledText copy = other;
        append(copy);
        return;
    }
    // The text in one piece, and each of other's sets looked up once, not once per run.
    std::vector<int> ids(size_t(other.m_table.size()), -1);
    const int offset = int(m_text.size());
    m_text.append(other.m_text);
    int start = 0;
    for (const Run &run : other.m_runs) {
        // Empty runs in other are skipped. Each kept run's end is shifted by offset: with offset
        // 10, other's ends {2, 5} become 12 and 15.
        if (run.end > start) {
            int &id = ids[size_t(run.id)];
            if (id < 0)
                id = intern(other.m_table[run.id]);
            if (!m_runs.empty() && m_runs.back().id == id)
                m_runs.back().end = offset + run.end;
            else
                m_runs.push_back({offset + run.end, id});
        }
        start = run.end;
    }
}

void StyledText::truncate(int length)
{
    if (length >= this->length())
        return;
    length = std::max(length, 0);
    m_text.truncate(length);
    // Pops every run whose start (the previous run's end) is at or past length, then clips the
    // last run. With ends {3, 7, 10}, truncate(5) pops the run starting at 7 and leaves {3, 5}.
    // truncate(0) pops every run.
    while (!m_runs.empty() && (m_runs.size() == 1 ? 0 : m_runs[m_runs.size() - 2].end) >= length)
        m_runs.pop_back();
    if (!m_runs.empty())
        m_runs.back().end = length;
}

void StyledText::splitAt(int index)
{
    if (index <= 0 || index >= length())
        return;
    const size_t i = runIndexAt(index);
    const int start = i == 0 ? 0 : m_runs[i - 1].end;
    if (start == index)
        return;
    // Inserts a run ending at index with the same id in front of run i. Splitting {7, a} at 3
    // gives {3, a}, {7, a}, which stays non-maximal until mergeRuns is called.
    m_runs.insert(m_runs.begin() + qsizetype(i), Run{index, m_runs[i].id});
}

void StyledText::mergeRuns()
{
    size_t out = 0;
    int previousEnd = 0;
    for (size_t i = 0; i < m_runs.size(); ++i) {
        // Merges by id alone. This is enough because intern gives equal sets the same id.
        if (m_runs[i].end == previousEnd)
            continue; // empty run
        if (out > 0 && m_runs[out - 1].id == m_runs[i].id)
            m_runs[out - 1].end = m_runs[i].end;
        else
            m_runs[out++] = m_runs[i];
        previousEnd = m_runs[i].end;
    }
    m_runs.resize(out);
}

void StyledText::replace(int from, int length, const QString &text, const TextAttributes &attributes)
{
    from = std::clamp(from, 0, this->length());
    length = std::clamp(length, 0, this->length() - from);
    StyledText result;
    // Copying the table and its index keeps the old ids valid. The appends below re-intern sets by
    // value, so they find those existing entries.
    result.m_table = m_table;
    result.m_index = m_index;
    result.m_trailing = m_trailing;
    forEachRun(0, from, [&](int s, int e, const TextAttributes &a) {
        result.append(QStringView(m_text).mid(s, e - s), a);
    });
    result.append(text, attributes);
    forEachRun(from + length, this->length(), [&](int s, int e, const TextAttributes &a) {
        result.append(QStringView(m_text).mid(s, e - s), a);
    });
    *this = std::move(result);
}

StyledText StyledText::mid(int from, int length) const
{
    StyledText result;
    const int to = std::min(from + length, this->length());
    if (from >= to)
        return result;
    // Each set looked up once, not once per run.
    std::vector<int> ids(size_t(m_table.size()), -1);
    result.m_text = m_text.mid(from, to - from);
    size_t i = runIndexAt(from);
    for (; i < m_runs.size(); ++i) {
        int &id = ids[size_t(m_runs[i].id)];
        if (id < 0)
            id = result.intern(m_table[m_runs[i].id]);
        // Each end is clipped to `to` and made relative to from. With ends {3, 7}, mid(2, 3) gives
        // ends {1, 3}.
        result.m_runs.push_back({std::min(m_runs[i].end, to) - from, id});
        if (m_runs[i].end >= to)
            break;
    }
    return result;
}

qsizetype StyledText::memoryUsage() const
{
    auto stringBytes = [](const QString &s) { return s.capacity() * qsizetype(sizeof(QChar)); };
    // Counts capacities rather than sizes, so reserved room that is still unused is included.
    qsizetype bytes = sizeof(*this) + stringBytes(m_text);
    bytes += qsizetype(m_runs.capacity() * sizeof(Run));
    bytes += m_table.capacity() * qsizetype(sizeof(TextAttributes));
    for (const TextAttributes &a : m_table) {
        // Strings shared with other sets are counted once per set: an upper bound.
        for (const auto &s : {a.blockStyle(), a.linkDestination(), a.imageSource(), a.imageAlt(), a.link()})
            if (s)
                bytes += s->size() * qsizetype(sizeof(QChar));
    }
    // A QHash node holds the key, the value and a little bookkeeping.
    bytes += m_index.capacity() * qsizetype(sizeof(TextAttributes) + sizeof(int) + 8);
    return bytes;
}

bool operator==(const StyledText &a, const StyledText &b)
{
    if (a.m_text != b.m_text || a.m_trailing != b.m_trailing)
        return false;
    // Runs are maximal on both sides, but attribute sets may compare equal across tables
    // only by value, so compare run by run.
    if (a.m_runs.size() != b.m_runs.size())
        return false;
    for (size_t i = 0; i < a.m_runs.size(); ++i) {
        if (a.m_runs[i].end != b.m_runs[i].end)
            return false;
        // Ids index different tables on each side, so the sets themselves are compared by value.
        if (!(a.m_table[a.m_runs[i].id] == b.m_table[b.m_runs[i].id]))
            return false;
    }
    return true;
}
