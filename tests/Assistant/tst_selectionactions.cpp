// Rephrase, Summarize and Explain against the real companion server.
#include "WidgetKit/SelectionPopover.h"
#include "Documents/OpenDocument.h"
#include "Editing/EditorAreaView.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/SelectionActionsView.h"
#include "Editing/ViewMode.h"
#include "Workspace/WorkspaceState.h"
#include "Foundation/NotificationCenter.h"
#include "Services/tst_serviceharness.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

// Exercises the Rephrase, Summarize and Explain buttons of SelectionActionsView by clicking them
// with QTest, while selections are fed in by posting EditorTextSelectionChanged notifications.
// init builds a fresh service and a shown standalone view before every test, and cleanup tears
// them down, so no test sees another's popover or generation. Documents are written under the
// temporary home and loaded through loadedDocument. Most tests click a button, wait on resultShown
// and then inspect the SelectionPopover. One test instead builds a whole EditorAreaView to drive a
// real keyboard selection and a document switch.
class TestSelectionActions : public QObject {
    Q_OBJECT
private:
    // Lives for the whole test case; initTestCase hands its path to isolateHome, and every
    // document the tests write goes under it.
    QTemporaryDir m_home;
    // Made anew in init for each test; cleanup stops its server before it is destroyed.
    std::unique_ptr<LocalAIService> m_service;
    // Reset before the service in cleanup, since setService gave it a raw pointer to m_service and
    // it must not outlive that service.
    std::unique_ptr<SelectionActionsView> m_actions;

    // Writes bytes to a file called name in the temporary home, opens it, starts loading and
    // blocks until isLoaded reports true, so callers get a document whose text is ready.
    OpenDocument *loadedDocument(const QString &name, const QByteArray &bytes)
    {
        OpenDocument *document = OpenDocument::open(writeDocument(m_home.path(), name, bytes));
        document->load();
        waitFor([&] { return document->isLoaded(); });
        return document;
    }

    // Stands in for the editor; source carries the markdown as written when it differs from the
    // shown text, e.g. "This is **teh** plan." behind "This is teh plan.".
    static void select(const QString &text, const QString &source = QString())
    {
        NotificationCenter::instance().post(Notifications::EditorTextSelectionChanged,
                                            {{Notifications::Key::Text, text}, {Notifications::Key::SourceText, source}});
    }

private slots:
    void initTestCase()
    {
        isolateHome(m_home.path());
    }

    void init()
    {
        m_service = makeService();
        m_actions = std::make_unique<SelectionActionsView>();
        m_actions->setService(m_service.get());
        m_actions->resize(320, 30);
        m_actions->show();
        // QTest clicks need an exposed window, so the test fails here instead of on a later click
        // that would go nowhere.
        QVERIFY(QTest::qWaitForWindowExposed(m_actions.get()));
    }

    // Qt runs this after every test, failed ones included.
    void cleanup()
    {
        m_actions.reset();
        m_service->stopServer();
        m_service.reset();
    }

    // With no selection, all three buttons are disabled and show the hint tooltip. A one-word
    // selection enables them, and dropping the document model disables them again even though the
    // selection was never cleared.
    void buttonsFollowTheSelection()
    {
        OpenDocument *document = loadedDocument("buttons.md", "Some text.\n");
        m_actions->setDocumentModel(document);
        // The casts let a single initializer list hold all three buttons.
        for (QToolButton *button : {static_cast<QToolButton *>(m_actions->rephraseButton()), static_cast<QToolButton *>(m_actions->summarizeButton()),
                                    static_cast<QToolButton *>(m_actions->explainButton())}) {
            QVERIFY(!button->isEnabled());
            QCOMPARE(button->toolTip(), QStringLiteral("Select text in the editor to use this tool"));
        }
        select("Some");
        QVERIFY(m_actions->rephraseButton()->isEnabled());
        QCOMPARE(m_actions->rephraseButton()->toolTip(), QStringLiteral("Rephrase selected text"));
        m_actions->setDocumentModel(nullptr);
        QVERIFY(!m_actions->explainButton()->isEnabled());
    }

