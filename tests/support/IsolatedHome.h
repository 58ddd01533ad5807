#pragma once

// Shared by the App and Workspace tests: a private HOME, XDG folders and user defaults.

#include "support/TestHome.h"

#include <QTemporaryDir>
#include <QTest>

class IsolatedHome {
public:
    // Call first thing in initTestCase, before anything reads the user defaults.
    void setUp()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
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
