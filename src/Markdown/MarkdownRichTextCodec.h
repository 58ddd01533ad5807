#pragma once

#include "CodecPalette.h"
#include "StyledText.h"
#include "TextAttributes.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

// What the style pass keeps of a long source line so that, after an edit, it works out the
// look of the part around the edit only (see MarkdownRichTextCodec::styleSourceLine).
struct SourceLineScan;

// The look of a source line that stands alone: [from, newTo) of the line takes runs, replacing
// the look of [from, oldTo) of the line as last styled; the rest keeps its look, moved by the
// change of length. whole: the runs cover the whole line (nothing earlier was of use).
struct SourceLineLook {
    bool whole = false;
    int from = 0;
    int oldTo = 0;
    int newTo = 0;
    std::vector<std::pair<int, std::shared_ptr<const TextPresentation>>> runs; // run ends, ascending
    std::shared_ptr<const TextPresentation> lineFeed;
};

// Converts between Markdown and the styled text of the formatted editor. The codec's own
// attributes record what the Markdown said; presentation is derived from them by the style pass.
// Main thread only; it keeps no state but its font size and palette.
class MarkdownRichTextCodec {
public:
    // The names of the codec's attributes (the keys of TextAttributes::toVariantMap).
    static inline const QString &blockStyleKey = TextAttributes::blockStyleKey;
    static inline const QString &boldKey = TextAttributes::boldKey;
    static inline const QString &italicKey = TextAttributes::italicKey;
    static inline const QString &inlineCodeKey = TextAttributes::inlineCodeKey;
    static inline const QString &linkDestinationKey = TextAttributes::linkDestinationKey;
    static inline const QString &imageSourceKey = TextAttributes::imageSourceKey;
    static inline const QString &imageAltKey = TextAttributes::imageAltKey;
    static inline const QString &generatedMarkerKey = TextAttributes::generatedMarkerKey;

    static const QString bulletMarker;       // U+2022 TAB
    static const QString openTaskMarker;     // U+2610 TAB
    static const QString doneTaskMarker;     // U+2611 TAB
    static const QString ruleText;           // sixteen U+2500
    static const QString imagePlaceholderPrefix; // U+1F5BC and a space
    static constexpr char16_t hardLineBreak = u'\u2028';
    static QString numberMarker(qint64 number);

    explicit MarkdownRichTextCodec(qreal fontSize, const CodecPalette &palette = CodecPalette::current());
    qreal fontSize() const { return m_fontSize; }
    const CodecPalette &palette() const { return m_palette; }

    // Markdown to styled text, styled. Never fails.
    StyledText parseMarkdown(const QString &markdown) const;
    // The same without the style pass (the codec's attributes only).
    StyledText parseMarkdownUnstyled(const QString &markdown) const;

    // Re-derives the presentation of the whole text from the codec's attributes; idempotent.
    void applyStyles(StyledText &text) const;
    // Presents the runs of source paragraphs in text as styled Markdown source (headings, emphasis,
    // code, links; markers dimmed); changes presentation only. Part of applyStyles.
    void styleSource(StyledText &text) const;
    // The look styleSource gives a source line that stands alone, worked out around what changed
    // since scan was made where it can be; scan is brought up to date (or made). False for a
    // line this does not cover (styleSource does).
    bool styleSourceLine(QStringView line, std::shared_ptr<SourceLineScan> &scan, SourceLineLook &look) const;
    CodecFont baseFont(const QString &blockStyle) const;
    ParagraphStyle paragraphStyle(const QString &blockStyle) const;
    // The presentation that the style pass gives one character with these codec attributes.
    TextAttributes styledAttributes(const TextAttributes &attributes) const;

    // Styled text to Markdown. Never fails.
    QString serializeMarkdown(const StyledText &text) const;
    // Inline Markdown of [start, start + length), without block prefixes.
    QString inlineMarkdown(const StyledText &text, int start, int length) const;
    void serializeInlineRun(const TextAttributes &attributes, int runStart, int runEnd, int containerStart,
                            int containerEnd, const StyledText &text, QString &output) const;
    static void plainTextRun(const TextAttributes &attributes, int runStart, int runEnd, const StyledText &text,
                             QString &output);
    static QString tableRowMarkdown(const QStringList &cells);
    // A table's header or row, text[start, end) (one paragraph), alone, as its table writes it:
    // the row's line ("| a | b |"), and after a header a line feed and the delimiter row. A
    // row's line does not depend on the other rows.
    QString tableRowLines(const StyledText &text, int start, int end) const;
    // One cell of such a row, text[start, end) between its tabs: what its row's line holds
    // between the " | " around it. Each `|` in it is escaped, so only the bars between cells
    // follow a space.
    QString tableCellMarkdown(const StyledText &text, int start, int end) const;
    // Whether a paragraph [start, end) of text in this block style is written as a paragraph
    // and holds only white space and list markers, which Markdown cannot show: it is written as
    // nothing.
    static bool writesNothing(const StyledText &text, const QString &style, int start, int end);

    // Attributes for newly typed text next to a character with these attributes.
    TextAttributes typingAttributes(const TextAttributes &attributes) const;
    // Ticks or unticks the checklist item whose box holds index; false (text unchanged) otherwise.
    bool toggleTask(int index, StyledText &text) const;

private:
    struct Families {
        QString body;
        QString system;
        QString monospaced;
    };
    static Families resolveFamilies();

    qreal m_fontSize;
    CodecPalette m_palette;
    Families m_families;
};
