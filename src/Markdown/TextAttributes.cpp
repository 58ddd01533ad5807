/*
 * Implements TextAttributes, which stores each optional string as a plain string plus a presence
 * bit in m_flags, so an empty value that is present differs from an absent one. The accessors
 * rebuild std::optional from that pair. Codec attributes (the flags, block style, link
 * destination, image source and alt) are kept apart from presentation (the shared TextPresentation
 * and the platform link), and clearPresentation() and codecOnly() strip the presentation part.
 * Equality compares both parts, while hashing covers the codec part only. toVariantMap() and
 * fromVariantMap() convert the codec part to and from a map keyed by the static key strings.
 */
#include "TextAttributes.h"

#include <QHashFunctions>

const QString TextAttributes::blockStyleKey = QStringLiteral("InkwrightBlockStyle");
const QString TextAttributes::boldKey = QStringLiteral("InkwrightBold");
const QString TextAttributes::italicKey = QStringLiteral("InkwrightItalic");
const QString TextAttributes::inlineCodeKey = QStringLiteral("InkwrightInlineCode");
const QString TextAttributes::linkDestinationKey = QStringLiteral("InkwrightLinkDestination");
const QString TextAttributes::imageSourceKey = QStringLiteral("InkwrightImageSource");
const QString TextAttributes::imageAltKey = QStringLiteral("InkwrightImageAlt");
const QString TextAttributes::generatedMarkerKey = QStringLiteral("InkwrightGeneratedMarker");

// The presence bit alone decides the result, so a present empty string is returned as "" rather
// than nullopt.
std::optional<QString> TextAttributes::optional(bool present, const QString &value)
{
    if (!present)
        return std::nullopt;
    return value;
}

std::optional<QString> TextAttributes::blockStyle() const
{
    return optional(m_flags & HasBlockStyle, m_blockStyle);
}

QString TextAttributes::effectiveBlockStyle() const
{
    return (m_flags & HasBlockStyle) ? m_blockStyle : QStringLiteral("paragraph");
}

void TextAttributes::setBlockStyle(const QString &style)
{
    // The flag is set even for an empty style, and no path shown here clears it again.
    m_blockStyle = style;
    setFlag(HasBlockStyle, true);
}

std::optional<QString> TextAttributes::linkDestination() const
{
    return optional(m_flags & HasLinkDestination, m_linkDestination);
}

std::optional<QString> TextAttributes::imageSource() const
{
    return optional(m_flags & HasImageSource, m_imageSource);
}

std::optional<QString> TextAttributes::imageAlt() const
{
    return optional(m_flags & HasImageAlt, m_imageAlt);
}

void TextAttributes::setLinkDestination(const std::optional<QString> &destination)
{
    // An absent value is stored as an empty string, so a stale string never lingers and the plain
    // string comparisons in sameCodecAttributes stay valid.
    m_linkDestination = destination.value_or(QString());
    setFlag(HasLinkDestination, destination.has_value());
}

void TextAttributes::setImageSource(const std::optional<QString> &source)
{
    m_imageSource = source.value_or(QString());
    setFlag(HasImageSource, source.has_value());
}

void TextAttributes::setImageAlt(const std::optional<QString> &alt)
{
    m_imageAlt = alt.value_or(QString());
    setFlag(HasImageAlt, alt.has_value());
}

void TextAttributes::setPresentation(std::shared_ptr<const TextPresentation> presentation)
{
    m_presentation = std::move(presentation);
}

std::optional<QString> TextAttributes::link() const
{
    return optional(m_flags & HasLink, m_link);
}

void TextAttributes::setLink(const std::optional<QString> &link)
{
    m_link = link.value_or(QString());
    setFlag(HasLink, link.has_value());
}

void TextAttributes::clearPresentation()
{
    // The link counts as presentation (hasPresentation checks HasLink), so it is dropped here too.
    m_presentation.reset();
    setLink(std::nullopt);
}

TextAttributes TextAttributes::codecOnly() const
{
    TextAttributes copy = *this;
    copy.clearPresentation();
    return copy;
}

bool TextAttributes::sameCodecAttributes(const TextAttributes &other) const
{
    // HasLink is masked out and m_link is skipped, so two attributes that differ only in link or
    // presentation still compare equal here.
    return (m_flags & ~HasLink) == (other.m_flags & ~HasLink) && m_blockStyle == other.m_blockStyle
        && m_linkDestination == other.m_linkDestination && m_imageSource == other.m_imageSource
        && m_imageAlt == other.m_imageAlt;
}

bool operator==(const TextAttributes &a, const TextAttributes &b)
{
    // The full flags are compared too, because sameCodecAttributes ignored the HasLink bit.
    if (!a.sameCodecAttributes(b) || a.m_flags != b.m_flags || a.m_link != b.m_link)
        return false;
    // Runs that share one presentation pointer, or that both have none, are equal without a deep
    // compare.
    if (a.m_presentation == b.m_presentation)
        return true;
    // Exactly one side has a presentation here, so the two are unequal.
    if (!a.m_presentation || !b.m_presentation)
        return false;
    return *a.m_presentation == *b.m_presentation;
}

size_t qHash(const TextAttributes &a, size_t seed)
{
    // Presentation is left out: equal attributes always have equal codec keys.
    return qHashMulti(seed, a.m_flags, a.m_blockStyle, a.m_linkDestination, a.m_imageSource, a.m_imageAlt);
}

QVariantMap TextAttributes::toVariantMap() const
{
    QVariantMap map;
    // Only present attributes become keys, and flags are stored as true. So
    // fromVariantMap(toVariantMap()) gives the same value as codecOnly().
    if (auto style = blockStyle())
        map.insert(blockStyleKey, *style);
    if (bold())
        map.insert(boldKey, true);
    if (italic())
        map.insert(italicKey, true);
    if (inlineCode())
        map.insert(inlineCodeKey, true);
    if (auto destination = linkDestination())
        map.insert(linkDestinationKey, *destination);
    if (auto source = imageSource())
        map.insert(imageSourceKey, *source);
    if (auto alt = imageAlt())
        map.insert(imageAltKey, *alt);
    if (generatedMarker())
        map.insert(generatedMarkerKey, true);
    return map;
}

TextAttributes TextAttributes::fromVariantMap(const QVariantMap &map)
{
    TextAttributes attributes;
    auto text = [&](const QString &key) -> std::optional<QString> {
        auto it = map.find(key);
        // A missing key or a value that is not a QString, such as a number under
        // linkDestinationKey, counts as absent.
        if (it == map.end() || it->typeId() != QMetaType::QString)
            return std::nullopt;
        return it->toString();
    };
    if (auto style = text(blockStyleKey))
        attributes.setBlockStyle(*style);
    // Flags count when present, whatever their value.
    attributes.setBold(map.contains(boldKey));
    attributes.setItalic(map.contains(italicKey));
    attributes.setInlineCode(map.contains(inlineCodeKey));
    attributes.setGeneratedMarker(map.contains(generatedMarkerKey));
    // A nullopt from the lookup clears the presence bit through the setter.
    attributes.setLinkDestination(text(linkDestinationKey));
    attributes.setImageSource(text(imageSourceKey));
    attributes.setImageAlt(text(imageAltKey));
    return attributes;
}
