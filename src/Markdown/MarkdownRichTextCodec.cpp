/*
 * Defines the codec's fixed marker strings, chooses its font families once per process, derives
 * the attributes for typed text, and flips task check boxes inside styled text. Each derivation
 * runs the text through applyStyles, so presentation always follows the block and inline
 * attributes rather than being set by hand.
 */
#include "MarkdownRichTextCodec.h"

#include "MarkdownSyntax.h"

#include <QFontDatabase>
#include <QGuiApplication>

const QString MarkdownRichTextCodec::bulletMarker = QStringLiteral(u"\u2022\t");
const QString MarkdownRichTextCodec::openTaskMarker = QStringLiteral(u"\u2610\t");
const QString MarkdownRichTextCodec::doneTaskMarker = QStringLiteral(u"\u2611\t");
const QString MarkdownRichTextCodec::ruleText = QString(16, QChar(0x2500));
const QString MarkdownRichTextCodec::imagePlaceholderPrefix = QStringLiteral(u"\U0001F5BC ");

// For example, 12 gives "12." followed by a tab, matching the tab that ends the other markers.
QString MarkdownRichTextCodec::numberMarker(qint64 number)
{
    return QString::number(number) + QStringLiteral(".\t");
}

MarkdownRichTextCodec::MarkdownRichTextCodec(qreal fontSize, const CodecPalette &palette)
    : m_fontSize(fontSize)
    , m_palette(palette)
    , m_families(resolveFamilies())
{
}

MarkdownRichTextCodec::Families MarkdownRichTextCodec::resolveFamilies()
{
    // The font database needs a GUI application; command-line users of the codec get names
    // that fontconfig resolves by itself.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return {QStringLiteral("Georgia"), QStringLiteral("Sans Serif"), QStringLiteral("Monospace")};
    // Computed on the first call in a GUI application and reused afterwards, so fonts installed
    // later are not seen.
    static const Families families = [] {
        Families f;
        f.system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
        f.monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
        const QStringList installed = QFontDatabase::families();
        // Georgia, or a free serif drawn after it, before the plain system font.
        f.body = f.system;
        // The first installed candidate in this order wins, compared without case; with none
        // installed the body keeps the system family.
        for (const QString &candidate : {QStringLiteral("Georgia"), QStringLiteral("Gelasio"),
                                         QStringLiteral("DejaVu Serif")}) {
            if (installed.contains(candidate, Qt::CaseInsensitive)) {
                f.body = candidate;
                break;
            }
        }
        return f;
    }();
    return families;
}

// The one-character sample gets exactly the presentation that styled text would get; marker, image
// and link are then cleared so typed text does not carry them on.
TextAttributes MarkdownRichTextCodec::typingAttributes(const TextAttributes &attributes) const
{
    StyledText sample(QStringLiteral("x"), attributes);
    applyStyles(sample);
    TextAttributes result = sample.attributesAt(0);
    result.setGeneratedMarker(false);
    result.setImageSource(std::nullopt);
    result.setImageAlt(std::nullopt);
    result.setLink(std::nullopt);
    return result;
}

// Returns false and leaves text unchanged unless index falls on a generated marker whose block
// style starts with "task:".
bool MarkdownRichTextCodec::toggleTask(int index, StyledText &text) const
{
    if (index < 0 || index >= text.length())
        return false;
    int runStart = 0;
    const TextAttributes &at = text.attributesAt(index, &runStart);
    if (!at.generatedMarker())
        return false;
    const std::optional<QString> style = at.blockStyle();
    if (!style || !style->startsWith(QLatin1String("task:")))
        return false;
    // The marker run: the stretch around index that carries the generated marker.
    int markerStart = runStart;
    // Walks back run by run while the preceding character is still a generated marker, so the
    // paragraph lookup starts at the marker's first character even when index lies in a later run.
    while (markerStart > 0) {
        int previousStart = 0;
        if (!text.attributesAt(markerStart - 1, &previousStart).generatedMarker())
            break;
        markerStart = previousStart;
    }
    const auto paragraph = MarkdownSyntax::paragraphAt(text.text(), markerStart);
    // Any style other than "task:1", such as "task:0", counts as open and becomes done.
    const bool nowDone = *style != QLatin1String("task:1");
    const QString newStyle = nowDone ? QStringLiteral("task:1") : QStringLiteral("task:0");
    text.modifyAttributes(paragraph.start, paragraph.end - paragraph.start,
                          [&](TextAttributes &a) { a.setBlockStyle(newStyle); });
    TextAttributes box;
    box.setGeneratedMarker(true);
    box.setBlockStyle(newStyle);
    // Only the marker's first character, the box, is replaced; the rest of the marker run stays.
    text.replace(markerStart, 1, QString(QChar(nowDone ? 0x2611 : 0x2610)), box);
    applyStyles(text);
    return true;
}
