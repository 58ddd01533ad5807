#pragma once

// The fixture the editor-area suites share: a private home, a fresh folder per test, and a real
// EditorAreaView over its own workspace state, shown and active. Each step says whether it worked,
// for the test's QVERIFY.

#include "Documents/DocumentStore.h"
#include "Editing/EditorAreaView.h"
#include "Workspace/WorkspaceState.h"
#include "support/TestHome.h"

#include <QTemporaryDir>
#include <QTest>

#include <optional>

class EditorAreaTest : public QObject {
protected:
    // From initTestCase().
    bool setUpOnce()
    {
        if (!m_home.isValid())
            return false;
        isolateHome(m_home.path());
        DocumentStore::shared().setAutosaveDelayForTesting(20);
        return true;
    }
    // From init(), once the settings the test starts from are in place.
    bool showArea()
    {
        if (!m_dir.emplace().isValid())
            return false;
        m_state.emplace();
        m_area.emplace(&*m_state);
        m_area->resize(1000, 700);
        m_area->show();
        m_area->activateWindow();
        return QTest::qWaitForWindowActive(&*m_area);
    }
    // From cleanup(): every edit lands while its folder still exists, so no later test sees a
    // deleted file.
    bool closeArea()
    {
        m_area.reset();
        m_state.reset();
        auto flushed = DocumentStore::shared().flushAll();
        const bool written = QTest::qWaitFor([&] { return flushed.isFinished(); }, 10000);
        QTest::qWait(0);
        return written;
    }

    QTemporaryDir m_home;
    std::optional<QTemporaryDir> m_dir;
    std::optional<WorkspaceState> m_state;
    std::optional<EditorAreaView> m_area;
};
