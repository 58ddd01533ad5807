#include "Foundation/Settings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <sys/stat.h>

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

QString Settings::filePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Inkwright/Inkwright.conf");
}

namespace {

// Renames path out of the way, next to earlier copies, and says why.
void moveAside(const QString &path, const QString &why)
{
    QString target = path + QStringLiteral(".corrupt");
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = path + QStringLiteral(".%1.corrupt").arg(n);
    if (QFile::rename(path, target))
        qWarning().noquote() << QStringLiteral("Settings file %1 and was moved to %2").arg(why, target);
    else
        qWarning().noquote() << QStringLiteral("Settings file %1 %2 and could not be moved aside").arg(path, why);
}

// Why the file at path cannot be the settings file without even opening it, or an empty text.
// QSettings reads the whole file on the main thread, on every change too: a FIFO or a device
// would block it for good, a huge file for seconds.
QString unusableBecause(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return QString();
        return QStringLiteral("could not be looked at (%1)").arg(qt_error_string(errno));
    }
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("is not a regular file");
    if (info.st_size > Settings::MaximumFileSize)
        return QStringLiteral("is larger than %1 MB").arg(Settings::MaximumFileSize >> 20);
    return QString();
}

} // namespace

void Settings::reload()
{
    const QString path = filePath();
    auto open = [path] { return std::make_unique<QSettings>(path, QSettings::NativeFormat); };
    m_settings.reset();
    const QString unusable = unusableBecause(path);
    if (!unusable.isEmpty())
        moveAside(path, unusable);
    m_settings = open();
    // Sections are parsed when first read: read them all, so that status() covers every line.
    (void)m_settings->allKeys();
    if (m_settings->status() != QSettings::FormatError)
        return;
    // A file that does not read as settings would be rewritten with its junk on the first change
    // and its content lost: it is moved aside, and the user defaults start over.
    m_settings.reset();
    moveAside(path, QStringLiteral("could not be read"));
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
