// The style pass: presentation derived from the codec's attributes.
#include "MarkdownRichTextCodec.h"

#include "MarkdownSyntax.h"

#include <QHash>

#include <memory>

namespace {
// Font weights on the usual 100–900 scale: body and code text are regular, generated list and task
// markers semibold, and headings, table headers and bold runs bold.
constexpr int regularWeight = 400;
constexpr int semiboldWeight = 600;
constexpr int boldWeight = 700;

// Rounds a point size to a whole pixel size of at least 1, so a tiny or zero font size still
// yields a usable font: 13.4 gives 13, 0.3 gives 1.
int pixels(qreal points)
{
    return qMax(1, qRound(points));
}
} // namespace

CodecFont MarkdownRichTextCodec::baseFont(const QString &blockStyle) const
{
    if (blockStyle.startsWith(QLatin1String("heading:"))) {
        // An unreadable level after "heading:" counts as 1. Levels 1, 2 and 3 add 9, 5 and 2;
        // deeper levels add nothing. At font size 13, "heading:2" gives pixels(18) = 18.
        const auto level = MarkdownSyntax::parseInteger(QStringView(blockStyle).mid(8));
        const qint64 l = level.value_or(1);
        const qreal extra = l == 1 ? 9 : l == 2 ? 5 : l == 3 ? 2 : 0;
        return {m_families.system, pixels(m_fontSize + extra), boldWeight, false};
    }
    // "source": a line of Markdown that the formatted editor shows as it stands.
    if (blockStyle.startsWith(QLatin1String("code:")) || blockStyle == QLatin1String("source"))
        return {m_families.monospaced, pixels(qMax<qreal>(10, m_fontSize - 1)), regularWeight, false};
    // Table headers take the system family in bold; table rows fall through to the body font.
    if (blockStyle == QLatin1String("tableHeader"))
        return {m_families.system, pixels(m_fontSize), boldWeight, false};
    return {m_families.body, pixels(m_fontSize), regularWeight, false};
}

ParagraphStyle MarkdownRichTextCodec::paragraphStyle(const QString &blockStyle) const
{
    // Starts from the defaults (line spacing 8, or 5 for code; paragraph spacing 10), and each
    // branch overrides only what its block style needs. Any style not matched below keeps these
    // defaults.
    ParagraphStyle p;
    const bool code = blockStyle.startsWith(QLatin1String("code:"));
    p.lineSpacing = code ? 5 : 8;
    p.paragraphSpacing = 10;
    if (blockStyle.startsWith(QLatin1String("heading:"))) {
        p.paragraphSpacing = 8;
        p.paragraphSpacingBefore = 20;
    } else if (blockStyle == QLatin1String("quote")) {
        p.firstLineHeadIndent = 24;
        p.headIndent = 24;
    } else if (blockStyle.startsWith(QLatin1String("task:"))) {
        p.lineSpacing = 4;
        p.paragraphSpacing = 2;
        p.firstLineHeadIndent = 2;
        p.headIndent = 30;
        p.defaultTabInterval = 30;
        p.tabStops = {30};
    } else if (blockStyle == QLatin1String("bullet") || blockStyle.startsWith(QLatin1String("numbered:"))) {
        p.paragraphSpacing = 3;
        p.firstLineHeadIndent = 18;
        p.headIndent = 38;
        p.tabStops = {32};
    } else if (blockStyle == QLatin1String("source")) {
        p.lineSpacing = 5;
        p.paragraphSpacing = 0;
    } else if (code) {
        p.paragraphSpacing = 0;
        p.firstLineHeadIndent = 20;
        p.headIndent = 20;
    } else if (blockStyle == QLatin1String("tableHeader") || blockStyle == QLatin1String("tableRow")) {
        // Cells are laid out side by side by the document layout, sized to what they hold.
        p.lineSpacing = 4;
        p.paragraphSpacing = 9;
        // More above the first row: the grid reaches halfway into the gap above it.
        p.paragraphSpacingBefore = blockStyle == QLatin1String("tableHeader") ? 16 : 9;
        // Tells the layout which kind of table row this is: 1 for the header, 2 for a body row.
        p.tableRow = blockStyle == QLatin1String("tableHeader") ? 1 : 2;
    }
    return p;
}

