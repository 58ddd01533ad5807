#pragma once

#include "TextAttributes.h"

#include <QHash>
#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

// The codec's styled text: a UTF-16 string and runs of attributes that cover it without gaps.
// Runs are kept maximal (neighbouring runs never have equal attributes), so walking the runs
// visits the attribute runs that the writer and the editor work with. Paragraphs end at LF.
class StyledText {
public:
    StyledText();
    explicit StyledText(const QString &text, const TextAttributes &attributes = {});

    const QString &text() const { return m_text; }
    int length() const { return int(m_text.size()); }
    bool isEmpty() const { return m_text.isEmpty(); }
    int runCount() const { return int(m_runs.size()); }

    // Attributes of the character at index (0 <= index < length), with the run around it.
    const TextAttributes &attributesAt(int index, int *runStart = nullptr, int *runEnd = nullptr) const;

    // Calls f(start, end, attributes) for every run clipped to [from, to), in order.
    template <typename F>
    void forEachRun(int from, int to, F &&f) const
    {
        if (from >= to)
            return;
        size_t i = runIndexAt(from);
        int start = i == 0 ? 0 : m_runs[i - 1].end;
        for (; i < m_runs.size() && start < to; ++i) {
            const int end = m_runs[i].end;
            f(std::max(start, from), std::min(end, to), m_table[m_runs[i].id]);
            start = end;
        }
    }

    void append(QStringView text, const TextAttributes &attributes = {});
    void append(const StyledText &other);
    // Changes the attributes of every run within [from, from + length) through f(TextAttributes &).
    template <typename F>
    void modifyAttributes(int from, int length, F &&f)
    {
        splitAt(from);
        splitAt(from + length);
        int start = 0;
        for (auto &run : m_runs) {
            if (start >= from && run.end <= from + length && start < run.end) {
                TextAttributes changed = m_table[run.id];
                f(changed);
                run.id = intern(changed);
            }
            start = run.end;
        }
        mergeRuns();
    }
    // Replaces [from, from + length) by text carrying the given attributes.
    void replace(int from, int length, const QString &text, const TextAttributes &attributes);
    StyledText mid(int from, int length) const;

    // Attributes of the empty paragraph that follows a final line feed (or that is the whole
    // text when it is empty): a block with no characters has nowhere else to keep its style.
    const std::optional<TextAttributes> &trailingAttributes() const { return m_trailing; }
    void setTrailingAttributes(const std::optional<TextAttributes> &attributes) { m_trailing = attributes; }

    // Bytes held by the text, its runs and its attribute sets.
    qsizetype memoryUsage() const;

    friend bool operator==(const StyledText &a, const StyledText &b);
    friend bool operator!=(const StyledText &a, const StyledText &b) { return !(a == b); }

    // Low-level building blocks for the codec: interned attribute sets addressed by id.
    int intern(const TextAttributes &attributes);
    const TextAttributes &attributesForId(int id) const { return m_table[id]; }
    void appendWithId(QStringView text, int id);
    void reserve(int characters) { m_text.reserve(characters); }
    // Drops everything from position length on.
    void truncate(int length);
    // Replaces every attribute set by f(set), keeping the text and the run boundaries.
    template <typename F>
    void transformAllAttributes(F &&f)
    {
        std::vector<int> remap(m_table.size());
        QList<TextAttributes> oldTable;
        oldTable.swap(m_table);
        m_index.clear();
        for (size_t i = 0; i < remap.size(); ++i)
            remap[i] = intern(f(oldTable[qsizetype(i)]));
        for (auto &run : m_runs)
            run.id = remap[size_t(run.id)];
        mergeRuns();
        if (m_trailing)
            m_trailing = f(*m_trailing);
    }

private:
    struct Run {
        int end;
        int id;
    };
    size_t runIndexAt(int index) const;
    void splitAt(int index);
    void mergeRuns();

    QString m_text;
    std::vector<Run> m_runs;
    QList<TextAttributes> m_table;
    QHash<TextAttributes, int> m_index;
    std::optional<TextAttributes> m_trailing;
};