    // The target of an accept is fixed when the request starts, not when Accept is pressed.
    void rephraseAcceptsIntoTheDocumentItStartedOn()
    {
        QVERIFY(startAndWait(*m_service));
        OpenDocument *first = loadedDocument("first.md", "Intro.\n\nThis is **teh** plan.\n");
        OpenDocument *second = loadedDocument("second.md", "This is teh plan.\n");
        m_actions->setDocumentModel(first);
        select("This is teh plan.", "This is **teh** plan.");
        // Created before the click, so the first notification recorded is the one the click posts.
        QSignalSpy cleared(&NotificationCenter::instance(), &NotificationCenter::notified);
        QTest::mouseClick(m_actions->rephraseButton(), Qt::LeftButton);
        QVERIFY(m_actions->rephraseButton()->isLoading());
        QCOMPARE(m_actions->rephraseButton()->toolTip(), QStringLiteral("Generating response..."));
        QVERIFY(!m_actions->summarizeButton()->isEnabled()); // the selection was cleared
        // The click itself asks the editor to clear its selection, which is why Summarize went
        // disabled.
        QCOMPARE(cleared.first().first().toString(), Notifications::ClearEditorTextSelection);

        QSignalSpy shown(m_actions.get(), &SelectionActionsView::resultShown);
        QVERIFY(shown.wait(20000));
        SelectionPopover *popover = m_actions->popover();
        QVERIFY(popover->isVisible());
        QVERIFY(popover->windowFlags() & Qt::Popup);
        QCOMPARE(popover->resultText(), QStringLiteral("This is the plan."));
        QVERIFY(popover->acceptButton()->isVisible());

        // The user moves to another document before accepting.
        m_actions->setDocumentModel(second);
        QSignalSpy accepted(m_actions.get(), &SelectionActionsView::acceptFinished);
        QList<QUrl> reloaded;
        // Records which files are reported as changed on disk during the accept.
        auto connection = connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
                                  [&](const QString &name, const QVariantMap &info) {
                                      if (name == Notifications::FileDidUpdateExternally)
                                          reloaded << info.value(Notifications::Key::Url).toUrl();
                                  });
        QTest::mouseClick(popover->acceptButton(), Qt::LeftButton);
        QVERIFY(accepted.wait(10000));
        // Disconnected before comparing, so later notifications cannot append to reloaded.
        disconnect(connection);
        QCOMPARE(accepted.first().first().toBool(), true);
        // The source text "This is **teh** plan." is what gets replaced, so the bold markers
        // vanish along with the typo, and the intro line is kept.
        QCOMPARE(readAllOf(first->url().toLocalFile()), QByteArray("Intro.\n\nThis is the plan.\n"));
        QCOMPARE(readAllOf(second->url().toLocalFile()), QByteArray("This is teh plan.\n"));
        // Only the edited file is announced as changed; second gets no reload.
        QCOMPARE(reloaded, QList<QUrl>{first->url()});
        QVERIFY(!popover->isVisible());
    }

    // A selection made in one document is gone when another one is shown: nothing of it is
    // rephrased into, or asked about, the other document.
    void aSelectionStaysWithItsDocument()
    {
        QVERIFY(startAndWait(*m_service));
        // The raw markdown mode makes rawEditor the visible editor that the key presses below go
        // to.
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QByteArray bBytes = "Other text, nothing selected here.\n";
        const QUrl a = writeDocument(m_home.path(), "stale-a.md", "Fix teh teh words.\n");
        const QUrl b = writeDocument(m_home.path(), "stale-b.md", bBytes);
        WorkspaceState state;
        EditorAreaView area(&state);
        SelectionActionsView *actions = area.formatToolbar()->selectionActions();
        actions->setService(m_service.get());
        area.resize(1000, 700);
        area.show();
        area.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&area));
        state.setActiveFileURL(a);
        QTRY_COMPARE(area.page(), EditorAreaView::Page::editing);
        MarkdownEditor *raw = area.rawEditor();
        QVERIFY(raw && raw->isVisible());
        // Ctrl+Home puts the caret at offset 0. Four Right presses pass "Fix ", and seven
        // Shift+Right presses select offsets 4 to 11, which is "teh teh".
        QTest::mouseClick(raw->viewport(), Qt::LeftButton);
        QTest::keyClick(raw, Qt::Key_Home, Qt::ControlModifier);
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(raw, Qt::Key_Right);
        for (int i = 0; i < 7; ++i)
            QTest::keyClick(raw, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(area.formatToolbar()->selectionActions()->selectedText(), QStringLiteral("teh teh"));
        QVERIFY(actions->rephraseButton()->isEnabled());

        // Switches the workspace to the second document while the selection in the first is still
        // live.
        state.setActiveFileURL(b);
        // The editors are made anew for the other document.
        QTRY_VERIFY(area.rawEditor() && area.rawEditor()->toPlainText() == QString::fromUtf8(bBytes));
        QCOMPARE(area.formatToolbar()->selectionActions()->selectedText(), QString());
        QCOMPARE(area.formatToolbar()->selectionActions()->selectedSourceText(), QString());
        for (QToolButton *button : {static_cast<QToolButton *>(actions->rephraseButton()),
                                    static_cast<QToolButton *>(actions->summarizeButton()),
                                    static_cast<QToolButton *>(actions->explainButton())})
            QVERIFY(!button->isEnabled());
        // Clicks on disabled buttons must do nothing: no generation, no chat message and no write
        // to b.
        QTest::mouseClick(actions->explainButton(), Qt::LeftButton);
        QTest::mouseClick(actions->rephraseButton(), Qt::LeftButton);
        QVERIFY(!m_service->isGenerating());
        QVERIFY(!actions->rephraseButton()->isLoading());
        QVERIFY(m_service->chatMessages().isEmpty());
        QCOMPARE(readAllOf(b.toLocalFile()), bBytes);
        // Restores the default view mode so later tests do not start in raw markdown.
        Settings::shared().remove(ViewModes::SettingsKey);
    }

    // The document changes between the result and the accept, so the result's target text is no
    // longer found.
    void acceptThatFindsNothingSaysSo()
    {
        QVERIFY(startAndWait(*m_service));
        OpenDocument *document = loadedDocument("moved.md", "This is teh plan.\n");
        m_actions->setDocumentModel(document);
        select("This is teh plan.");
        QSignalSpy shown(m_actions.get(), &SelectionActionsView::resultShown);
        QTest::mouseClick(m_actions->rephraseButton(), Qt::LeftButton);
        QVERIFY(shown.wait(20000));
        document->setText(QStringLiteral("Completely different now.\n"));
        QSignalSpy accepted(m_actions.get(), &SelectionActionsView::acceptFinished);
        QTest::mouseClick(m_actions->popover()->acceptButton(), Qt::LeftButton);
        // Checked without waiting: acceptFinished must already have been emitted during the click.
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(accepted.first().first().toBool(), false);
        // The popover stays open with a problem label and no Accept button, and the document keeps
        // its new text.
        QVERIFY(m_actions->popover()->isVisible());
        QVERIFY(m_actions->popover()->problemLabel()->isVisible());
        QVERIFY(!m_actions->popover()->acceptButton()->isVisible());
        QCOMPARE(document->text(), QStringLiteral("Completely different now.\n"));
    }

    void rephrasingACleanSelectionShowsTheServersReason()
    {
        // The built-in engine mends only mechanical faults; a clean selection gets its explanation.
        QVERIFY(startAndWait(*m_service));
        OpenDocument *document = loadedDocument("clean.md", "The harbor is calm tonight.\n");
        m_actions->setDocumentModel(document);
        QSignalSpy shown(m_actions.get(), &SelectionActionsView::resultShown);
        select("The harbor is calm tonight.");
        QTest::mouseClick(m_actions->rephraseButton(), Qt::LeftButton);
        QVERIFY(shown.wait(20000));
        const QString text = m_actions->popover()->resultText();
        // The server's refusal reaches the popover as a prefixed error text, not as a rewrite, so
        // there is nothing to accept.
        QVERIFY2(text.startsWith(QStringLiteral("Error rephrasing: The built-in assistant cannot rephrase")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Rephrasing needs a local model server")), qPrintable(text));
        QVERIFY(!m_actions->popover()->acceptButton()->isVisible());
        QCOMPARE(readAllOf(document->url().toLocalFile()), QByteArray("The harbor is calm tonight.\n"));
    }

    // startAndWait is never called here, so the requests have no server to reach.
    void failedRequestsOfferNoAccept()
    {
        // No server of ours runs: the completion fails.
        OpenDocument *document = loadedDocument("offline.md", "Text to work on.\n");
        m_actions->setDocumentModel(document);
        QSignalSpy shown(m_actions.get(), &SelectionActionsView::resultShown);
        select("Text to work on.");
        QTest::mouseClick(m_actions->rephraseButton(), Qt::LeftButton);
        // Polling the count also catches an emission made during the click itself, which
        // QSignalSpy::wait would miss.
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 20000);
        QVERIFY(m_actions->popover()->resultText().startsWith(QStringLiteral("Error rephrasing: ")));
        QVERIFY(!m_actions->popover()->acceptButton()->isVisible());

        // Selected again because the Rephrase click cleared the selection.
        select("Text to work on.");
        QTest::mouseClick(m_actions->summarizeButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 2, 20000);
        // The popover switches to the summary kind even when the request only produced an error.
        QCOMPARE(m_actions->popover()->kind(), SelectionPopover::Kind::summary);
        QVERIFY(m_actions->popover()->resultText().startsWith(QStringLiteral("Error summarizing: ")));
        QVERIFY(!m_actions->popover()->acceptButton()->isVisible());
    }

    void summarizeCopiesAndExplainGoesToTheChat()
    {
        QVERIFY(startAndWait(*m_service));
        OpenDocument *document = loadedDocument("summary.md", "The harbor is busy. Ships come at night. The master logs them.\n");
        m_actions->setDocumentModel(document);
        select("The harbor is busy. Ships come at night. The master logs them.");
        QSignalSpy shown(m_actions.get(), &SelectionActionsView::resultShown);
        QTest::mouseClick(m_actions->summarizeButton(), Qt::LeftButton);
        QVERIFY(shown.wait(20000));
        const QString summary = m_actions->popover()->resultText();
        QVERIFY(!summary.isEmpty());
        // Puts a known value on the clipboard first, so the comparison proves the copy button
        // replaced it.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(m_actions->popover()->copyButton(), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), summary);
        // Copying leaves the popover open; it is hidden by hand before the Explain step.
        QVERIFY(m_actions->popover()->isVisible());
        m_actions->popover()->hide();

        select("Ships come at night.");
        QTest::mouseClick(m_actions->explainButton(), Qt::LeftButton);
        // Explain starts a chat generation right away, not a popover request. The first chat
        // message is ExplainInstruction, a blank line, then the selected text.
        QVERIFY(m_service->isGenerating());
        QCOMPARE(m_service->chatMessages().first().content,
                 SelectionActionsView::ExplainInstruction + QStringLiteral("\n\nShips come at night."));
        // Lets the generation end before cleanup stops the server.
        QVERIFY(waitUntilIdle(*m_service));
    }
};

// QTEST_MAIN supplies main and the QApplication. The moc include is needed because this Q_OBJECT
// class is declared in a .cpp file.
QTEST_MAIN(TestSelectionActions)
#include "tst_selectionactions.moc"
