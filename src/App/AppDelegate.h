#pragma once

#include "Documents/DocumentStore.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QUrl>

#include <functional>
#include <optional>

// Launch and shutdown of the application: starts the companion server, defers a quit until
// pending document edits are written, and saves the assistant session and stops the server
// at termination. Never shows anything itself; the window reacts to its signals.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // What the delegate drives; the defaults are the shared document store and assistant service.
    struct Services {
        std::function<QFuture<QList<DocumentSaveFailure>>()> flushAll;
        std::function<void()> startServer;
        std::function<void()> stopServer;
        std::function<std::optional<QUrl>()> activeFileURL;
        std::function<void(const QUrl &)> saveSession;
        // Carries out to its end what an editor is still doing to the text (a long format
        // command goes in slices), before the pending edits are written.
        std::function<void()> finishEditing;
    };
    static Services sharedServices();

    explicit AppDelegate(QObject *parent = nullptr);
    explicit AppDelegate(Services services, QObject *parent = nullptr);

    // A test run without the companion server (INKWRIGHT_TEST_RUN set, not to "with-server").
    static bool isTestRun(const QProcessEnvironment &environment);

    // Queues the window styling, then starts the server unless this is a test run.
    void finishLaunching(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    // Applies the stored "appTheme" to every window.
    static void styleWindows();

    // A quit request from the menu, the window, the system or a signal. Pending edits are
    // written first; if a write fails the quit is cancelled once (quitCancelled), and the
    // next request goes ahead whatever happens, unless the user chose to stay().
    void requestQuit();
    // The user's answers to a cancelled quit: leave without the edits that could not be written
    // (no second attempt, so no second failure report), or stay, and be asked again next time.
    void quitAnyway();
    void stay();
    bool isQuitConfirmed() const { return m_phase == Phase::confirmed; }
    bool isFlushing() const { return m_phase == Phase::flushing; }

    // Saves the active document's session, then stops the server (waiting for it to exit).
    void prepareForTermination();

signals:
    void quitConfirmed();
    void quitCancelled(const QList<DocumentSaveFailure> &failures);

private:
    enum class Phase { idle, flushing, confirmed };

    Services m_services;
    Phase m_phase = Phase::idle;
    bool m_nextQuitGoesAhead = false;
    bool m_terminated = false;
};
