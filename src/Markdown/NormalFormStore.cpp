#include "NormalFormStore.h"

MarkdownEdit markdownDifference(QStringView before, QStringView after, int base)
{
    const qsizetype common = std::min(before.size(), after.size());
    qsizetype prefix = 0;
    while (prefix < common && before[prefix] == after[prefix])
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < common - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    return {base + int(prefix), int(before.size() - prefix - suffix),
            after.mid(prefix, after.size() - prefix - suffix).toString()};
}

namespace {

// Compared a block at a time, copied from the pieces: no whole string is made of either.
constexpr qsizetype compareBlock = TextRope::pieceLength;

// How far a and b agree from their starts on, given that they agree on the first same
// characters; at most limit.
qsizetype extendPrefix(const TextRope &a, const TextRope &b, qsizetype same, qsizetype limit)
{
    while (same < limit) {
        const qsizetype step = std::min(compareBlock, limit - same);
        const QString x = a.mid(same, step);
        const QString y = b.mid(same, step);
        const qsizetype k = std::mismatch(x.begin(), x.end(), y.begin()).first - x.begin();
        same += k;
        if (k < step)
            break;
    }
    return same;
}

// The same from their ends.
qsizetype extendSuffix(const TextRope &a, const TextRope &b, qsizetype same, qsizetype limit)
{
    while (same < limit) {
        const qsizetype step = std::min(compareBlock, limit - same);
        const QString x = a.mid(a.size() - same - step, step);
        const QString y = b.mid(b.size() - same - step, step);
        const qsizetype k = std::mismatch(x.rbegin(), x.rend(), y.rbegin()).first - x.rbegin();
        same += k;
        if (k < step)
            break;
    }
    return same;
}

} // namespace

// Both are cut where a part of the text and a chunk end on the same block; each piece of the
// normal form is then the piece of the text between the same cuts, changed at most once in its
// middle.
std::optional<NormalFormStore::Patches> NormalFormStore::patches(QStringView text, QStringView normal,
                                                                 const std::vector<MarkdownRun> &segments,
                                                                 const std::vector<MarkdownRun> &chunks)
{
    Patches patches;
    qsizetype held = 0;
    int textAt = 0, normalAt = 0;         // the last cut
    int textEnd = 0, normalEnd = 0;       // of the runs walked so far
    int textBlocks = 0, normalBlocks = 0; // the same in blocks
    size_t s = 0, c = 0;
    const auto cut = [&](int textTo, int normalTo) {
        const QStringView before = text.mid(textAt, textTo - textAt);
        const QStringView after = normal.mid(normalAt, normalTo - normalAt);
        if (before != after) {
            MarkdownEdit edit = markdownDifference(before, after, textAt);
            held += edit.inserted.size();
            patches.push_back({edit.position, edit.removed, edit.inserted.toString()});
        }
        textAt = textTo;
        normalAt = normalTo;
    };
    while (s < segments.size() || c < chunks.size()) {
        if (c == chunks.size() || (s < segments.size() && textBlocks <= normalBlocks)) {
            textEnd += segments[s].length;
            textBlocks += segments[s++].blocks;
        } else {
            normalEnd += chunks[c].length;
            normalBlocks += chunks[c++].blocks;
        }
        if (textBlocks == normalBlocks && textEnd <= text.size() && normalEnd <= normal.size())
            cut(textEnd, normalEnd);
        if (held > normal.size() / 4)
            return std::nullopt; // not worth it: keep the normal form whole
    }
    cut(int(text.size()), int(normal.size()));
    if (held > normal.size() / 4)
        return std::nullopt;
    patches.shrink_to_fit();
    return patches;
}

qsizetype NormalFormStore::normalSize() const
{
    if (m_patches.empty())
        return m_normal.size();
    qsizetype size = m_text.size();
    for (const Patch &p : m_patches)
        size += p.text.size() - p.length;
    return size;
}

TextRope NormalFormStore::wholeNormal(const TextRope &rope, const Patches &patches)
{
    // The text as loaded is one piece: this costs nothing.
    const QString &text = rope.toString();
    // Windows on the text with the patches between them: costs the patches, not the text.
    TextRope normal;
    qsizetype at = 0;
    for (const Patch &p : patches) {
        normal.appendWindow(text, at, p.position - at);
        normal.appendWindow(p.text, 0, p.text.size());
        at = p.position + p.length;
    }
    normal.appendWindow(text, at, text.size() - at);
    normal.squeeze();
    return normal;
}

