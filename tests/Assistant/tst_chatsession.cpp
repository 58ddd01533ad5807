// The assistant column against the real companion server: transcript, proposal cards, send flow.
#include "Assistant/ChatBubbleDelegate.h"
#include "Assistant/ChatInput.h"
#include "Assistant/ChatMessagesList.h"
#include "Assistant/ChatSection.h"
#include "Assistant/ChatTranscriptModel.h"
#include "Assistant/ProposalController.h"
#include "Assistant/RemoteImageLoader.h"
#include "Assistant/SessionView.h"
#include "Documents/OpenDocument.h"
#include "Foundation/NotificationCenter.h"
#include "Services/tst_serviceharness.h"
#include "ScriptedModelServer.h"
#include "WidgetKit/AppTheme.h"
#include "WidgetKit/Color.h"
#include "Workspace/WorkspaceState.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QScopeGuard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QAbstractButton>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

namespace {
// Builds a message through ChatMessage::make; tests later address such a message by its id, for
// example in updateMessage.
ChatMessage message(const QString &role, const QString &content)
{
    return ChatMessage::make(role, content);
}

// A complete SEARCH/REPLACE block with each text on its own lines. arg with two arguments fills %1
// and %2 in one pass, so a percent sign in the original is not substituted again.
QString proposal(const QString &original, const QString &replacement)
{
    return QStringLiteral("<<<<<<< SEARCH\n%1\n=======\n%2\n>>>>>>> REPLACE").arg(original, replacement);
}
} // namespace

// Every test function starts in init(), with a new service, workspace and view, and ends in
// cleanup(). Only the temporary home, given once in initTestCase, lasts across tests, so files and
// stored sessions written there remain.
class TestChatSession : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_home;
    std::unique_ptr<LocalAIService> m_service;
    std::unique_ptr<WorkspaceState> m_workspace;
    std::unique_ptr<SessionView> m_view;

    // The list view inside the messages list, where bubbles are painted and clicked.
    ChatTranscriptView *transcript() const { return m_view->chat()->messagesList()->view(); }
    ChatInput *input() const { return m_view->chat()->input(); }

    // Clicks a card button of the given row.
    void clickCard(int row, int card, bool accept)
    {
        // Scrolling first and processing events lets the view lay the row out, so visualRect and
        // the delegate's button rectangle match the screen. card is the proposal's position within
        // the message, and accept picks Accept over Reject. An empty rectangle means the row has
        // no such button.
        ChatTranscriptView *view = transcript();
        view->scrollTo(view->model()->index(row, 0));
        QApplication::processEvents();
        const QModelIndex index = view->model()->index(row, 0);
        const QRect rect = view->bubbleDelegate()->buttonRect(index, view->visualRect(index), view->palette(), card, accept);
        QVERIFY(!rect.isEmpty());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    }

    // Sends a prompt the way a user does: click into the field, type, Return.
    void typePrompt(const QString &prompt)
    {
        ChatInput *chat = input();
        // The field is disabled while the server is offline or an answer runs, so wait until it
        // takes input; the click gives it the focus the keys need.
        QTRY_VERIFY(chat->field()->isEnabled());
        QTest::mouseClick(chat->field()->viewport(), Qt::LeftButton);
        QTest::keyClicks(chat->field(), prompt);
        QTest::keyClick(chat->field(), Qt::Key_Return);
    }

    // The service and the panel made anew, as after a restart of the application.
    void restart()
    {
        // Session writes run asynchronously; waiting first makes the new service read what the old
        // one stored.
        m_service->sessionWritesDone().waitForFinished();
        cleanup();
        init();
    }

    QUrl document(const QString &name, const QByteArray &bytes)
    {
        // Documents are written into the temporary home, so each test works on its own file names.
        return writeDocument(m_home.path(), name, bytes);
    }

