#include "Foundation/Settings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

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
    auto open = [] {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Inkwright"),
                                           QStringLiteral("Inkwright"));
    };
    m_settings.reset();
    m_settings = open();
    // Sections are parsed when first read: read them all, so that status() covers every line.
    (void)m_settings->allKeys();
    if (m_settings->status() != QSettings::FormatError)
        return;
    // A file that does not read as settings would be rewritten with its junk on the first change
    // and its content lost: it is moved aside, and the user defaults start over.
    const QString path = m_settings->fileName();
    m_settings.reset();
    QString target = path + QStringLiteral(".corrupt");
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".%1.corrupt").arg(n);
    if (QFile::rename(path, target))
        qWarning().noquote() << QStringLiteral("Settings file could not be read and was moved to %1").arg(target);
    else
        qWarning().noquote() << QStringLiteral("Settings file %1 could not be read or moved aside").arg(path);
    m_settings = open();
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
