/*
 * Tests the app delegate's quit, termination and launch paths and the main window's menus. A
 * Recorder stands in for the delegate's services: it logs calls and counts flushes, while the real
 * document store writes into a temporary folder. initTestCase sets a one-minute autosave delay, so
 * only flushes and explicit saves write during a test. init clears the workspace settings, and
 * cleanup resets the theme and discards texts that can never be written, so one failing test does
 * not spill into the next.
 */
#include "support/IsolatedHome.h"

#include "App/AppDelegate.h"
#include "App/ContentView.h"
#include "App/MainWindow.h"
#include "Assistant/SessionView.h"
#include "Editing/EditorAreaView.h"
#include "App/UnixSignalWatcher.h"
#include "App/UpdateManager.h"
#include "Foundation/NotificationCenter.h"
#include "WidgetKit/AppTheme.h"
#include "WidgetKit/Color.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <utility>

namespace {

// The delegate over the real document store, with the assistant service replaced by a log.
struct Recorder {
    // The calls made, in order, e.g. "save today.md" then "stop".
    QStringList calls;
    // What the delegate gets back as the active file; nullopt means there is none.
    std::optional<QUrl> active;
    int flushes = 0;

    AppDelegate::Services services()
    {
        AppDelegate::Services s;
        // Counts each flush, then hands it to the real store, so files really get written.
        s.flushAll = [this] {
            ++flushes;
            return DocumentStore::shared().flushAll();
        };
        s.startServer = [this] { calls << "start"; };
        s.stopServer = [this] { calls << "stop"; };
        s.activeFileURL = [this] { return active; };
        s.saveSession = [this](const QUrl &url) { calls << "save " + url.fileName(); };
        return s;
    }
};

// The first action anywhere under the window whose text matches exactly, or null.
QAction *findAction(QWidget *window, const QString &text)
{
    for (QAction *action : window->findChildren<QAction *>()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

class TestAppDelegate : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_home.setUp();
        QVERIFY(m_dir.isValid());
        // Long enough that scheduled saves stay pending until a test flushes them.
        DocumentStore::shared().setAutosaveDelayForTesting(60 * 1000);
    }
    void init() { IsolatedHome::clearWorkspaceKeys(); }
    void cleanup()
    {
        AppThemes::apply(AppTheme::system);
        // Leave nothing pending for later tests, even after a failure: a text that can never be
        // written would fail every later flush and raise the editor pane's save alert over their windows.
        for (const QUrl &url : std::exchange(m_unwritable, {}))
            DocumentStore::shared().discardPending(url).waitForFinished();
    }

    // The second requestQuit comes while the first flush is still running; exactly one
    // confirmation shows that the two were merged.
    void quitWritesPendingEditsFirst()
    {
        Recorder recorder;
        AppDelegate delegate(recorder.services());
        const QString path = m_dir.filePath("pending.md");
        DocumentStore::shared().scheduleSave(QStringLiteral("written before quitting\n"), QUrl::fromLocalFile(path));
        QSignalSpy confirmed(&delegate, &AppDelegate::quitConfirmed);
        delegate.requestQuit();
        QVERIFY(delegate.isFlushing());
        delegate.requestQuit(); // merged into the running one
        QTRY_COMPARE(confirmed.count(), 1);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("written before quitting\n"));
    }

    void failedWriteCancelsTheQuitOnce()
    {
        Recorder recorder;
        AppDelegate delegate(recorder.services());
        // A missing parent folder makes the write fail, whoever runs the test.
        const QUrl target = QUrl::fromLocalFile(m_dir.filePath("missing/folder/doc.md"));
        // The save stays pending until the quit flushes it.
        DocumentStore::shared().scheduleSave(QStringLiteral("text"), target);
        QSignalSpy confirmed(&delegate, &AppDelegate::quitConfirmed);
        QSignalSpy cancelled(&delegate, &AppDelegate::quitCancelled);

        delegate.requestQuit();
        QTRY_COMPARE(cancelled.count(), 1);
        QCOMPARE(confirmed.count(), 0);
        QVERIFY(!delegate.isQuitConfirmed());
        // The cancellation carries the failed saves; here there is one, for the target.
        const auto failures = cancelled.first().first().value<QList<DocumentSaveFailure>>();
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.first().url, target);

