#include "AppDelegate.h"

#include "Editing/WYSIWYGEditor.h"
#include "Services/LocalAIService.h"
#include "TestRunSwitch.h"
#include "WidgetKit/AppTheme.h"

#include <QApplication>
#include <QTimer>

AppDelegate::Services AppDelegate::sharedServices()
{
    Services services;
    services.flushAll = [] { return DocumentStore::shared().flushAll(); };
    services.startServer = [] { LocalAIService::shared().startServer(); };
    services.stopServer = [] {
        LocalAIService::shared().stopServer();
        // Stopping ends an answer being generated, which saves its session: let it land.
        LocalAIService::shared().sessionWritesDone().waitForFinished();
    };
    services.activeFileURL = [] { return LocalAIService::shared().activeFileURL(); };
    // Called at exit: the write runs on the session store's thread and must land before the
    // process ends.
    services.saveSession = [](const QUrl &url) { LocalAIService::shared().saveSession(url).waitForFinished(); };
    services.finishEditing = [] {
        for (QWidget *widget : QApplication::allWidgets())
            if (auto *editor = qobject_cast<WYSIWYGEditor *>(widget))
                editor->finishCommand();
    };
    return services;
}

AppDelegate::AppDelegate(QObject *parent)
    : AppDelegate(sharedServices(), parent)
{
}

AppDelegate::AppDelegate(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

bool AppDelegate::isTestRun(const QProcessEnvironment &environment)
{
    return TestRunSwitch::mode(environment) == TestRunSwitch::Mode::withoutServer;
}

void AppDelegate::finishLaunching(const QProcessEnvironment &environment)
{
    QTimer::singleShot(0, this, &AppDelegate::styleWindows);
    if (isTestRun(environment))
        return;
    m_services.startServer();
}

void AppDelegate::styleWindows()
{
    AppThemes::apply(AppThemes::stored());
}

void AppDelegate::requestQuit()
{
    if (m_phase != Phase::idle)
        return;
    m_phase = Phase::flushing;
    // The file gets a command under way whole, never the part of it done so far.
    if (m_services.finishEditing)
        m_services.finishEditing();
    const bool goAhead = m_nextQuitGoesAhead;
    m_services.flushAll()
        .then(this,
              [this, goAhead](const QList<DocumentSaveFailure> &failures) {
                  if (!failures.isEmpty() && !goAhead) {
                      // Quitting now would lose the edits that could not be written: stay, say
                      // so, and let the user's next quit request go through.
                      m_phase = Phase::idle;
                      m_nextQuitGoesAhead = true;
                      emit quitCancelled(failures);
                      return;
                  }
                  m_phase = Phase::confirmed;
                  emit quitConfirmed();
              })
        .onCanceled(this, [this] {
            // A store that can no longer answer must not keep the application from quitting.
            if (m_phase != Phase::flushing)
                return;
            m_phase = Phase::confirmed;
            emit quitConfirmed();
        });
}

void AppDelegate::quitAnyway()
{
    if (m_phase != Phase::idle)
        return;
    m_phase = Phase::confirmed;
    emit quitConfirmed();
}

void AppDelegate::stay()
{
    m_nextQuitGoesAhead = false;
}

void AppDelegate::prepareForTermination()
{
    if (m_terminated)
        return;
    m_terminated = true;
    if (const std::optional<QUrl> active = m_services.activeFileURL())
        m_services.saveSession(*active);
    m_services.stopServer();
}
