#pragma once

#include "RunIndex.h"

#include "Foundation/TextRope.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

// One change of the Markdown: [position, position + removed) becomes inserted.
struct MarkdownEdit {
    int position = 0;
    int removed = 0;
    // In pieces: a long one (the first edit after a load writes the codec's form throughout)
    // shares its buffers with the normal form.
    TextRope inserted;
    bool isEmpty() const { return removed == 0 && inserted.isEmpty(); }
};

// The change from before to after, their common prefix and suffix trimmed; base is where before
// starts.
MarkdownEdit markdownDifference(QStringView before, QStringView after, int base);

// A document's Markdown as the formatted editor holds it: the text as loaded or changed from
// outside, and its normal form, what the document writes (the codec's form of every part it
// represents). While they are equal ("normalised") only the normal form is kept.
class NormalFormStore {
public:
    // A place where the normal form differs from the text.
    struct Patch {
        int position = 0; // in the text
        int length = 0;
        QString text;
    };
    using Patches = std::vector<Patch>;

    // A whole document's normal form as the places where it differs from the loaded text, when
    // they are few; none when it is not worth it. segments and chunks map text and normal by
    // blocks.
    static std::optional<Patches> patches(QStringView text, QStringView normal,
                                          const std::vector<MarkdownRun> &segments,
                                          const std::vector<MarkdownRun> &chunks);

    // The Markdown of the whole document as it stands.
    const QString &markdown() const { return m_normalised ? m_normal.toString() : m_text.toString(); }
    // The same without making it one string.
    TextRope current() const { return m_normalised ? m_normal : m_text; }
    bool isNormalised() const { return m_normalised; }
    // The text as loaded or changed from outside; empty while normalised.
    const TextRope &text() const { return m_text; }
    // The normal form, made whole first if it is held as patches.
    TextRope &normal();
    // The patches a load left (none once the normal form is whole), and which load left them.
    const Patches &patches() const { return m_patches; }
    quint64 loadCount() const { return m_loads; }
    // The normal form made whole from a text and its patches, as normal() makes it; on any thread.
    static TextRope wholeNormal(const TextRope &text, const Patches &patches);
    // normal, made by wholeNormal from what load number load left, replaces the patches if they
    // are still those: the first edit then finds the normal form whole.
    void adoptWholeNormal(TextRope normal, quint64 load);
    qsizetype normalSize() const;

    // markdown is the normal form (a load starts, or an end is parsed again).
    void reset(const TextRope &markdown);
    // What a load worked out: text, and its normal form whole or as patches of text.
    void assign(const QString &text, const QString &normal, Patches patches, bool normalised);
    // The normal form is the Markdown now: the text goes.
    void setNormalised();
    // Whether text and normal form are as assign() left them, but for the normal form's own
    // edits since (those that normalise() is told of).
    bool isAsLoaded() const { return m_asLoaded; }
    // The first edit after a load: the normal form, changed by normalEdit since assign(),
    // becomes the Markdown. Returns the change from the text to it; with patches that costs
    // their span, never a comparison of the whole texts.
    MarkdownEdit normalise(const MarkdownEdit &normalEdit);
    // The Markdown is text, which the normal form is not.
    void setText(const TextRope &text);
    // The same for a change of the text held.
    void editText(int position, int removed, QStringView inserted);
    // The text became markdown from outside, [position, position + added) replacing removed
    // characters, while the normal form changed by normalEdit: true when they are the same now.
    bool followText(const TextRope &markdown, int position, int removed, int added, const MarkdownEdit &normalEdit);

private:
    // The Markdown as loaded or changed from outside. In pieces, as the model's text: an edit
    // from outside costs the edit, never a copy of a text shared with the model.
    TextRope m_text;
    // What the document writes: the chunks' Markdown. In pieces, so that an edit costs the same at
    // any length; pieces not edited share their buffers with the model's text.
    TextRope m_normal;
    // A file just opened is mostly in the codec's form already: until an edit needs it, m_normal
    // is held as the places where it differs from m_text (m_normal is empty while there are any).
    Patches m_patches;
    bool m_normalised = true; // m_normal is the Markdown; m_text is then empty
    bool m_asLoaded = false;  // see isAsLoaded()
    // While as loaded from patches: text and normal form agree on their first m_sameBefore and
    // last m_sameAfter characters.
    qsizetype m_sameBefore = -1;
    qsizetype m_sameAfter = -1;
    quint64 m_loads = 0;
};
