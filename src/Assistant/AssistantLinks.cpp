/*
 * Decides what a clicked link in the assistant does. handleOpenURL parses the href by hand. Any
 * link with the app's own scheme and the add-context host counts as handled, and a valid one with
 * a concept parameter posts AddContextConceptTriggered with the decoded value. Every other link is
 * left to the system. activate then opens only http, https and mailto links, through a replaceable
 * opener with QDesktopServices as the default.
 */
#include "AssistantLinks.h"

#include "Foundation/NotificationCenter.h"

#include <QDesktopServices>

namespace AssistantLinks {

namespace {
std::function<void(const QUrl &)> &opener()
{
    // A function-local static holds the opener. It stays empty until setExternalOpener sets it,
    // and an empty function sends links back to QDesktopServices.
    static std::function<void(const QUrl &)> function;
    return function;
}
} // namespace

Result handleOpenURL(const QString &href)
{
    const qsizetype colon = href.indexOf(u':');
    // A missing or empty scheme goes to the system. The scheme is compared case-sensitively, on
    // the href as written.
    if (colon <= 0 || QStringView(href).first(colon) != QLatin1String("inkwright"))
        return Result::systemAction;
    QStringView rest = QStringView(href).mid(colon + 1);
    if (!rest.startsWith(QLatin1String("//")))
        return Result::systemAction;
    rest = rest.mid(2);
    qsizetype authorityEnd = 0;
    // The authority ends at the first '/', '?' or '#'.
    while (authorityEnd < rest.size() && rest[authorityEnd] != u'/' && rest[authorityEnd] != u'?' && rest[authorityEnd] != u'#')
        ++authorityEnd;
    QStringView host = rest.first(authorityEnd);
    // User info before '@' and a port after ':' are stripped. For example, "user@add-context:80"
    // leaves "add-context".
    if (const qsizetype at = host.lastIndexOf(u'@'); at >= 0)
        host = host.mid(at + 1);
    if (const qsizetype port = host.indexOf(u':'); port >= 0)
        host = host.first(port);
    if (host != QLatin1String("add-context"))
        return Result::systemAction;

    // Handled from here on, whatever the query holds.
    if (!QUrl(href, QUrl::StrictMode).isValid())
        return Result::handled;
    QStringView query = rest.mid(authorityEnd);
    const qsizetype questionMark = query.indexOf(u'?');
    // A '#' before the first '?' means there is no query, since everything after the '#' is the
    // fragment.
    if (questionMark < 0 || (query.indexOf(u'#') >= 0 && query.indexOf(u'#') < questionMark))
        return Result::handled;
    query = query.mid(questionMark + 1);
    if (const qsizetype hash = query.indexOf(u'#'); hash >= 0)
        query = query.first(hash);
    // The first parameter whose percent-decoded name is "concept" decides. Without '=' it is
    // handled and nothing is posted. For example, "?concept=Foo%20Bar" posts "Foo Bar".
    for (QStringView item : query.split(u'&')) {
        const qsizetype equals = item.indexOf(u'=');
        const QStringView name = equals < 0 ? item : item.first(equals);
        if (QUrl::fromPercentEncoding(name.toUtf8()) != QLatin1String("concept"))
            continue;
        if (equals < 0)
            return Result::handled;
        // Percent-decoding only: a '+' stays a '+'.
        const QString value = QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
        NotificationCenter::instance().post(Notifications::AddContextConceptTriggered,
                                            {{Notifications::Key::Concept, value}});
        return Result::handled;
    }
    return Result::handled;
}

bool isExternallyOpenable(const QUrl &url)
{
    // A mailto link needs an address in its path, and http and https links need a host. The scheme
    // is lower-cased first, so "HTTP" also qualifies.
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

void activate(const QString &href)
{
    if (handleOpenURL(href) == Result::handled)
        return;
    const QUrl url(href);
    if (!url.isValid() || !isExternallyOpenable(url))
        return;
    // A test opener set through setExternalOpener takes precedence over QDesktopServices.
    if (opener())
        opener()(url);
    else
        QDesktopServices::openUrl(url);
}

void setExternalOpener(std::function<void(const QUrl &)> function)
{
    opener() = std::move(function);
}

} // namespace AssistantLinks
