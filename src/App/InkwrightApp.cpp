/*
 * Sets up the QApplication and routes every way of quitting through AppDelegate. The constructor
 * connects the Unix signals and the delegate's quitConfirmed to QCoreApplication::quit, and
 * aboutToQuit to prepareForTermination; event() turns each unconfirmed Quit event into
 * requestQuit. run() claims the single instance first, then builds the main window and opens the
 * files named at launch; later launches reach openAndRaise through activationRequested.
 */
#include "InkwrightApp.h"

#include "AppDelegate.h"
#include "MainWindow.h"
#include "SettingsWindow.h"
#include "UnixSignalWatcher.h"
#include "UpdateManager.h"

#include "ContentView.h"
#include "Foundation/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <QStyleFactory>
#include <QTimer>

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
    // A SIGTERM or SIGINT calls quit(), whose Quit event reaches event() like any other, so it too
    // waits for pending edits.
    m_signals = new UnixSignalWatcher({SIGTERM, SIGINT}, this);
    connect(m_signals, &UnixSignalWatcher::signalReceived, this, [] { QCoreApplication::quit(); });
    // This second quit() passes event(), since the delegate now reports the quit as confirmed.
    connect(m_delegate, &AppDelegate::quitConfirmed, this, [] { QCoreApplication::quit(); });
    connect(this, &QCoreApplication::aboutToQuit, m_delegate, &AppDelegate::prepareForTermination);
    m_instance = new SingleInstance(QString(), this);
    connect(m_instance, &SingleInstance::activationRequested, this, &InkwrightApp::openAndRaise);
}

// Both windows are created without a parent, so they are deleted here.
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

QStringList InkwrightApp::fileArguments(const QStringList &arguments, const QString &workingFolder)
{
    QStringList files;
    const QDir folder(workingFolder);
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument.isEmpty() || argument.startsWith(u'-'))
            continue;
        const QUrl url(argument);
        if (url.isLocalFile())
            files.append(QDir::cleanPath(url.toLocalFile()));
        else
            files.append(QDir::cleanPath(folder.absoluteFilePath(argument)));
    }
    return files;
}

int InkwrightApp::run()
{
    const QStringList files = fileArguments(arguments(), QDir::currentPath());
    // A secondary instance has handed its files over and leaves before any window exists; a
    // failure prints the error and exits with 1.
    switch (m_instance->start(files)) {
    case SingleInstance::Role::Secondary:
        return 0;
    case SingleInstance::Role::Failed:
        std::fprintf(stderr, "%s\n", qPrintable(m_instance->errorString()));
        return 1;
    case SingleInstance::Role::Primary:
        // The primary role can still carry a message, which is printed without stopping the
        // launch.
        if (!m_instance->errorString().isEmpty())
            std::fprintf(stderr, "%s\n", qPrintable(m_instance->errorString()));
        break;
    }

    m_mainWindow = new MainWindow(m_delegate, m_updates, [this] { showSettings(); });
    // Closing must not delete the window: the quit may still be cancelled, and the destructor
    // deletes it.
    m_mainWindow->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(m_mainWindow, &MainWindow::firstShown, this, [] {
        std::puts("Main window shown");
        std::fflush(stdout);
    });
    // Launching finishes first, so the server is on its way before the window is built up.
    m_delegate->finishLaunching();
    m_mainWindow->show();
    // Files named at launch open once the window has restored the last workspace.
    if (!files.isEmpty())
        QTimer::singleShot(0, this, [this, files] { openAndRaise(files); });
    return exec();
}

void InkwrightApp::openAndRaise(const QStringList &files)
{
    // Activation requests that arrive before run() has built the window are dropped.
    if (!m_mainWindow)
        return;
    QList<QUrl> urls;
    urls.reserve(files.size());
    for (const QString &file : files)
        urls.append(QUrl::fromLocalFile(file));
    m_mainWindow->contentView()->openDocuments(urls);
    // Clears only the minimized flag and keeps the other window states.
    m_mainWindow->setWindowState((m_mainWindow->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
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
