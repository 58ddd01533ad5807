#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

// The user defaults: one QSettings store with a change signal per key. Main thread only.
class Settings : public QObject {
    Q_OBJECT
public:
    static Settings &shared();

    QVariant value(const QString &key, const QVariant &defaultValue = {}) const;
    bool contains(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);

    // A stored list of strings, or nullopt when the key holds no list. QSettings stores an
    // empty list as an invalid value and may read a one-element list back as a plain string,
    // so lists are written with an explicit marker and read back tolerantly.
    std::optional<QStringList> stringList(const QString &key) const;
    void setStringList(const QString &key, const QStringList &list);

    QString string(const QString &key, const QString &defaultValue = {}) const;

    // Re-reads the backing store (tests point HOME/XDG folders elsewhere first). A file that is
    // not a settings file (it does not parse, is no regular file or is larger than
    // MaximumFileSize) is renamed with a ".corrupt" suffix and the defaults start over.
    void reload();

    // The settings file: "Inkwright/Inkwright.conf" in the user's configuration folder.
    static QString filePath();
    static constexpr qint64 MaximumFileSize = qint64(4) << 20;

signals:
    void changed(const QString &key);

private:
    Settings();
    std::unique_ptr<QSettings> m_settings;
};