TextRope &NormalFormStore::normal()
{
    if (!m_patches.empty()) {
        m_normal = wholeNormal(m_text, m_patches);
        m_patches = {};
    }
    return m_normal;
}

void NormalFormStore::adoptWholeNormal(TextRope normal, quint64 load)
{
    if (m_patches.empty() || !m_asLoaded || load != m_loads)
        return;
    m_normal = std::move(normal);
    m_patches = {};
}

void NormalFormStore::reset(const TextRope &markdown)
{
    m_text.clear();
    m_normal = markdown;
    m_patches = {};
    m_normalised = true;
    m_asLoaded = false;
}

void NormalFormStore::assign(const QString &text, const QString &normal, Patches patches, bool normalised)
{
    ++m_loads;
    m_normalised = normalised;
    m_normal = normal;
    m_patches = std::move(patches);
    m_text = m_normalised ? QString() : text;
    m_asLoaded = true;
    m_sameBefore = m_sameAfter = -1;
    if (!m_patches.empty()) {
        m_sameBefore = m_patches.front().position;
        m_sameAfter = m_text.size() - m_patches.back().position - m_patches.back().length;
    }
}

void NormalFormStore::setNormalised()
{
    m_normalised = true;
    m_text = QString();
    m_asLoaded = false;
}

MarkdownEdit NormalFormStore::normalise(const MarkdownEdit &normalEdit)
{
    if (m_normalised)
        return normalEdit;
    const TextRope &normal = this->normal();
    // Where text and normal form agree at either end: known while as loaded from patches, else
    // found by comparing from the ends, which stops at the first difference.
    qsizetype before = 0;
    qsizetype after = 0;
    if (m_asLoaded && m_sameBefore >= 0) {
        before = m_sameBefore;
        after = m_sameAfter;
        if (!normalEdit.isEmpty()) {
            // Where the normal form changed since: its size then, and the span of the change.
            const qsizetype oldSize = normal.size() - normalEdit.inserted.size() + normalEdit.removed;
            before = std::min<qsizetype>(before, normalEdit.position);
            after = std::min<qsizetype>(after, oldSize - normalEdit.position - normalEdit.removed);
        }
    }
    // The edit may have undone a change at either end.
    const qsizetype limit = std::min(m_text.size(), normal.size());
    before = extendPrefix(m_text, normal, std::min(before, limit), limit);
    after = extendSuffix(m_text, normal, std::min(after, limit - before), limit - before);
    // The normal form's pieces are shared: a change that spans most of the text costs no copy.
    const MarkdownEdit edit{int(before), int(m_text.size() - before - after),
                            normal.section(before, normal.size() - before - after)};
    setNormalised();
    return edit;
}

void NormalFormStore::setText(const TextRope &text)
{
    m_normalised = false;
    m_text = text;
    m_asLoaded = false;
}

void NormalFormStore::editText(int position, int removed, QStringView inserted)
{
    m_normalised = false;
    m_asLoaded = false;
    m_text.replace(position, removed, inserted);
}

bool NormalFormStore::followText(const TextRope &markdown, int position, int removed, int added,
                                 const MarkdownEdit &normalEdit)
{
    // Whether the chunks' Markdown is the new text. Both were the old text before, edited at
    // different places: they agree outside the two edits, so only the span of both is compared.
    const TextRope &normal = this->normal();
    bool normalised = false;
    if (normal.size() != markdown.size()) {
        normalised = false;
    } else if (m_normalised) {
        int from = position, to = position + added;
        if (!normalEdit.isEmpty()) {
            from = std::min(from, normalEdit.position);
            to = std::max(to, normalEdit.position + int(normalEdit.inserted.size()));
        }
        normalised = normal.equals(from, markdown.mid(from, to - from));
    } else {
        normalised = normal == markdown;
    }
    if (normalised)
        setNormalised();
    else if (m_normalised)
        setText(markdown);
    else
        editText(position, removed, markdown.mid(position, added));
    return normalised;
}
