#include "Foundation/Settings.h"

#include <QCoreApplication>

namespace {
const QString kListMarker = QStringLiteral("@list");
}

Settings::Settings()
{
    reload();
}

Settings &Settings::shared()
{
    static Settings *settings = new Settings;
    return *settings;
}

void Settings::reload()
{
    m_settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QStringLiteral("Inkwright"), QStringLiteral("Inkwright"));
}

QVariant Settings::value(const QString &key, const QVariant &defaultValue) const
{
    return m_settings->value(key, defaultValue);
}

bool Settings::contains(const QString &key) const
{
    return m_settings->contains(key);
}

void Settings::setValue(const QString &key, const QVariant &value)
{
    m_settings->setValue(key, value);
    m_settings->sync();
    emit changed(key);
}

void Settings::remove(const QString &key)
{
    m_settings->remove(key);
    m_settings->sync();
    emit changed(key);
}

std::optional<QStringList> Settings::stringList(const QString &key) const
{
    if (!m_settings->contains(key))
        return std::nullopt;
    const QVariant v = m_settings->value(key);
    if (v.typeId() == QMetaType::QString && v.toString() == kListMarker)
        return QStringList{};
    if (v.typeId() == QMetaType::QStringList) {
        QStringList list = v.toStringList();
        if (!list.isEmpty() && list.first() == kListMarker)
            list.removeFirst();
        return list;
    }
    if (v.typeId() == QMetaType::QVariantList) {
        QStringList list;
        for (const QVariant &item : v.toList()) {
            if (item.typeId() != QMetaType::QString)
                return std::nullopt;
            list << item.toString();
        }
        if (!list.isEmpty() && list.first() == kListMarker)
            list.removeFirst();
        return list;
    }
    return std::nullopt;
}

void Settings::setStringList(const QString &key, const QStringList &list)
{
    // The marker keeps empty and one-element lists lists when they are read back.
    QStringList stored{kListMarker};
    stored << list;
    setValue(key, stored);
}

QString Settings::string(const QString &key, const QString &defaultValue) const
{
    const QVariant v = m_settings->value(key);
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    return defaultValue;
}
