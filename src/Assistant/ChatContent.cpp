#include "ChatContent.h"

#include <QRegularExpression>

namespace ChatContent {

QString visibleText(const QString &content)
{
    static const QRegularExpression block(QStringLiteral(
        "<<<<<<< SEARCH\\r?\\n([\\s\\S]*?)\\r?\\n=======\\r?\\n([\\s\\S]*?)\\r?\\n>>>>>>> REPLACE"));
    if (!content.contains(QLatin1String("<<<<<<< SEARCH")))
        return content.trimmed();
    QString text = content;
    text.remove(block);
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
