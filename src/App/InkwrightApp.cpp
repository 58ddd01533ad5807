#include "InkwrightApp.h"

#include "AppDelegate.h"
#include "MainWindow.h"
#include "SettingsWindow.h"
#include "UnixSignalWatcher.h"
#include "UpdateManager.h"

#include <QStyleFactory>

#include <csignal>
#include <cstdio>

InkwrightApp::InkwrightApp(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Inkwright"));
    setOrganizationName(QStringLiteral("Inkwright"));
    setApplicationDisplayName(QStringLiteral("Inkwright"));
    setApplicationVersion(QStringLiteral(INKWRIGHT_VERSION));
    setDesktopFileName(QStringLiteral("inkwright"));
    // One look everywhere, so the light and dark palettes mean the same on every desktop.
    setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    setQuitOnLastWindowClosed(true);

    m_delegate = new AppDelegate(this);
    m_updates = &UpdateManager::shared();
    m_signals = new UnixSignalWatcher({SIGTERM, SIGINT}, this);
    connect(m_signals, &UnixSignalWatcher::signalReceived, this, [] { QCoreApplication::quit(); });
    connect(m_delegate, &AppDelegate::quitConfirmed, this, [] { QCoreApplication::quit(); });
    connect(this, &QCoreApplication::aboutToQuit, m_delegate, &AppDelegate::prepareForTermination);

    m_mainWindow = new MainWindow(m_delegate, m_updates, [this] { showSettings(); });
    m_mainWindow->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(m_mainWindow, &MainWindow::firstShown, this, [] {
        std::puts("Main window shown");
        std::fflush(stdout);
    });
}

InkwrightApp::~InkwrightApp()
{
    delete m_settingsWindow;
    delete m_mainWindow;
}

void InkwrightApp::showSettings()
{
    if (!m_settingsWindow)
        m_settingsWindow = new SettingsWindow;
    m_settingsWindow->show();
    m_settingsWindow->raise();
    m_settingsWindow->activateWindow();
}

int InkwrightApp::run()
{
    // Launching finishes first, so the server is on its way before the window is built up.
    m_delegate->finishLaunching();
    m_mainWindow->show();
    return exec();
}

bool InkwrightApp::event(QEvent *event)
{
    if (event->type() == QEvent::Quit && !m_delegate->isQuitConfirmed()) {
        // Answered later: the delegate confirms once pending edits are written.
        event->ignore();
        m_delegate->requestQuit();
        return true;
    }
    return QApplication::event(event);
}
