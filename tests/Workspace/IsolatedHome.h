#pragma once

// Shared by the App and Workspace tests: a private HOME, XDG folders and user defaults.

#include "Services/Settings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <unistd.h>

class IsolatedHome {
public:
    // Call first thing in initTestCase, before anything reads the user defaults.
    void setUp()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (m_home.path() + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (m_home.path() + "/data").toUtf8());
        qputenv("XDG_CACHE_HOME", (m_home.path() + "/cache").toUtf8());
        Settings::shared().reload();
    }

    QString path() const { return m_home.path(); }

    static void clearWorkspaceKeys()
    {
        for (const char *key : {"lastProjectFolderURLs", "lastOpenFileURLs", "lastActiveFileURL", "lastRootFolderURL",
                                "appTheme"})
            Settings::shared().remove(QString::fromLatin1(key));
    }

private:
    QTemporaryDir m_home;
};

// Makes files and folders under a root for a test.
inline void writeFile(const QString &path, const QByteArray &bytes = "text\n")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

// Captures what this process writes to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_file.open();
        m_saved = ::dup(fileno(stdout));
        ::dup2(m_file.handle(), fileno(stdout));
    }
    ~StdoutCapture() { restore(); }
    QString text()
    {
        restore();
        QFile file(m_file.fileName());
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, fileno(stdout));
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};