// Builds a new presentation on every call; applyStyles calls it once per distinct key and shares
// the result.
TextAttributes MarkdownRichTextCodec::styledAttributes(const TextAttributes &attributes) const
{
    const QString style = attributes.effectiveBlockStyle();
    auto presentation = std::make_shared<TextPresentation>();
    presentation->paragraph = paragraphStyle(style);
    CodecFont font = baseFont(style);
    if (attributes.bold())
        font.weight = boldWeight;
    // Quote text is always italic, whatever its codec attributes say.
    if (attributes.italic() || style == QLatin1String("quote"))
        font.italic = true;
    // Inline code replaces the whole font, so bold or italic on a code run is dropped. In a
    // heading it keeps the heading size less one: "heading:1" at 13 gives 22 − 1 = 21.
    if (attributes.inlineCode()) {
        // Code in a heading takes the heading's size (one less, as code does in body text).
        const int size = style.startsWith(QLatin1String("heading:")) ? font.pixelSize - 1
                                                                     : pixels(qMax<qreal>(10, m_fontSize - 1));
        font = {m_families.monospaced, size, regularWeight, false};
    }
    // Colours are set in order of precedence, and later checks overwrite earlier ones. A link
    // inside code shows in the link colour over the code background, and a generated marker takes
    // the marker colour over everything else.
    presentation->foreground = m_palette.text;
    if (style == QLatin1String("quote") || style == QLatin1String("source"))
        presentation->foreground = m_palette.secondaryLabel;
    if (attributes.inlineCode()) {
        presentation->background = m_palette.quaternaryLabel;
        presentation->foreground = m_palette.orange;
    }
    std::optional<QString> link;
    if (auto destination = attributes.linkDestination()) {
        presentation->foreground = m_palette.link;
        presentation->underline = true;
        link = destination;
    }
    if (attributes.imageSource()) {
        presentation->foreground = m_palette.secondaryLabel;
        presentation->background = m_palette.controlBackground;
    }
    if (attributes.generatedMarker()) {
        presentation->foreground = m_palette.marker;
        font = {m_families.system, pixels(m_fontSize), semiboldWeight, false};
    }
    // A done task's text is struck through and dimmed; its box marker is left alone.
    if (style == QLatin1String("task:1") && !attributes.generatedMarker()) {
        presentation->strikethrough = true;
        presentation->foreground = m_palette.secondaryLabel;
    }
    presentation->font = font;
    // Only the codec attributes are kept, with a new presentation and link, so any presentation
    // styled earlier is dropped.
    TextAttributes result = attributes.codecOnly();
    result.setPresentation(std::move(presentation));
    result.setLink(link);
    return result;
}

void MarkdownRichTextCodec::applyStyles(StyledText &text) const
{
    // An empty text is still styled when it has trailing attributes, which is where an empty last
    // block keeps its style.
    if (text.isEmpty() && !text.trailingAttributes())
        return;
    // Attribute sets are shared by many runs; equal codec keys that matter to presentation get
    // one shared presentation, so the pass costs one lookup per set.
    QHash<QString, std::shared_ptr<const TextPresentation>> presentations;
    bool source = false;
    text.transformAllAttributes([&](const TextAttributes &attributes) {
        TextAttributes codec = attributes.codecOnly();
        source = source || codec.blockStyle() == QLatin1String("source");
        // Only whether a link or image exists enters the key, not its value, because presentation
        // does not depend on the value. For example, bold italic paragraph text gives "paragraph",
        // a 0x1f separator, then "110000".
        const QString key = codec.effectiveBlockStyle() + QLatin1Char('\x1f')
            + QLatin1Char(char('0' + codec.bold())) + QLatin1Char(char('0' + codec.italic()))
            + QLatin1Char(char('0' + codec.inlineCode())) + QLatin1Char(char('0' + codec.linkDestination().has_value()))
            + QLatin1Char(char('0' + codec.imageSource().has_value()))
            + QLatin1Char(char('0' + codec.generatedMarker()));
        auto it = presentations.constFind(key);
        if (it == presentations.constEnd()) {
            const TextAttributes styled = styledAttributes(codec);
            it = presentations.insert(key, std::make_shared<const TextPresentation>(*styled.presentation()));
        }
        codec.setPresentation(*it);
        // The link is set from each set's own destination, since the shared presentation holds
        // none.
        codec.setLink(codec.linkDestination());
        return codec;
    });
    // Runs after the transform, because it only adjusts presentation that the transform would
    // otherwise overwrite.
    if (source)
        styleSource(text);
}
