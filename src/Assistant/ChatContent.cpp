#include "ChatContent.h"

#include <QRegularExpression>

#include <algorithm>

namespace ChatContent {

QString visibleText(const QString &content)
{
    static const QRegularExpression block(QStringLiteral(
        "<<<<<<< SEARCH\\r?\\n([\\s\\S]*?)\\r?\\n=======\\r?\\n([\\s\\S]*?)\\r?\\n>>>>>>> REPLACE"));
    if (!content.contains(QLatin1String("<<<<<<< SEARCH")))
        return content.trimmed();
    QString text = content;
    text.remove(block);
    // A block that never closed (an answer stopped or cut off inside it) is no proposal: shown
    // as it came, in a fence, not read as a setext heading and nested quotes.
    const qsizetype open = text.indexOf(QLatin1String("<<<<<<< SEARCH"));
    if (open >= 0) {
        const QString rest = text.mid(open).trimmed();
        qsizetype longest = 0;
        for (qsizetype i = 0, run = 0; i < rest.size(); ++i) {
            run = rest[i] == u'~' ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        const QString fence(std::max<qsizetype>(3, longest + 1), u'~');
        text = text.left(open).trimmed();
        if (!text.isEmpty())
            text += QStringLiteral("\n\n");
        text += fence + QStringLiteral("text\n") + rest + u'\n' + fence;
    }
    return text.trimmed();
}

Display display(const QString &role, const QString &content, bool streaming)
{
    if (role == QLatin1String("user"))
        return Display::plainText;
    if (content.isEmpty())
        return streaming ? Display::writing : Display::noAnswer;
    if (visibleText(content).isEmpty())
        return Display::nothing;
    return Display::markdown;
}

} // namespace ChatContent
