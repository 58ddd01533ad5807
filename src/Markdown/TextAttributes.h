#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

// Paragraph layout that the style pass derives from a block style. Values are in points
// (logical pixels).
struct ParagraphStyle {
    qreal lineSpacing = 0;
    qreal paragraphSpacing = 0;
    qreal paragraphSpacingBefore = 0;
    qreal firstLineHeadIndent = 0;
    qreal headIndent = 0;
    qreal defaultTabInterval = 0;
    QList<qreal> tabStops; // left-aligned
    // A row of a table, its cells separated by tabs: 1 for a table's first row, 2 for a later one.
    int tableRow = 0;
    friend bool operator==(const ParagraphStyle &, const ParagraphStyle &) = default;
};

// A font as the style pass chooses it; sizes are pixel sizes (points are logical pixels).
struct CodecFont {
    QString family;
    int pixelSize = 0;
    int weight = 400; // QFont::Weight scale
    bool italic = false;
    friend bool operator==(const CodecFont &, const CodecFont &) = default;
};

// The presentation attributes that the style pass owns, except the link, which lives in
// TextAttributes because it differs per link. Shared between runs; never mutated once made.
struct TextPresentation {
    CodecFont font;
    QColor foreground;
    QColor background; // invalid: no background
    bool underline = false;
    bool strikethrough = false;
    ParagraphStyle paragraph;
    friend bool operator==(const TextPresentation &, const TextPresentation &) = default;
};

// The attributes of one character of styled text: the codec's own keys (the source of truth)
// and the presentation that the style pass derives from them. Flags are true or absent.
class TextAttributes {
public:
    // The codec's attribute names (MarkdownRichTextCodec names them too), the keys of toVariantMap().
    static const QString blockStyleKey;      // "InkwrightBlockStyle"
    static const QString boldKey;            // "InkwrightBold"
    static const QString italicKey;          // "InkwrightItalic"
    static const QString inlineCodeKey;      // "InkwrightInlineCode"
    static const QString linkDestinationKey; // "InkwrightLinkDestination"
    static const QString imageSourceKey;     // "InkwrightImageSource"
    static const QString imageAltKey;        // "InkwrightImageAlt"
    static const QString generatedMarkerKey; // "InkwrightGeneratedMarker"

    std::optional<QString> blockStyle() const;
    // The block style as writers and the style pass read it: "paragraph" when absent.
    QString effectiveBlockStyle() const;
    void setBlockStyle(const QString &style);

    bool bold() const { return m_flags & Bold; }
    bool italic() const { return m_flags & Italic; }
    bool inlineCode() const { return m_flags & InlineCode; }
    bool generatedMarker() const { return m_flags & GeneratedMarker; }
    void setBold(bool on) { setFlag(Bold, on); }
    void setItalic(bool on) { setFlag(Italic, on); }
    void setInlineCode(bool on) { setFlag(InlineCode, on); }
    void setGeneratedMarker(bool on) { setFlag(GeneratedMarker, on); }

    std::optional<QString> linkDestination() const;
    std::optional<QString> imageSource() const;
    std::optional<QString> imageAlt() const;
    void setLinkDestination(const std::optional<QString> &destination);
    void setImageSource(const std::optional<QString> &source);
    void setImageAlt(const std::optional<QString> &alt);

    // Presentation (set only by the style pass and by readers of a styled document).
    const TextPresentation *presentation() const { return m_presentation.get(); }
    void setPresentation(std::shared_ptr<const TextPresentation> presentation);
    std::optional<QString> link() const; // the platform link attribute
    void setLink(const std::optional<QString> &link);
    bool hasPresentation() const { return m_presentation || (m_flags & HasLink); }
    void clearPresentation();

    // The same attributes without any presentation.
    TextAttributes codecOnly() const;
    bool sameCodecAttributes(const TextAttributes &other) const;

    // Dictionary view keyed by the codec's attribute names (codec keys only).
    QVariantMap toVariantMap() const;
    static TextAttributes fromVariantMap(const QVariantMap &map);

    friend bool operator==(const TextAttributes &a, const TextAttributes &b);
    friend size_t qHash(const TextAttributes &a, size_t seed);

private:
    enum Flag : quint16 {
        Bold = 1 << 0,
        Italic = 1 << 1,
        InlineCode = 1 << 2,
        GeneratedMarker = 1 << 3,
        HasBlockStyle = 1 << 4,
        HasLinkDestination = 1 << 5,
        HasImageSource = 1 << 6,
        HasImageAlt = 1 << 7,
        HasLink = 1 << 8,
    };
    void setFlag(Flag flag, bool on) { m_flags = on ? (m_flags | flag) : (m_flags & ~flag); }
    static std::optional<QString> optional(bool present, const QString &value);

    quint16 m_flags = 0;
    QString m_blockStyle;
    QString m_linkDestination;
    QString m_imageSource;
    QString m_imageAlt;
    QString m_link;
    std::shared_ptr<const TextPresentation> m_presentation;
};