        delegate.requestQuit(); // the second request goes ahead
        QTRY_COMPARE(confirmed.count(), 1);
        QCOMPARE(cancelled.count(), 1);
        QVERIFY(delegate.isQuitConfirmed());
        // The text can never be written; later tests must not see it fail again.
        DocumentStore::shared().discardPending(target).waitForFinished();
    }

    // The autosave of a file failed (the pane said so) and the user quits: the quit flush fails
    // again, and one alert (not the pane's and the window's) names the file and offers the choice.
    void failedWriteAtQuitShowsOneAlert_data()
    {
        QTest::addColumn<bool>("quitAnyway");
        QTest::newRow("don't quit") << false;
        QTest::newRow("quit anyway") << true;
    }
    // saveNow makes the write fail once, so the editor pane raises its alert before the quit.
    // Closing the window then flushes again, fails again, and must leave only the window's alert
    // visible.
    void failedWriteAtQuitShowsOneAlert()
    {
        QFETCH(bool, quitAnyway);
        Recorder recorder;
        AppDelegate delegate(recorder.services());
        MainWindow window(&delegate, nullptr, {});
        window.contentView()->findChild<SessionView *>()->setActiveFileSink([](const auto &) {});
        window.show();
        auto visibleAlerts = [] {
            QList<QWidget *> alerts;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (qobject_cast<QMessageBox *>(widget) && widget->isVisible())
                    alerts.append(widget);
            }
            return alerts;
        };
        const QUrl target = QUrl::fromLocalFile(m_dir.filePath("nope/x.md"));
        // Recorded before the save is scheduled, so cleanup discards it even if a check below
        // fails.
        m_unwritable.append(target);
        DocumentStore::shared().scheduleSave(QStringLiteral("text"), target);
        DocumentStore::shared().saveNow(target);
        QTRY_VERIFY(window.contentView()->editorArea()->saveAlert());

        QSignalSpy cancelled(&delegate, &AppDelegate::quitCancelled);
        QSignalSpy confirmed(&delegate, &AppDelegate::quitConfirmed);
        window.close(); // closing the main window is a quit request
        QTRY_COMPARE(cancelled.count(), 1);
        QVERIFY(window.isVisible());
        QMessageBox *alert = window.saveFailureAlert();
        QTRY_VERIFY(alert && alert->isVisible());
        // The pane's alert is not shown alongside the window's alert.
        QCOMPARE(visibleAlerts(), QList<QWidget *>{alert});
        QCOMPARE(alert->windowTitle(), QStringLiteral("Couldn’t Save Document"));
        QCOMPARE(alert->text(), QStringLiteral("Your changes to “x.md” could not be saved."));
        QVERIFY2(alert->informativeText().startsWith(QStringLiteral("“x.md” in %1: ").arg(m_dir.filePath("nope"))),
                 qPrintable(alert->informativeText()));
        QVERIFY(alert->informativeText().endsWith(QStringLiteral("If you quit now, these changes are lost.")));
        auto *quit = alert->findChild<QPushButton *>("quitAnyway");
        auto *stay = alert->findChild<QPushButton *>("dontQuit");
        QVERIFY(quit && stay);
        QCOMPARE(quit->text(), QStringLiteral("Quit Anyway"));
        QCOMPARE(stay->text(), QStringLiteral("Don’t Quit"));
        // Don't Quit is the default, so pressing Enter keeps the app open.
        QCOMPARE(alert->defaultButton(), stay);

        // Closing the window flushed once; the earlier saveNow does not go through the services.
        QCOMPARE(recorder.flushes, 1);
        if (quitAnyway) {
            quit->click();
            QCOMPARE(confirmed.count(), 1);
            QVERIFY(delegate.isQuitConfirmed());
            // No second write, so no second failure report on the way out.
            QCOMPARE(recorder.flushes, 1);
            QVERIFY(visibleAlerts().isEmpty());
        } else {
            stay->click();
            QTRY_VERIFY(visibleAlerts().isEmpty());
            QCOMPARE(confirmed.count(), 0);
            QVERIFY(window.isVisible());
            // Staying means the next quit asks again, with one alert again.
            window.close();
            QTRY_COMPARE(cancelled.count(), 2);
            QTRY_VERIFY(window.saveFailureAlert() && window.saveFailureAlert()->isVisible());
            QCOMPARE(visibleAlerts(), QList<QWidget *>{window.saveFailureAlert()});
            QCOMPARE(confirmed.count(), 0);
            window.saveFailureAlert()->findChild<QPushButton *>("dontQuit")->click();
        }
    }

    // The session is saved for the active file before the server stops, and a second
    // prepareForTermination call adds nothing. With no active file, only the server is stopped.
    void terminationSavesTheSessionThenStopsTheServer()
    {
        Recorder recorder;
        recorder.active = QUrl::fromLocalFile("/notes/today.md");
        AppDelegate delegate(recorder.services());
        delegate.prepareForTermination();
        delegate.prepareForTermination(); // once only
        QCOMPARE(recorder.calls, (QStringList{"save today.md", "stop"}));

        Recorder idle;
        AppDelegate other(idle.services());
        other.prepareForTermination();
        QCOMPARE(idle.calls, QStringList{"stop"});
    }

    // Setting the test-run variable, even to an empty value, suppresses the server start, except
    // with the value "with-server".
    void launchStartsTheServerUnlessUnderTest_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<bool>("starts");
        QTest::newRow("plain") << QStringList{"HOME=/tmp"} << true;
        QTest::newRow("test run, empty value") << QStringList{"INKWRIGHT_TEST_RUN="} << false;
        QTest::newRow("test run, any value") << QStringList{"INKWRIGHT_TEST_RUN=1"} << false;
        QTest::newRow("test run with the server") << QStringList{"INKWRIGHT_TEST_RUN=with-server"} << true;
    }
    void launchStartsTheServerUnlessUnderTest()
    {
        QFETCH(QStringList, environment);
        QFETCH(bool, starts);
        QProcessEnvironment env;
        // Splits at the first '=', so "INKWRIGHT_TEST_RUN=" gives the name with an empty value.
        for (const QString &entry : environment)
            env.insert(entry.section('=', 0, 0), entry.section('=', 1));
        Recorder recorder;
        AppDelegate delegate(recorder.services());
        delegate.finishLaunching(env);
        QCOMPARE(recorder.calls, starts ? QStringList{"start"} : QStringList{});
    }

    // Only the exact value "Dark" gives a dark palette; "dark" is treated like "System".
    void launchStylesWindowsFromTheStoredTheme_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("dark");
        QTest::newRow("Dark") << "Dark" << true;
        QTest::newRow("dark") << "dark" << false;
        QTest::newRow("System") << "System" << false;
    }
    void launchStylesWindowsFromTheStoredTheme()
    {
        QFETCH(QString, stored);
        QFETCH(bool, dark);
        // Stored before the delegate exists, so finishLaunching reads it.
        Settings::shared().setValue(AppThemes::SettingsKey, stored);
        Recorder recorder;
        AppDelegate delegate(recorder.services());
        QWidget window;
        window.show();
        delegate.finishLaunching(QProcessEnvironment());
        // QTRY waits until the shown window's palette reflects the theme.
        QTRY_COMPARE(Color::isDark(window.palette()), dark);
    }

    void menuCommandsPostTheirNotifications_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("notification");
        // Ctrl+= and Ctrl++ both post the zoom-in notification.
        QTest::newRow("Ctrl+N") << int(Qt::Key_N) << int(Qt::ControlModifier) << Notifications::CreateNewDocument;
        QTest::newRow("Ctrl+=") << int(Qt::Key_Equal) << int(Qt::ControlModifier) << Notifications::ZoomInFont;
        QTest::newRow("Ctrl++") << int(Qt::Key_Plus) << int(Qt::ControlModifier) << Notifications::ZoomInFont;
        QTest::newRow("Ctrl+-") << int(Qt::Key_Minus) << int(Qt::ControlModifier) << Notifications::ZoomOutFont;
    }
    void menuCommandsPostTheirNotifications()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, notification);
        Recorder recorder;
        AppDelegate delegate(recorder.services());
        MainWindow window(&delegate, nullptr, {});
        // The session view gets a sink that does nothing with the active file.
        window.contentView()->findChild<SessionView *>()->setActiveFileSink([](const auto &) {});
        // The editor pane answers "New Document…" with a save dialog; the user cancels it here.
        window.contentView()->editorArea()->setSaveChooser([](QWidget *, const auto &, auto done) { done(std::nullopt); });
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QSignalSpy posted(&NotificationCenter::instance(), &NotificationCenter::notified);
        QTest::keyClick(&window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(posted.count(), 1);
        QCOMPARE(posted.first().at(0).toString(), notification);
        // The second argument is the notification's payload, which must be empty for these
        // commands.
        QVERIFY(posted.first().at(1).toMap().isEmpty());
    }

    void menusAndTheirStates()
    {
        Recorder recorder;
        AppDelegate delegate(recorder.services());
        int settingsOpened = 0;
        // This update manager cannot check for updates, and the check below shows that the menu
        // entry is disabled.
        UpdateManager noUpdates(QProcessEnvironment(), QString(), QUrl(), "1.0", {});
        MainWindow window(&delegate, &noUpdates, [&] { ++settingsOpened; });
        for (const char *text : {"New Document…", "Settings…", "Quit", "Increase Font Size", "Decrease Font Size",
                                 "Check for Updates…"})
            QVERIFY2(findAction(&window, QString::fromUtf8(text)), text);
        QVERIFY(!findAction(&window, "Check for Updates…")->isEnabled());
        findAction(&window, "Settings…")->trigger();
        QCOMPARE(settingsOpened, 1);
        QStringList menus;
        for (QAction *menu : window.menuBar()->actions())
            menus << menu->text().remove('&');
        // The menu titles have their mnemonic ampersands removed before the comparison.
        QCOMPARE(menus, (QStringList{"File", "Format", "Help"}));
    }

    void signalsArriveOnTheMainThread()
    {
        UnixSignalWatcher watcher({SIGTERM, SIGINT});
        QSignalSpy received(&watcher, &UnixSignalWatcher::signalReceived);
        ::raise(SIGINT);
        // wait() runs the event loop, which is where the watcher reports the signal.
        QVERIFY(received.wait());
        QCOMPARE(received.first().first().toInt(), SIGINT);
    }

private:
    IsolatedHome m_home;
    QTemporaryDir m_dir;
    QList<QUrl> m_unwritable;
};

QTEST_MAIN(TestAppDelegate)
#include "tst_appdelegate.moc"
