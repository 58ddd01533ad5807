#include "EditorSelection.h"

#include "Foundation/NotificationCenter.h"

namespace EditorSelection {

QVariantMap userInfo(const QString &text, std::function<QString()> sourceText)
{
    QVariantMap info;
    info.insert(Notifications::Key::Text, text);
    info.insert(SourceTextProviderKey, QVariant::fromValue(SourceTextProvider{std::move(sourceText)}));
    return info;
}

QString text(const QVariantMap &info)
{
    const QVariant value = info.value(Notifications::Key::Text);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

QString sourceText(const QVariantMap &info)
{
    const QVariant source = info.value(Notifications::Key::SourceText);
    if (source.typeId() == QMetaType::QString)
        return source.toString();
    const QVariant provider = info.value(SourceTextProviderKey);
    if (provider.canConvert<SourceTextProvider>()) {
        const SourceTextProvider p = provider.value<SourceTextProvider>();
        if (p.resolve)
            return p.resolve();
    }
    return text(info);
}

} // namespace EditorSelection
