/*
 * Builds and reads the user info of a selection notification, where the text and source text are
 * either plain Strings or SourceTextProvider callbacks. userInfo and lazyUserInfo write the map;
 * hasText, text and sourceText read it, each trying a String under the plain key first, then a
 * provider.
 */
#include "EditorSelection.h"

#include "Foundation/NotificationCenter.h"

#include <memory>
#include <optional>

namespace EditorSelection {

namespace {

// Asks resolve once, whoever asks first; the info is copied to every listener.
std::function<QString()> once(std::function<QString()> resolve)
{
    // The cache is shared by every copy of the returned function, so the copies held by different
    // listeners' maps still resolve only once.
    auto cache = std::make_shared<std::optional<QString>>();
    return [cache, resolve = std::move(resolve)] {
        // Once filled, the cached answer is returned even when it is empty; a null resolve caches
        // an empty String.
        if (!*cache)
            *cache = resolve ? resolve() : QString();
        return **cache;
    };
}

QString resolved(const QVariantMap &info, const QString &key)
{
    const QVariant provider = info.value(key);
    // A missing key or a value of another type gives an empty String.
    if (!provider.canConvert<SourceTextProvider>())
        return QString();
    const SourceTextProvider p = provider.value<SourceTextProvider>();
    return p.resolve ? p.resolve() : QString();
}

} // namespace

QVariantMap userInfo(const QString &text, std::function<QString()> sourceText)
{
    QVariantMap info;
    info.insert(Notifications::Key::Text, text);
    info.insert(SourceTextProviderKey, QVariant::fromValue(SourceTextProvider{std::move(sourceText)}));
    return info;
}

QVariantMap lazyUserInfo(std::function<QString()> text, std::function<QString()> sourceText)
{
    QVariantMap info;
    info.insert(TextProviderKey, QVariant::fromValue(SourceTextProvider{once(std::move(text))}));
    info.insert(SourceTextProviderKey, QVariant::fromValue(SourceTextProvider{once(std::move(sourceText))}));
    return info;
}

bool hasText(const QVariantMap &info)
{
    const QVariant value = info.value(Notifications::Key::Text);
    // A String under "text" decides alone, even when it is empty; only without one does a provider
    // count, and it is not called.
    if (value.typeId() == QMetaType::QString)
        return !value.toString().isEmpty();
    return info.value(TextProviderKey).canConvert<SourceTextProvider>();
}

QString text(const QVariantMap &info)
{
    const QVariant value = info.value(Notifications::Key::Text);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return resolved(info, TextProviderKey);
}

QString sourceText(const QVariantMap &info)
{
    const QVariant source = info.value(Notifications::Key::SourceText);
    if (source.typeId() == QMetaType::QString)
        return source.toString();
    if (info.value(SourceTextProviderKey).canConvert<SourceTextProvider>())
        return resolved(info, SourceTextProviderKey);
    return text(info);
}

} // namespace EditorSelection