private slots:
    void initTestCase()
    {
        // Called once for the whole run, so every service that init() makes works under the same
        // temporary home.
        isolateHome(m_home.path());
    }

    void init()
    {
        m_service = makeService();
        m_workspace = std::make_unique<WorkspaceState>();
        m_view = std::make_unique<SessionView>(m_workspace.get(), m_service.get());
        // The view is shown and exposed because many tests depend on visibility, focus and
        // laid-out geometry.
        m_view->resize(420, 900);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    }

    void cleanup()
    {
        // Torn down in reverse of init. The view was built on the workspace and the service, so it
        // goes first. The server is stopped before the service is destroyed.
        m_view.reset();
        m_workspace.reset();
        if (m_service)
            m_service->stopServer();
        m_service.reset();
    }

    void paneLayoutAndEmptyState()
    {
        // Two vertical panes with fixed height limits. Until there is a message, the empty state
        // shows instead of the transcript.
        QSplitter *split = m_view->splitter();
        QCOMPARE(split->orientation(), Qt::Vertical);
        QCOMPARE(split->count(), 2);
        QCOMPARE(split->widget(0)->maximumHeight(), 450);
        QCOMPARE(split->widget(0)->minimumHeight(), 180);
        QCOMPARE(split->widget(1)->minimumHeight(), 250);
        ChatMessagesList *list = m_view->chat()->messagesList();
        QVERIFY(list->emptyState()->isVisible());
        QVERIFY(!list->view()->isVisible());
        QStringList texts;
        for (QLabel *label : list->emptyState()->findChildren<QLabel *>())
            texts << label->text();
        QVERIFY(texts.contains(QStringLiteral("Consult Inkwright")));
        QVERIFY(texts.contains(QStringLiteral("Talk to your document.")));

        // Any message switches the list from the empty state to the transcript.
        m_service->setChatMessages({message("user", "Hi")});
        QVERIFY(!list->emptyState()->isVisible());
        QVERIFY(list->view()->isVisible());
    }

    void activeFileReachesTheServiceOnlyWhenItChanges()
    {
        QList<std::optional<QUrl>> seen;
        // Setting the same URL twice reports it once, and clearing the file passes std::nullopt
        // through, so seen holds a, b and nullopt.
        m_view->setActiveFileSink([&](const std::optional<QUrl> &url) { seen.append(url); });
        const QUrl a = document("a.md", "A");
        const QUrl b = document("b.md", "B");
        m_workspace->setActiveFileURL(a);
        m_workspace->setActiveFileURL(a);
        m_workspace->setActiveFileURL(b);
        m_workspace->setActiveFileURL(std::nullopt);
        QCOMPARE(seen, (QList<std::optional<QUrl>>{a, b, std::nullopt}));
    }

    void serverStatesInTheInput()
    {
        ChatInput *chat = input();
        // A fresh service starts offline: a disabled field, an offline placeholder and a retry
        // button. A starting status swaps the placeholder and hides retry, and a running server
        // enables the field. With no messages, Clear Chat stays hidden.
        QCOMPARE(chat->field()->placeholderText(), QStringLiteral("Inkwright is offline..."));
        QVERIFY(chat->retryButton()->isVisible());
        QVERIFY(!chat->field()->isEnabled());
        m_service->setServerStatus(QStringLiteral("Starting\u2026"));
        QCOMPARE(chat->field()->placeholderText(), QStringLiteral("Initializing Inkwright..."));
        QVERIFY(!chat->retryButton()->isVisible());
        QVERIFY(startAndWait(*m_service));
        QCOMPARE(chat->field()->placeholderText(), QStringLiteral("Discuss with Inkwright..."));
        QVERIFY(chat->field()->isEnabled());
        QVERIFY(!chat->retryButton()->isVisible());
        QVERIFY(!chat->clearButton()->isVisible());
    }

    void returnSendsAndShiftReturnBreaksTheLine()
    {
        // The document holds the misspelling "teh", and the answer is later expected to carry at
        // least one edit suggestion.
        const QUrl url = document("plan.md", "# Plan\n\nThis is teh plan for the harbor.\n");
        m_workspace->setActiveFileURL(url);
        QVERIFY(startAndWait(*m_service));
        ChatInput *chat = input();
        chat->field()->setFocus();

        // Blank prompts do nothing.
        QTest::keyClicks(chat->field(), QStringLiteral("   "));
        QTest::keyClick(chat->field(), Qt::Key_Return);
        QCOMPARE(chat->text(), QStringLiteral("   "));
        // Whitespace alone never enables sending, and Return leaves the spaces in the field.
        QVERIFY(!chat->sendButton()->isEnabled());
        chat->setText(QString());

        QTest::keyClicks(chat->field(), QStringLiteral("Check"));
        // Shift+Return inserts a line break instead of sending, so no message exists yet.
        QTest::keyClick(chat->field(), Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(chat->field(), QStringLiteral("the spelling"));
        QCOMPARE(chat->text(), QStringLiteral("Check\nthe spelling"));
        QCOMPARE(m_service->chatMessages().size(), 0);
        // The field grows to show both lines whole, with no scroll bar.
        QTRY_VERIFY(chat->field()->isVisible());
        // A maximum of zero means the field is tall enough to hold both lines without scrolling.
        QCOMPARE(chat->field()->verticalScrollBar()->maximum(), 0);
        QTRY_VERIFY(!chat->field()->verticalScrollBar()->isVisible());

        QTest::keyClick(chat->field(), Qt::Key_Return);
        // Return sends. The field empties at once while the context is prepared; during that time
        // the field is disabled and the status reads "Preparing context…".
        QCOMPARE(chat->text(), QString());
        QCOMPARE(m_service->contextStatus(), QStringLiteral("Preparing context\u2026"));
        QVERIFY(chat->isPreparingContext());
        QVERIFY(!chat->field()->isEnabled());

        // Two messages: the user's prompt and the answer row created for it.
        QVERIFY(waitFor([&] { return m_service->chatMessages().size() == 2; }));
        // The answer row waits for its first token with "Writing...".
        ChatTranscriptModel *model = m_view->chat()->messagesList()->model();
        QVERIFY(waitUntilIdle(*m_service));
        QVERIFY(waitFor([&] { return !chat->isPreparingContext(); }));
        // The transcript model batches updates; flush applies them now so the rows can be read.
        model->flush();
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(model->data(model->index(0), ChatTranscriptModel::ContentRole).toString(), QStringLiteral("Check\nthe spelling"));
        const ChatMessage answer = m_service->chatMessages().last();
        QVERIFY(!answer.editSuggestions().isEmpty());
        QCOMPARE(model->data(model->index(1), ChatTranscriptModel::ContentRole).toString(), answer.content);
        QVERIFY(m_service->contextStatus().startsWith(QStringLiteral("Using document")));
        QVERIFY(chat->clearButton()->isVisible());
        // Scrolled to the end when the answer ended.
        QScrollBar *bar = transcript()->verticalScrollBar();
        // Scrolling may follow a later layout pass, hence the retrying comparison.
        QTRY_COMPARE(bar->value(), bar->maximum());

        // Clear Chat empties and stores the history.
        QTest::mouseClick(chat->clearButton(), Qt::LeftButton);
        // Clear Chat empties the conversation. Loading the session again also yields nothing, so
        // the emptied history was stored.
        QCOMPARE(m_service->chatMessages().size(), 0);
        m_service->loadSession(url);
        QCOMPARE(m_service->chatMessages().size(), 0);
    }

    // Keys typed while an answer streams go wherever the disabled field handed the focus; no
    // button of the chat may take it (a space would press "Clear Chat" and store an empty history).
    void typingWhileAnswerStreamsKeepsTheHistory()
    {
        const QUrl url = document("typing.md", longDocument());
        m_workspace->setActiveFileURL(url);
        QVERIFY(startAndWait(*m_service, 20));
        // Two earlier turns are stored first, so afterwards the history file can be checked for
        // every turn.
        m_service->setChatMessages({message("user", "Earlier question"), message("assistant", "Earlier answer")});
        m_service->saveSession(url).waitForFinished();
        // The window must be active for focus and key events to reach its widgets.
        m_view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
        ChatInput *chat = input();
        QTest::mouseClick(chat->field()->viewport(), Qt::LeftButton);
        QVERIFY(chat->field()->hasFocus());
        QTest::keyClicks(chat->field(), QStringLiteral("Summarize the harbor notes"));
        QTest::keyClick(chat->field(), Qt::Key_Return);
        QVERIFY(waitFor([&] { return m_service->isGenerating(); }));
        QVERIFY(!chat->field()->isEnabled());
        // The disabled field keeps the focus in the chat, on no button and in no editor.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(chat));
        // What a user types lands on whatever has the focus now.
        for (const QChar key : QStringLiteral("ab c  d ")) {
            // Each key goes to whichever widget has the focus at that moment, or to the view when
            // none has.
            QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : m_view.get();
            QTest::keyClick(target, key.toLatin1());
        }
        QVERIFY(waitUntilIdle(*m_service, 60000));
        QVERIFY(waitFor([&] { return !chat->isPreparingContext(); }));
        // Four messages: the two earlier turns plus the new prompt and its answer. The stored JSON
        // array must hold the same four entries.
        QCOMPARE(m_service->chatMessages().size(), 4);
        m_service->sessionWritesDone().waitForFinished();
        const QByteArray stored = readAllOf(*SessionStore::sessionDirectory(url) + "/chat_history.json");
        for (const char *text : {"Earlier question", "Earlier answer", "Summarize the harbor notes"})
            QVERIFY2(stored.contains(text), text);
        QCOMPARE(QJsonDocument::fromJson(stored).array().size(), 4);
        // The field takes the focus back once it is enabled again.
        QTRY_VERIFY(chat->field()->isEnabled());
        QTRY_VERIFY(chat->field()->hasFocus());
    }

    // An answer through a model server: streamed words show within the update interval of
    // their arrival, an answer that fails part-way keeps its text and says why (also after a
    // restart), and failure texts never go back to the model as its own turns.
    void streamedAndFailedAnswersFromAModelServer()
    {
        ScriptedModelServer model;
        // The variables point the service's upstream at the scripted server. The scope guard
        // unsets them on every exit from this test, including a failed check that returns early.
        qputenv("INKWRIGHT_UPSTREAM_URL", model.url().toUtf8());
        qputenv("INKWRIGHT_UPSTREAM_MODEL", "scripted");
        const auto unset = qScopeGuard([] {
            qunsetenv("INKWRIGHT_UPSTREAM_URL");
            qunsetenv("INKWRIGHT_UPSTREAM_MODEL");
        });
        const QUrl url = document("model.md", "# Notes\n\nShort notes.\n");
        m_workspace->setActiveFileURL(url);
        QVERIFY(startAndWait(*m_service));
        ChatTranscriptModel *rows = m_view->chat()->messagesList()->model();

        // Eight words, then silence: all eight show while the answer still runs.
        typePrompt(QStringLiteral("PAUSE after eight words"));
        // PAUSE keeps the stream open, so generation cannot end by itself; all eight words must
        // show while it still runs.
        QVERIFY(waitFor([&] { return rows->rowCount() == 2 && m_service->isGenerating(); }));
        QVERIFY(waitFor([&] {
            return rows->data(rows->index(1), ChatTranscriptModel::ContentRole).toString().contains(QLatin1String("word8"));
        }));
        QVERIFY(m_service->isGenerating());
        // While an answer is generating, the send button stops it; a stopped answer gets no
        // cut-off reason.
        QTest::mouseClick(input()->sendButton(), Qt::LeftButton); // stop
        QVERIFY(waitUntilIdle(*m_service));
        QVERIFY(m_service->chatMessages().at(1).cutOffReason.isEmpty());

        // partial marks the scripts where words arrive before the failure. FAIL and CUT keep
        // "word3", get a cut-off reason and are not errors. REFUSE yields no words and an error
        // message. The delegate's cut-off note holds the reason and is empty exactly for REFUSE.
        struct Case {
            const char *prompt;
            bool partial;
        };
        for (const Case &c : {Case{"FAIL part-way", true}, Case{"CUT the line", true}, Case{"REFUSE at once", false}}) {
            typePrompt(QString::fromLatin1(c.prompt));
            QVERIFY(waitFor([&] { return m_service->isGenerating(); }));
            QVERIFY(waitUntilIdle(*m_service, 60000));
            const ChatMessage answer = m_service->chatMessages().last();
            QVERIFY2(answer.content.contains(QLatin1String("word3")) == c.partial, qPrintable(answer.content));
            QCOMPARE(!answer.cutOffReason.isEmpty(), c.partial);
            QCOMPARE(answer.isError, !c.partial);
            const QModelIndex index = rows->index(rows->rowCount() - 1);
            const QString note = transcript()->bubbleDelegate()->cutOffNote(index, transcript()->palette());
            QVERIFY2(note.contains(answer.cutOffReason) && note.isEmpty() != c.partial, qPrintable(note));
        }
        // The whole status is there to read.
        QVERIFY(input()->statusLine()->wordWrap());
        QCOMPARE(input()->statusLine()->toolTip(), m_service->contextStatus());

        // After a restart the cut-off answers still say so.
        const QList<ChatMessage> before = m_service->chatMessages();
        m_service->sessionWritesDone().waitForFinished();
        // The stored history must mention cutOffReason before the restart, so the reasons survive
        // on disk.
        QVERIFY(readAllOf(*SessionStore::sessionDirectory(url) + "/chat_history.json").contains("cutOffReason"));
        restart();
        // The new workspace knows no file, so the document is set again to load its session.
        m_workspace->setActiveFileURL(url);
        QTRY_VERIFY(!m_service->isLoadingSession());
        QCOMPARE(m_service->chatMessages(), before);
        rows = m_view->chat()->messagesList()->model();
        // Row 3 is the FAIL answer: rows 0 and 1 are the PAUSE prompt and answer, and row 2 is the
        // FAIL prompt.
        QVERIFY(!transcript()->bubbleDelegate()->cutOffNote(rows->index(3), transcript()->palette()).isEmpty());

        // The next prompt's history holds the model's words, never our failure texts.
        QVERIFY(startAndWait(*m_service));
        // The restarted service had to be started again. Clearing chatRequests leaves exactly the
        // request caused by the next prompt.
        model.chatRequests.clear();
        typePrompt(QStringLiteral("And now?"));
        QVERIFY(waitFor([&] { return m_service->isGenerating(); }));
        QVERIFY(waitUntilIdle(*m_service, 60000));
        QCOMPARE(model.chatRequests.size(), 1);
        QStringList assistantTurns;
        // Only assistant turns are collected. They must exist, and none may contain the refusal's
        // error text or a connection failure text.
        for (const QJsonValue &turn : model.chatRequests.first().value("messages").toArray())
            if (turn.toObject().value("role").toString() == QLatin1String("assistant"))
                assistantTurns << turn.toObject().value("content").toString();
        QVERIFY2(!assistantTurns.isEmpty(), "the answers so far are sent as history");
        for (const QString &turn : assistantTurns)
            QVERIFY2(!turn.contains(QLatin1String("overloaded")) && !turn.contains(QLatin1String("Connection failed")),
                     qPrintable(turn));
        // This prompt holds no script word, so the answer is the scripted default, whole.
        QCOMPARE(m_service->chatMessages().last().content, model.answer);
    }

    // A decided card stays decided across a restart, and its change cannot be applied twice.
    // The transcript model sees a streamed answer as updates of its one row, and a new list as
    // inserted rows (appended messages) or a reset (another document's conversation).
    void transcriptModelUpdatesOneRowWhileStreaming()
    {
        // sendMessage is called directly rather than through the input, and the model is made here
        // so its spies see every signal from the start.
        QVERIFY(startAndWait(*m_service, 5));
        ChatTranscriptModel model(m_service.get());
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        m_service->sendMessage("Summarize", QString::fromUtf8(longDocument()), {}, {});
        QVERIFY(waitUntilIdle(*m_service));
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(reset.count(), 0);
        QVERIFY(changed.count() >= 2);
        // The first two arguments of dataChanged are the top-left and bottom-right indexes; both
        // must be the answer row.
        for (const QList<QVariant> &args : std::as_const(changed)) {
            QCOMPARE(args.at(0).value<QModelIndex>().row(), 1);
            QCOMPARE(args.at(1).value<QModelIndex>().row(), 1);
        }
        const ChatMessage answer = m_service->chatMessages().last();
        QVERIFY(!answer.content.isEmpty());
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.data(model.index(1), ChatTranscriptModel::ContentRole).toString(), answer.content);
        // The row exposes the message id through IdRole and the role name through MessageRoleRole.
        QCOMPARE(model.data(model.index(1), ChatTranscriptModel::IdRole).toUuid(), answer.id);
        QCOMPARE(model.data(model.index(0), ChatTranscriptModel::MessageRoleRole).toString(), QStringLiteral("user"));
    }

    void transcriptModelFollowsTheConversation()
    {
        ChatTranscriptModel model(m_service.get());
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        const ChatMessage first = message("user", "one");
        const ChatMessage second = message("assistant", "");
        m_service->setChatMessages({first});
        m_service->setChatMessages({first, second});
        // A list that extends the previous one by one message is an insertion. Argument 1 of
        // rowsInserted is the first new row, which is 1 for the second insertion.
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(inserted.at(1).at(1).toInt(), 1);
        QCOMPARE(reset.count(), 0);

        QSignalSpy listChanged(m_service.get(), &LocalAIService::chatMessagesChanged);
        // updateMessage changes one message in place. The model gets one dataChanged for row 1 and
        // the service emits no chatMessagesChanged; an unknown id changes nothing.
        m_service->updateMessage(second.id, "grown");
        QCOMPARE(listChanged.count(), 0); // one message changed, not the list
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 1);
        QCOMPARE(model.data(model.index(1), ChatTranscriptModel::ContentRole).toString(), QStringLiteral("grown"));
        QCOMPARE(m_service->chatMessages().at(1).content, QStringLiteral("grown"));
        m_service->updateMessage(QUuid::createUuid(), "nobody"); // no such message: nothing
        QCOMPARE(changed.count(), 1);

        // A list that does not continue the old one resets the model.
        m_service->setChatMessages({message("user", "another document")});
        QCOMPARE(reset.count(), 1);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.data(model.index(0), Qt::DisplayRole).toString(), QStringLiteral("another document"));
    }

    void acceptedCardStaysAcceptedAfterRestart()
    {
        const QUrl url = document("decided.md", "Hello teh world\n");
        m_workspace->setActiveFileURL(url);
        QTRY_VERIFY(!m_service->isLoadingSession());
        // Row 1 carries two cards: card 0 changes "teh" and card 1 changes "world".
        m_service->setChatMessages({message("user", "Fix it"),
                                    message("assistant", "Two fixes:\n\n" + proposal("teh", "the") + "\n\n" + proposal("world", "World"))});
        m_service->saveSession(url);
        ProposalController *proposals = m_view->chat()->proposals();
        QSignalSpy finished(proposals, &ProposalController::acceptFinished);
        // Accepting runs asynchronously and ends with acceptFinished, while rejecting needs no
        // wait; only the accepted change reaches the file.
        clickCard(1, 0, true);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        clickCard(1, 1, false);
        QCOMPARE(readAllOf(url.toLocalFile()), QByteArray("Hello the world\n"));
        const QList<EditSuggestion> suggestions = m_service->chatMessages().last().editSuggestions();

        restart();
        m_workspace->setActiveFileURL(url);
        QTRY_VERIFY(!m_service->isLoadingSession());
        proposals = m_view->chat()->proposals();
        // The decided states come back from the restarted service's stored session.
        QCOMPARE(proposals->state(suggestions.at(0).id), ProposalController::CardState::accepted);
        QCOMPARE(proposals->state(suggestions.at(1).id), ProposalController::CardState::rejected);
        // Where Accept was, a click does nothing now.
        ChatTranscriptView *view = transcript();
        view->scrollTo(view->model()->index(1, 0));
        QApplication::processEvents();
        const QModelIndex index = view->model()->index(1, 0);
        // The Accept rectangle still exists, but a click there must start nothing: the hit test at
        // its centre finds no button, and the file keeps its one change.
        QVERIFY(view->bubbleDelegate()->buttonRect(index, view->visualRect(index), view->palette(), 0, true).isValid());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          view->bubbleDelegate()->buttonRect(index, view->visualRect(index), view->palette(), 0, true).center());
        // An accept that ran would show "applying" at once.
        QCOMPARE(view->bubbleDelegate()->hitTest(index, view->visualRect(index),
                                                 view->bubbleDelegate()->buttonRect(index, view->visualRect(index), view->palette(), 0, true).center(),
                                                 view->palette()).kind,
                 ChatBubbleDelegate::Hit::Kind::none);
        QCOMPARE(readAllOf(url.toLocalFile()), QByteArray("Hello the world\n"));
        QCOMPARE(proposals->state(suggestions.at(0).id), ProposalController::CardState::accepted);
    }

    // A CR LF file keeps CR LF inside the replaced text.
    void acceptKeepsTheFilesLineEnds()
    {
        const QUrl url = document("crlf.md", "first line\r\nsecond line\r\nthird\r\n");
        m_workspace->setActiveFileURL(url);
        // The proposal uses LF while the file uses CR LF. The search matches across the line
        // break, the replacement is written with CR LF, and the third line is untouched.
        m_service->setChatMessages({message("assistant", proposal("first line\nsecond line", "changed\nsecond line changed"))});
        QSignalSpy finished(m_view->chat()->proposals(), &ProposalController::acceptFinished);
        clickCard(0, 0, true);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        // Argument 1 of acceptFinished says whether the write succeeded.
        QVERIFY(finished.first().at(1).toBool());
        QCOMPARE(readAllOf(url.toLocalFile()), QByteArray("changed\r\nsecond line changed\r\nthird\r\n"));
    }

    // Deciding a card keeps it where it was on the screen.
    void decidingACardKeepsItInView()
    {
        const QUrl url = document("inview.md", "alpha beta gamma\n");
        m_workspace->setActiveFileURL(url);
        QList<ChatMessage> messages;
        for (int i = 0; i < 30; ++i)
            messages << message(i % 2 ? "assistant" : "user", QStringLiteral("Message %1\n\nwith a second paragraph").arg(i));
        // Thirty messages plus the proposal inserted at position 12 make 31 rows, enough to
        // scroll.
        messages.insert(12, message("assistant", "A fix:\n\n" + proposal("beta", "BETA")));
        m_service->setChatMessages(messages);
        ChatTranscriptView *view = transcript();
        QTRY_VERIFY(view->verticalScrollBar()->maximum() > 0);
        view->scrollTo(view->model()->index(12, 0), QAbstractItemView::PositionAtCenter);
        QApplication::processEvents();
        // settleVisibleRows lets the rows in view finish their layout, so the top measured before
        // the click is final.
        view->settleVisibleRows();
        const int top = view->visualRect(view->model()->index(12, 0)).top();
        QSignalSpy finished(m_view->chat()->proposals(), &ProposalController::acceptFinished);
        clickCard(12, 0, true);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QApplication::processEvents();
        // Deciding the card changes its row, yet the row's top must stay at the same pixel.
        QCOMPARE(view->visualRect(view->model()->index(12, 0)).top(), top);
    }

    // An answer taller than the transcript, read at its end: accepting its cards one after the
    // other leaves the next card where it was, under the mouse.
    void acceptingCardsOfATallAnswerKeepsThemInView()
    {
        QByteArray text;
        // Every line holds the misspelling "beleived", and the answer is expected to propose eight
        // corrections, one per line.
        for (int i = 0; i < 8; ++i)
            text += "Line " + QByteArray::number(i) + ": we beleived it.\n\n";
        const QUrl url = document("tall.md", text);
        m_workspace->setActiveFileURL(url);
        QVERIFY(startAndWait(*m_service));
        typePrompt(QStringLiteral("Please proofread this document"));
        QVERIFY(waitFor([&] { return m_service->chatMessages().size() == 2; }));
        QVERIFY(waitUntilIdle(*m_service));
        QTRY_COMPARE(m_service->chatMessages().last().editSuggestions().size(), 8);
        ChatTranscriptView *view = transcript();
        QTRY_VERIFY(view->verticalScrollBar()->maximum() > 0);
        // Gives the view time to settle its scroll position before measuring.
        QTest::qWait(200);
        const QModelIndex index = view->model()->index(1, 0);
        QVERIFY(view->visualRect(index).height() > view->viewport()->height());
        // The answer row is taller than the viewport and its top lies above it, so the view shows
        // the row's lower part.
        QVERIFY(view->visualRect(index).top() < 0);

        ProposalController *proposals = m_view->chat()->proposals();
        QSignalSpy finished(proposals, &ProposalController::acceptFinished);
        // Cards 6 and 7 are the last two, near the bottom of the view. After each accept,
        // acceptFinished has fired card - 5 times: 1, then 2.
        for (int card : {6, 7}) {
            QApplication::processEvents();
            const int top = view->visualRect(index).top();
            const QRect accept = view->bubbleDelegate()->buttonRect(index, view->visualRect(index), view->palette(), card, true);
            QVERIFY(view->viewport()->rect().contains(accept));
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, accept.center());
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), card - 5, 10000);
            QVERIFY(finished.last().at(1).toBool());
            // Past the time a double click may take, after which a list scrolls to the row pressed.
            QTest::qWait(QApplication::doubleClickInterval() + 200);
            QCOMPARE(view->visualRect(index).top(), top);
        }
        QVERIFY(readAllOf(url.toLocalFile()).endsWith("Line 5: we beleived it.\n\nLine 6: we believed it.\n\nLine 7: we believed it.\n\n"));
    }

    // A picture from the web takes its room in the bubble once it has arrived.
    void answerGrowsWhenItsPictureArrives()
    {
        // A 160 by 240 PNG, served by a local server that answers each request with it and then
        // closes.
        QImage picture(160, 240, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        QTcpServer web;
        QVERIFY(web.listen(QHostAddress::LocalHost, 0));
        connect(&web, &QTcpServer::newConnection, &web, [&] {
            while (QTcpSocket *socket = web.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [socket, png] {
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + QByteArray::number(png.size())
                                  + "\r\nConnection: close\r\n\r\n" + png);
                    socket->disconnectFromHost();
                });
        });
        const QString answer = QStringLiteral("Text above.\n\n![chart](http://127.0.0.1:%1/chart.png)\n\nText below.").arg(web.serverPort());
        QSignalSpy arrived(&RemoteImageLoader::shared(), &RemoteImageLoader::finished);
        m_service->setChatMessages({message("user", "Show me"), message("assistant", answer)});
        ChatTranscriptView *view = transcript();
        QTRY_VERIFY(view->bubbleDelegate()->isLaidOut(view->model()->index(1, 0), view->bubbleDelegate()->rowWidth()));
        // The signal may fire before wait() starts, so an earlier count also passes. Afterwards
        // the row must grow taller than the picture's 240 pixels plus 40.
        QVERIFY(arrived.wait(10000) || arrived.count() > 0);
        // The URL is cut from between the answer's first "(" and the next ")", that is, the image
        // link.
        QVERIFY(!RemoteImageLoader::shared().image(QUrl(answer.section(u'(', 1).section(u')', 0, 0))).isNull());
        // The row is measured again with the picture in it.
        QTRY_VERIFY(view->visualRect(view->model()->index(1, 0)).height() > 240 + 2 * 20);
    }

    void refusedSendPutsThePromptAndStatusBack()
    {
        const QUrl url = document("refused.md", "Some text.\n");
        m_workspace->setActiveFileURL(url);
        QVERIFY(startAndWait(*m_service));
        // A known status is set first so its restoration can be checked exactly.
        m_service->setContextStatus(QStringLiteral("Using document + 0 sources \u00b7 ~12 tokens"));
        ChatInput *chat = input();
        QSignalSpy finished(chat, &ChatInput::sendFinished);
        chat->setText(QStringLiteral("My question"));
        QTest::keyClick(chat->field(), Qt::Key_Return);
        // The server goes away while the context is gathered (before any event is processed).
        m_service->setIsServerRunning(false);
        // With the server gone, sendFinished reports false, the prompt and the earlier status come
        // back, and no message is added.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(chat->text(), QStringLiteral("My question"));
        QCOMPARE(m_service->contextStatus(), QStringLiteral("Using document + 0 sources \u00b7 ~12 tokens"));
        QVERIFY(!chat->isPreparingContext());
        QVERIFY(m_service->chatMessages().isEmpty());
    }

    // The panel reads a document's session off the main thread and shows it when read: after
    // the write of it queued before, and never under another document picked meanwhile.
    void switchingShowsEachDocumentsOwnSessionWhenRead()
    {
        const QUrl a = document("one.md", "One.\n");
        const QUrl b = document("two.md", "Two.\n");
        ChatTranscriptModel *model = m_view->chat()->messagesList()->model();
        // Flushes pending model updates, then lists each row's content.
        const auto shown = [&] {
            model->flush();
            QStringList texts;
            for (int row = 0; row < model->rowCount(); ++row)
                texts << model->data(model->index(row), ChatTranscriptModel::ContentRole).toString();
            return texts;
        };
        m_workspace->setActiveFileURL(a);
        QTRY_VERIFY(!m_service->isLoadingSession());
        m_service->setChatMessages({message("user", "about one")});
        // A's write is queued by the switch; coming straight back reads it.
        m_workspace->setActiveFileURL(b);
        m_workspace->setActiveFileURL(a);
        QTRY_COMPARE(shown(), QStringList{QStringLiteral("about one")});
        // B picked before A's read ends: B shows its own (empty) session, now and after A's read.
        m_workspace->setActiveFileURL(b);
        // Right after the switch, B's read is still in progress. A and then B again are picked
        // before it ends, so only B's empty session may show, even after every read and write has
        // finished.
        QVERIFY(m_service->isLoadingSession());
        m_workspace->setActiveFileURL(a);
        m_workspace->setActiveFileURL(b);
        QTRY_VERIFY(!m_service->isLoadingSession());
        m_service->sessionWritesDone().waitForFinished();
        QCoreApplication::processEvents();
        QCOMPARE(shown(), QStringList());
        QVERIFY(m_service->chatMessages().isEmpty());
        // A's file still holds its conversation.
        m_workspace->setActiveFileURL(a);
        QTRY_COMPARE(shown(), QStringList{QStringLiteral("about one")});
    }

    void switchingDocumentsWhilePreparingKeepsThePrompt()
    {
        const QUrl a = document("first.md", "First document.\n");
        const QUrl b = document("second.md", "Second document.\n");
        m_workspace->setActiveFileURL(a);
        QVERIFY(startAndWait(*m_service));
        ChatInput *chat = input();
        QSignalSpy finished(chat, &ChatInput::sendFinished);
        chat->setText(QStringLiteral("About the first"));
        // Switching documents right after sending refuses the send. The prompt stays, nothing is
        // generated, and A's stored session stays empty.
        QTest::keyClick(chat->field(), Qt::Key_Return);
        m_workspace->setActiveFileURL(b);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(chat->text(), QStringLiteral("About the first"));
        QVERIFY(m_service->chatMessages().isEmpty());
        QVERIFY(!m_service->isGenerating());
        m_service->loadSession(a);
        QTRY_VERIFY(!m_service->isLoadingSession());
        QVERIFY(m_service->chatMessages().isEmpty());
    }

    void acceptWritesThroughTheDocumentModelOnce()
    {
        // A UTF-8 byte order mark; the accepted file must still begin with it.
        const QByteArray bom = "\xEF\xBB\xBF";
        const QUrl url = document("accept.md", bom + "Hello teh world\n");
        m_workspace->setActiveFileURL(url);
        // The service follows the workspace's active file.
        QCOMPARE(m_service->activeFileURL(), std::optional(url));
        m_service->setChatMessages({message("user", "Fix it"),
                                    message("assistant", "Here:\n\n" + proposal("world", "big world"))});
        const QString id = m_service->chatMessages().last().editSuggestions().first().id;

        // Records the disk content at each external-update notification for this file, so the
        // write must already be on disk when the notification comes.
        QByteArrayList diskAtNotification;
        auto connection = connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
                                  [&](const QString &name, const QVariantMap &info) {
                                      if (name == Notifications::FileDidUpdateExternally && info.value("url").toUrl() == url)
                                          diskAtNotification.append(readAllOf(url.toLocalFile()));
                                  });
        ProposalController *proposals = m_view->chat()->proposals();
        QSignalSpy finished(proposals, &ProposalController::acceptFinished);
        clickCard(1, 0, true);
        // The first click puts the card into applying. The second click during that time must not
        // start another write, so acceptFinished fires once.
        QCOMPARE(proposals->state(id), ProposalController::CardState::applying);
        clickCard(1, 0, true); // a second press while the first runs
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        disconnect(connection);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(proposals->state(id), ProposalController::CardState::accepted);
        // The service also keeps the decision under the suggestion id, as "accepted".
        QCOMPARE(m_service->suggestionStates().value(id), QStringLiteral("accepted"));
        // Only "world" was proposed, so "teh" remains.
        QCOMPARE(readAllOf(url.toLocalFile()), bom + "Hello teh big world\n");
        QCOMPARE(diskAtNotification, QByteArrayList{bom + "Hello teh big world\n"});
        QVERIFY(!OpenDocument::existing(url)); // opened for the accept only (see acceptHandsBackTheDocument)
        // The card no longer offers its buttons.
        const QModelIndex index = transcript()->model()->index(1, 0);
        QCOMPARE(transcript()->bubbleDelegate()->hitTest(index, transcript()->visualRect(index),
                                                         transcript()->bubbleDelegate()->buttonRect(index, transcript()->visualRect(index), transcript()->palette(), 0, true).center(),
                                                         transcript()->palette()).kind,
                 ChatBubbleDelegate::Hit::Kind::none);
    }

    // A file that no editor shows is opened for the accept and closed again once the write has
    // succeeded or failed; one that an editor opened meanwhile stays open.
    void acceptHandsBackTheDocument()
    {
        // 1: written, 0: refused, -1: no answer.
        auto acceptFirstCard = [&](const QUrl &url, const QString &original, auto meanwhile) -> int {
            // Each call makes the URL active and shows one assistant proposal replacing original
            // by "X". meanwhile runs right after the click, while the accept is under way.
            m_workspace->setActiveFileURL(url);
            m_service->setChatMessages({message("assistant", proposal(original, "X"))});
            ProposalController *proposals = m_view->chat()->proposals();
            QSignalSpy finished(proposals, &ProposalController::acceptFinished);
            clickCard(0, 0, true);
            meanwhile();
            if (!QTest::qWaitFor([&] { return finished.count() == 1; }, 10000))
                return -1;
            return finished.first().at(1).toBool() ? 1 : 0;
        };

        const QUrl written = document("handback.md", "alpha beta\n");
        // A file that no editor had open is closed again after the write.
        QCOMPARE(acceptFirstCard(written, "beta", [] {}), 1);
        QVERIFY(!OpenDocument::existing(written));
        QCOMPARE(readAllOf(written.toLocalFile()), QByteArray("alpha X\n"));
        // Opened again, the model reads the file afresh.
        OpenDocument *reopened = OpenDocument::open(written);
        // A new model for the same file loads the written text.
        reopened->load();
        QTRY_VERIFY(reopened->isLoaded());
        QCOMPARE(reopened->text(), QStringLiteral("alpha X\n"));
        OpenDocument::close(written);

        const QUrl shown = document("handback-shown.md", "gamma delta\n");
        OpenDocument *editorModel = nullptr;
        // An editor that opens the file during the accept gets the same model, which stays open
        // and holds the new text.
        QCOMPARE(acceptFirstCard(shown, "delta", [&] { editorModel = OpenDocument::open(shown); }), 1);
        QCOMPARE(OpenDocument::existing(shown), editorModel);
        QCOMPARE(editorModel->text(), QStringLiteral("gamma X\n"));
        OpenDocument::close(shown);

        // Readable, never writable (whoever runs the test): the write fails, the model goes, and no
        // refused text stays behind in the store for a later flush (at quit) to fail on again.
        const QUrl refused = QUrl::fromLocalFile(QStringLiteral("/proc/version"));
        // The file's first word serves as the original, so the proposal can be located and only
        // the write fails.
        const QString word = QString::fromUtf8(readAllOf(refused.toLocalFile())).section(u' ', 0, 0);
        QVERIFY(!word.isEmpty());
        QSignalSpy failures(&NotificationCenter::instance(), &NotificationCenter::notified);
        QCOMPARE(acceptFirstCard(refused, word, [] {}), 0);
        // The card's failure text starts with the controller's failure prefix.
        QVERIFY(m_view->chat()->proposals()->failure(m_service->chatMessages().last().editSuggestions().first().id)
                    .startsWith(ProposalController::FailurePrefix));
        QVERIFY(!OpenDocument::existing(refused));
        auto reported = [&] {
            int count = 0;
            for (const QList<QVariant> &call : failures)
                count += call.first().toString() == Notifications::DocumentSaveFailed;
            return count;
        };
        // The failed save is reported once. Nothing stays pending, flushing every document fails
        // on nothing, and processing events afterwards reports nothing more.
        QTRY_COMPARE(reported(), 1);
        QVERIFY(!DocumentStore::shared().hasPending(refused).result());
        QVERIFY(DocumentStore::shared().flushAll().result().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(reported(), 1);
    }

    void failedAcceptsSayWhyAndChangeNothing()
    {
        const QUrl url = document("failing.md", "Alpha beta gamma.\nbeta again.\n");
        m_workspace->setActiveFileURL(url);
        m_service->setChatMessages({message("assistant", proposal("not in the text", "x") + "\n\n" + proposal("beta", "BETA")
                                                             + "\n\n" + proposal("gamma", "GAMMA"))});
        const QList<EditSuggestion> suggestions = m_service->chatMessages().last().editSuggestions();
        ProposalController *proposals = m_view->chat()->proposals();
        QSignalSpy finished(proposals, &ProposalController::acceptFinished);
        // Captures standard output during the failed accepts; restore() ends the capture before
        // its text is checked.
        StdoutCapture out;
        clickCard(0, 0, true); // missing
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        // "beta" occurs in both lines, so the second card's text cannot be placed at a single
        // spot.
        clickCard(0, 1, true); // ambiguous: "beta" occurs twice
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
        out.restore();
        for (int card : {0, 1}) {
            // Both failures leave their card pending with the same message, and standard output
            // carries the controller's not-located text.
            QCOMPARE(proposals->state(suggestions[card].id), ProposalController::CardState::pending);
            QCOMPARE(proposals->failure(suggestions[card].id), QStringLiteral("This text is no longer in the document."));
        }
        QVERIFY(out.text().contains(ProposalController::NotLocatedText));
        // Rejecting the third card still works after the failures, and the file never changes.
        clickCard(0, 2, false);
        QCOMPARE(proposals->state(suggestions[2].id), ProposalController::CardState::rejected);
        QCOMPARE(readAllOf(url.toLocalFile()), QByteArray("Alpha beta gamma.\nbeta again.\n"));
    }

    void acceptThatCannotBeSavedIsNotAccepted()
    {
        QDir(m_home.path()).mkpath("gone");
        const QUrl url = writeDocument(m_home.path() + "/gone", "x.md", "Some words here.\n");
        m_workspace->setActiveFileURL(url);
        // The document model is loaded first; then its directory is removed, so saving cannot
        // succeed.
        OpenDocument *model = OpenDocument::open(url);
        model->load();
        QVERIFY(waitFor([&] { return model->isLoaded(); }));
        QVERIFY(QDir(m_home.path() + "/gone").removeRecursively());
        m_service->setChatMessages({message("assistant", proposal("words", "letters"))});
        const QString id = m_service->chatMessages().last().editSuggestions().first().id;
        QSignalSpy notified(&NotificationCenter::instance(), &NotificationCenter::notified);
        ProposalController *proposals = m_view->chat()->proposals();
        QSignalSpy finished(proposals, &ProposalController::acceptFinished);
        clickCard(0, 0, true);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QCOMPARE(finished.first().at(1).toBool(), false);
        QCOMPARE(proposals->state(id), ProposalController::CardState::pending);
        QVERIFY(proposals->failure(id).startsWith(ProposalController::FailurePrefix));
        // A failed save must not announce the file as updated, and the loaded model keeps its old
        // text.
        for (const QList<QVariant> &call : notified)
            QVERIFY(call.first().toString() != Notifications::FileDidUpdateExternally);
        QCOMPARE(model->text(), QStringLiteral("Some words here.\n"));
    }

    void proposalsApplyOnlyToTheirOwnConversation()
    {
        const QUrl a = document("own-a.md", "one two\n");
        const QUrl b = document("own-b.md", "one two\n");
        m_workspace->setActiveFileURL(a);
        m_service->setChatMessages({message("assistant", proposal("two", "three"))});
        // The window moves on before the service does.
        m_view->setActiveFileSink([](const std::optional<QUrl> &) {});
        m_workspace->setActiveFileURL(b);
        const QString id = m_service->chatMessages().last().editSuggestions().first().id;
        ProposalController *proposals = m_view->chat()->proposals();
        QSignalSpy finished(proposals, &ProposalController::acceptFinished);
        clickCard(0, 0, true);
        // The click is refused at once: the card stays pending and no acceptFinished follows from
        // it.
        QCOMPARE(proposals->state(id), ProposalController::CardState::pending);
        // Back on its own document the same card applies; once that write is done, anything the
        // refused click had set off would have been written before it.
        m_workspace->setActiveFileURL(a);
        clickCard(0, 0, true);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(finished.first().at(1).toBool(), true);
        QCOMPARE(readAllOf(a.toLocalFile()), QByteArray("one three\n"));
        // The write went to A only; B keeps its text.
        QCOMPARE(readAllOf(b.toLocalFile()), QByteArray("one two\n"));
    }

    void userMessagesShowNoCardsAndLinksAreRouted()
    {
        m_service->setChatMessages({message("user", proposal("a", "b")),
                                    message("assistant", "See [Hamlet](inkwright://add-context?concept=Prince%20Hamlet) now.")});
        ChatTranscriptView *view = transcript();
        QApplication::processEvents();
        const QModelIndex user = view->model()->index(0, 0);
        // A proposal in a user message makes no card, so there is no Accept rectangle.
        QVERIFY(view->bubbleDelegate()->buttonRect(user, view->visualRect(user), view->palette(), 0, true).isEmpty());

        const QModelIndex answer = view->model()->index(1, 0);
        const QRect rect = view->visualRect(answer);
        QPoint link;
        // Scans the answer's rectangle every 2 pixels down and 3 across for the first point the
        // delegate reports as a link.
        for (int y = rect.top(); y < rect.bottom() && link.isNull(); y += 2)
            for (int x = rect.left(); x < rect.right() && link.isNull(); x += 3)
                if (view->bubbleDelegate()->hitTest(answer, rect, QPoint(x, y), view->palette()).kind == ChatBubbleDelegate::Hit::Kind::link)
                    link = QPoint(x, y);
        QVERIFY(!link.isNull());
        QStringList concepts;
        auto connection = connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
                                  [&](const QString &name, const QVariantMap &info) {
                                      if (name == Notifications::AddContextConceptTriggered)
                                          concepts << info.value(Notifications::Key::Concept).toString();
                                  });
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, link);
        disconnect(connection);
        // The click posts the concept percent-decoded.
        QCOMPARE(concepts, QStringList{"Prince Hamlet"});
    }

    // A click into the transcript takes the keys: Ctrl+A and Ctrl+C copy the messages as shown,
    // and the prompt being typed is neither selected nor copied.
    void selectAllAndCopyInTheTranscript()
    {
        // The user message keeps its Markdown source, and the assistant's proposal block is left
        // out of the copy.
        m_service->setChatMessages({message("user", "Is **this** right?"),
                                    message("assistant", "Yes.\n" + proposal("old", "new") + "\nDone.")});
        QVERIFY(startAndWait(*m_service));
        ChatInput *chat = input();
        QTRY_VERIFY(chat->field()->isEnabled());
        QTest::mouseClick(chat->field()->viewport(), Qt::LeftButton);
        QTest::keyClicks(chat->field(), QStringLiteral("draft"));
        QApplication::clipboard()->clear();

        ChatTranscriptView *view = transcript();
        QApplication::processEvents();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(1, 0)).center());
        QWidget *focused = QApplication::focusWidget();
        QCOMPARE(focused, view);
        QTest::keyClick(focused, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(focused, Qt::Key_C, Qt::ControlModifier);
        // The copy joins messages with a blank line and shows the answer without its block, so
        // "Yes." and "Done." stand as separate paragraphs.
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Is **this** right?\n\nYes.\n\nDone."));
        QCOMPARE(chat->text(), QStringLiteral("draft"));
        QVERIFY(!chat->field()->textCursor().hasSelection());
        // Typing goes on in the prompt.
        QTest::keyClicks(focused, QStringLiteral(" it"));
        // The keys were sent to the transcript, yet the prompt received them and now holds the
        // focus.
        QCOMPARE(chat->text(), QStringLiteral("draft it"));
        QCOMPARE(QApplication::focusWidget(), chat->field());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(1, 0)).center());
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);

        // A click ends the selection: Ctrl+C then copies nothing; so does a click elsewhere.
        QApplication::clipboard()->clear();
        // A click in the transcript ends the Ctrl+A selection, so Ctrl+C then leaves the clipboard
        // empty.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(0, 0)).center());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
        QVERIFY(QApplication::clipboard()->text().isEmpty());
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QVERIFY(view->selectionModel()->hasSelection());
        // A click into the prompt field also clears the transcript's selection.
        QTest::mouseClick(chat->field()->viewport(), Qt::LeftButton);
        QVERIFY(!view->selectionModel()->hasSelection());
    }

    // Text that grows while its bubble is shown is rendered again on a worker thread; the bubble
    // ends showing all of it, its link and its proposal card included.
    void growingAnswerEndsFullyRendered()
    {
        const ChatMessage answer = message("assistant", "First paragraph.");
        m_service->setChatMessages({message("user", "Hi"), answer});
        ChatTranscriptView *view = transcript();
        ChatTranscriptModel *rows = m_view->chat()->messagesList()->model();
        QApplication::processEvents();
        QString text = answer.content;
        // Twenty updates, each flushed and processed, so new text keeps arriving while earlier
        // renders are still under way.
        for (int i = 0; i < 20; ++i) {
            text += QStringLiteral("\n\nParagraph %1 with a few more words.").arg(i);
            m_service->updateMessage(answer.id, text);
            rows->flush();
            QApplication::processEvents();
        }
        // The last update adds a link and a proposal; both must appear once the final render
        // lands.
        text += QStringLiteral("\n\nSee [the notes](inkwright://add-context?concept=Harbor) now.\n\n") + proposal("teh", "the");
        m_service->updateMessage(answer.id, text);
        rows->flush();
        const QModelIndex index = view->model()->index(1, 0);
        const auto linkShown = [&] {
            const QRect rect = view->visualRect(index);
            // Scans from the bottom up, where the link sits, every 2 pixels down and 4 across.
            for (int y = rect.bottom(); y > rect.top(); y -= 2)
                for (int x = rect.left(); x < rect.right(); x += 4)
                    if (view->bubbleDelegate()->hitTest(index, rect, QPoint(x, y), view->palette()).kind
                        == ChatBubbleDelegate::Hit::Kind::link)
                        return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(linkShown(), 20000);
        // Waits up to 20 seconds for the card's Accept rectangle; after that, the row height in
        // the view must match the delegate's size hint.
        QTRY_VERIFY_WITH_TIMEOUT(!view->bubbleDelegate()->buttonRect(index, view->visualRect(index), view->palette(), 0, true).isEmpty(), 20000);
        // The height the list gives the row is the rendered one.
        QTRY_COMPARE(view->visualRect(index).height(),
                     view->bubbleDelegate()->sizeHint(QStyleOptionViewItem(), index).height());
    }

    // Rows keep what they laid out (shaped text, measured heights) between drawings; a row that
    // changed looks as it does in a list that shows the changed conversation from the start.
    void changedRowsLookAsInAFreshList_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("longer text") << "longer";
        QTest::newRow("shorter text") << "shorter";
        QTest::newRow("streamed to its end") << "streamed";
        QTest::newRow("narrower list") << "narrower";
        QTest::newRow("dark theme") << "dark";
    }

    void changedRowsLookAsInAFreshList()
    {
        QFETCH(QString, change);
        const QString shortText = QStringLiteral("A short answer.");
        const QString longText = QStringLiteral(
            "A longer answer with **bold** words and [a link](https://example.com) that wraps onto more lines.\n\n"
            "- one\n- two\n\n```\ncode line\n```\n\nThe end of it.");
        // For "shorter" the answer starts long and becomes short; every other case starts short.
        const ChatMessage answer = message("assistant", change == "shorter" ? longText : shortText);
        m_service->setChatMessages({message("user", "What does the log say?"), answer});
        ChatTranscriptView *view = transcript();
        ChatMessagesList *shown = m_view->chat()->messagesList();
        QTRY_VERIFY(view->bubbleDelegate()->isLaidOut(view->model()->index(1, 0), view->bubbleDelegate()->rowWidth()));
        QApplication::processEvents();
        const QPalette palette = QApplication::palette();
        // Restores the application palette on every exit, because the dark case changes it for the
        // whole application.
        const auto restorePalette = qScopeGuard([&] { QApplication::setPalette(palette); });

        if (change == "longer" || change == "shorter") {
            m_service->updateMessage(answer.id, change == "longer" ? longText : shortText);
        } else if (change == "streamed") {
            QString text = shortText;
            for (int i = 0; i < 8; ++i) {
                text += QStringLiteral("\n\nParagraph %1 with **more** words.").arg(i);
                m_service->updateMessage(answer.id, text);
                shown->model()->flush();
                QApplication::processEvents();
            }
            m_service->updateMessage(answer.id, text + QStringLiteral("\n\nThe last [link](https://example.com/end)."));
            // The threads that rendered it end: what they made is drawn here without them.
            QTRY_VERIFY(view->bubbleDelegate()->isLaidOut(view->model()->index(1, 0), view->bubbleDelegate()->rowWidth()));
            // Waits for every pooled rendering thread to end, so the picture uses only what they
            // already produced.
            QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
        } else if (change == "narrower") {
            const int width = shown->width();
            // Narrows the window, then waits until the list has really shrunk.
            m_view->resize(m_view->width() - 100, m_view->height());
            QTRY_VERIFY(shown->width() < width);
        } else if (change == "dark") {
            QApplication::setPalette(AppThemes::darkPalette());
        }
        shown->model()->flush();

        // The reference is a list built from scratch on its own service and proposal controller,
        // with the same messages and size.
        LocalAIService freshService;
        freshService.setChatMessages(m_service->chatMessages());
        ProposalController freshProposals(&freshService);
        ChatMessagesList fresh(&freshService, &freshProposals);
        fresh.resize(shown->size());
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        // Both lists show the conversation whole, from the top; their heights may differ.
        const auto picture = [&](ChatTranscriptView *list) {
            // Grabs the top-left area both viewports share; the retrying comparison gives both
            // lists time to finish rendering.
            const QSize common = view->viewport()->size().boundedTo(fresh.view()->viewport()->size());
            return list->viewport()->grab(QRect(QPoint(0, 0), common)).toImage();
        };
        QTRY_COMPARE_WITH_TIMEOUT(picture(view), picture(fresh.view()), 20000);
        // A maximum of zero shows the conversation fits without scrolling, so both pictures start
        // at the top.
        QCOMPARE(view->verticalScrollBar()->maximum(), 0);
    }

    // The transcript paints in bands; what it draws is what one pass draws.
    void bandedPaintingDrawsTheSamePixels()
    {
        QList<ChatMessage> messages;
        // Twelve messages with bold text, code, links, lists and task items; the odd rows are
        // answers with a proposal card.
        for (int i = 0; i < 12; ++i)
            messages << message(i % 2 ? "assistant" : "user",
                                QStringLiteral("Message %1 with **bold** text, `code` and a [link](https://example.com).\n\n"
                                               "- a list item\n- [x] a task\n\n") .arg(i)
                                    + (i % 2 ? proposal("teh", "the") : QString()));
        m_service->setChatMessages(messages);
        ChatTranscriptView *view = transcript();
        QTRY_VERIFY(view->bubbleDelegate()->isLaidOut(view->model()->index(11, 0), view->bubbleDelegate()->rowWidth()));
        QScrollBar *bar = view->verticalScrollBar();
        // Scrolled halfway, so rows are cut at both edges of the viewport.
        bar->setValue(bar->maximum() / 2);
        QApplication::processEvents();
        const QImage banded = view->viewport()->grab().toImage();
        // One pass: every row drawn whole by the delegate, the background filled at once.
        QImage whole(banded.size(), banded.format());
        // The reference matches the grab's size, format and device pixel ratio, so the pixels
        // compare one to one.
        whole.setDevicePixelRatio(banded.devicePixelRatio());
        {
            QPainter painter(&whole);
            painter.fillRect(QRect(QPoint(0, 0), view->viewport()->size()), Color::chromeBackground(view->palette()));
            QStyleOptionViewItem option;
            option.initFrom(view);
            option.palette = view->palette();
            // Only rows that intersect the viewport are painted, each at its visual rectangle.
            for (int row = 0; row < view->model()->rowCount(); ++row) {
                const QModelIndex index = view->model()->index(row, 0);
                option.rect = view->visualRect(index);
                if (option.rect.intersects(view->viewport()->rect()))
                    view->bubbleDelegate()->paint(&painter, option, index);
            }
        }
        QCOMPARE(banded, whole);

        // Its scroll bar too: drawn as the style draws a scroll bar of its own.
        QScrollBar plain(Qt::Vertical);
        // A plain scroll bar with the same palette, range, page step, value and size, rendered
        // onto white in the same way as the transcript's own.
        plain.setPalette(bar->palette());
        plain.setRange(bar->minimum(), bar->maximum());
        plain.setPageStep(bar->pageStep());
        plain.setValue(bar->value());
        plain.resize(bar->size());
        const auto drawn = [](QScrollBar *scrollBar) {
            QImage image(scrollBar->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            scrollBar->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            return image;
        };
        QCOMPARE(drawn(bar), drawn(&plain));
    }

    void scrollsOnCountChangesNotOnStreamedText()
    {
        QList<ChatMessage> messages;
        // Sixty messages fill far more than the viewport, and a new list scrolls to its end.
        for (int i = 0; i < 60; ++i)
            messages << message(i % 2 ? "assistant" : "user", QStringLiteral("Message %1\n\nwith a second paragraph").arg(i));
        m_service->setChatMessages(messages);
        QScrollBar *bar = transcript()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        QTRY_COMPARE(bar->value(), bar->maximum());
        bar->setValue(0);
        // Changing a row's text does not change the count, so the view stays at the top.
        m_service->updateMessage(messages.last().id, QStringLiteral("Changed text that is longer\n\nand longer"));
        m_view->chat()->messagesList()->model()->flush();
        QApplication::processEvents();
        QCOMPARE(bar->value(), 0);
        // The ten-message list changes the count, so it scrolls to the end again.
        m_service->setChatMessages(messages.mid(0, 10));
        QTRY_COMPARE(bar->value(), bar->maximum());
        // A long status under the list takes more lines: the end stays in view.
        const int before = bar->maximum();
        // The status repeats a sentence eight times so that it needs several lines.
        m_service->setContextStatus(QStringLiteral("AI error: ") + QString(QStringLiteral("the model server stopped answering ")).repeated(8));
        QTRY_VERIFY(bar->maximum() > before);
        QTRY_COMPARE(bar->value(), bar->maximum());
        // Shown to its end, a last answer that grows grows below the rows in view.
        ChatTranscriptView *view = transcript();
        for (int row = 0; row < 10; ++row)
            QTRY_VERIFY(view->bubbleDelegate()->isLaidOut(view->model()->index(row, 0), view->bubbleDelegate()->rowWidth()));
        QTRY_COMPARE(bar->value(), bar->maximum());
        const int end = bar->value();
        // Message 9 is the last of the ten shown. Its growth raises the maximum while the value
        // stays where it was.
        m_service->updateMessage(messages.at(9).id, QStringLiteral("Longer now.\n\n").repeated(12));
        m_view->chat()->messagesList()->model()->flush();
        QTRY_VERIFY(bar->maximum() > end);
        QApplication::processEvents();
        QCOMPARE(bar->value(), end);
        // The end is out of view now: a shorter panel keeps the rows in view where they are.
        const int height = view->viewport()->height();
        // Shrinking the panel by 40 pixels must not move the scroll value either.
        m_view->resize(m_view->width(), m_view->height() - 40);
        QTRY_VERIFY(view->viewport()->height() < height);
        QApplication::processEvents();
        QCOMPARE(bar->value(), end);
    }
};

QTEST_MAIN(TestChatSession)
#include "tst_chatsession.moc"
