// The chat's send flow against the real companion server: what the prompt takes along (the
// document's pending edits, the project's files) and when it comes back unsent.
#include "Services/ChatSessionController.h"
#include "Documents/DocumentStore.h"
#include "tst_serviceharness.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

class TestChatSessionController : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_home;
    std::unique_ptr<LocalAIService> m_service;
    std::unique_ptr<ChatSessionController> m_session;
    // What the window shows as active; the controller reads it through the Workspace hooks.
    std::optional<QUrl> m_activeFile;
    std::optional<ProjectReference> m_activeProject;

    // Makes url the active document of the window and of the service.
    void activate(const QUrl &url)
    {
        m_activeFile = url;
        m_service->setActiveFile(url);
        QVERIFY(waitFor([&] { return !m_service->isLoadingSession(); }));
    }

    QByteArray storedChat(const QUrl &url)
    {
        m_service->sessionWritesDone().waitForFinished();
        return readAllOf(*SessionStore::sessionDirectory(url) + "/chat_history.json");
    }

private slots:
    void initTestCase()
    {
        isolateHome(m_home.path());
    }

    void init()
    {
        m_activeFile.reset();
        m_activeProject.reset();
        m_service = makeService();
        m_session = std::make_unique<ChatSessionController>(
            *m_service, ChatSessionController::Workspace{[this] { return m_activeFile; }, [this] { return m_activeProject; }});
    }

    void cleanup()
    {
        DocumentStore::shared().setAutosaveDelayForTesting(300);
        m_session.reset();
        m_service->stopServer();
        m_service.reset();
    }

    // The prompt goes with the text the user sees: pending edits are written first and the
    // document is read back from disk.
    void sendsTheDocumentWithItsPendingEdits()
    {
        const QUrl url = writeDocument(m_home.path(), "plan.md", "# Plan\n\nAll is well.\n");
        QVERIFY(startAndWait(*m_service));
        activate(url);
        DocumentStore::shared().setAutosaveDelayForTesting(600000);
        const QString edited = QStringLiteral("# Plan\n\nThis is teh plan for the harbor.\n");
        DocumentStore::shared().scheduleSave(edited, url);

        QSignalSpy finished(m_session.get(), &ChatSessionController::sendFinished);
        QSignalSpy returned(m_session.get(), &ChatSessionController::promptReturned);
        QVERIFY(m_session->send(QStringLiteral("  Check the spelling \n")));
        // The status says what is gathered; nothing is sent from inside the call.
        QVERIFY(m_session->isPreparing());
        QCOMPARE(m_service->contextStatus(), QStringLiteral("Preparing context\u2026"));
        QVERIFY(m_service->chatMessages().isEmpty());
        // One prompt at a time.
        QVERIFY(!m_session->canSend(QStringLiteral("Another")));
        QVERIFY(!m_session->send(QStringLiteral("Another")));

        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(returned.count(), 0);
        QCOMPARE(readAllOf(url.toLocalFile()), edited.toUtf8());
        // The panel stays busy until the answer has ended.
        QVERIFY(m_session->isPreparing());
        QVERIFY(waitUntilIdle(*m_service));
        QVERIFY(waitFor([&] { return !m_session->isPreparing(); }));

        const QList<ChatMessage> messages = m_service->chatMessages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages.at(0).content, QStringLiteral("Check the spelling"));
        // The answer proposes to mend the typo that only the pending text had.
        QVERIFY2(!messages.at(1).editSuggestions().isEmpty(), qPrintable(messages.at(1).content));
        QVERIFY(m_service->contextStatus().startsWith(QStringLiteral("Using document + 0 sources")));
        const QJsonArray stored = QJsonDocument::fromJson(storedChat(url)).array();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(0).toObject().value("content").toString(), QStringLiteral("Check the spelling"));
    }

    // With a project, its best-matching files go along with the prompt.
    void sendsTheRankedProjectFiles()
    {
        const QString root = m_home.path() + "/harbor";
        QVERIFY(QDir().mkpath(root));
        const QUrl url = writeDocument(root, "notes.md", "# Notes\n\nShips.\n");
        writeDocument(root, "lighthouse.md", "The lighthouse keeper logs every lighthouse lamp.\n");
        m_activeProject = ProjectReference{QUrl::fromLocalFile(root)};
        QVERIFY(startAndWait(*m_service));
        activate(url);

        QVERIFY(m_session->send(QStringLiteral("What does the lighthouse keeper log?")));
        QCOMPARE(m_service->contextStatus(), QStringLiteral("Finding relevant project context\u2026"));
        QVERIFY(waitFor([&] { return !m_session->isPreparing(); }));
        QCOMPARE(m_service->chatMessages().size(), 2);
        QVERIFY2(m_service->contextStatus().startsWith(QStringLiteral("Using document + 1 sources")),
                 qPrintable(m_service->contextStatus()));
    }

    // A prompt that cannot go comes back, with the status it replaced, and nothing is stored.
    void unsentPromptsComeBack_data()
    {
        QTest::addColumn<bool>("serverRunning");
        QTest::addColumn<bool>("switchDocument");
        QTest::newRow("document switched while preparing") << true << true;
        QTest::newRow("server not running") << false << false;
    }

    void unsentPromptsComeBack()
    {
        QFETCH(bool, serverRunning);
        QFETCH(bool, switchDocument);
        // Files of their own per row: a session stored by one row must not show in another.
        const QString tag = serverRunning ? QStringLiteral("switch") : QStringLiteral("offline");
        const QUrl url = writeDocument(m_home.path(), tag + "-first.md", "# First\n\nText.\n");
        const QUrl other = writeDocument(m_home.path(), tag + "-second.md", "# Second\n\nText.\n");
        if (serverRunning)
            QVERIFY(startAndWait(*m_service));
        activate(url);
        m_service->setContextStatus(QStringLiteral("Earlier status"));

        QSignalSpy finished(m_session.get(), &ChatSessionController::sendFinished);
        QSignalSpy returned(m_session.get(), &ChatSessionController::promptReturned);
        QVERIFY(m_session->send(QStringLiteral("Summarize")));
        if (switchDocument)
            m_activeFile = other; // the window moved on; the service follows later
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(returned.count(), 1);
        QCOMPARE(returned.at(0).at(0).toString(), QStringLiteral("Summarize"));
        QVERIFY(!m_session->isPreparing());
        QCOMPARE(m_service->contextStatus(), QStringLiteral("Earlier status"));
        QVERIFY(m_service->chatMessages().isEmpty());
        QVERIFY(!m_service->isGenerating());
        QVERIFY(!QFile::exists(*SessionStore::sessionDirectory(url) + "/chat_history.json")
                || QJsonDocument::fromJson(storedChat(url)).array().isEmpty());
        // The next prompt is taken.
        QVERIFY(m_session->canSend(QStringLiteral("Again")));
    }

    void blankPromptsAreNotTaken()
    {
        QVERIFY(!m_session->canSend(QString()));
        QVERIFY(!m_session->send(QStringLiteral(" \n\t ")));
        QVERIFY(!m_session->isPreparing());
        QVERIFY(m_service->contextStatus().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestChatSessionController)
#include "tst_chatsessioncontroller.moc"
