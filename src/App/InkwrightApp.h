#pragma once

#include <QApplication>

class AppDelegate;
class MainWindow;
class SettingsWindow;
class SingleInstance;
class UnixSignalWatcher;
class UpdateManager;

// The application: its delegate, the update hook-up, the main window and the settings window.
// Every quit request (menu, window, system, SIGTERM/SIGINT) is deferred until the delegate
// has written pending edits. It runs once per user: a later launch hands its file arguments
// to the running instance, which opens them and comes forward.
class InkwrightApp : public QApplication {
    Q_OBJECT
public:
    InkwrightApp(int &argc, char **argv);
    ~InkwrightApp() override;

    AppDelegate *delegate() const { return m_delegate; }
    MainWindow *mainWindow() const { return m_mainWindow; }
    void showSettings();

    // Becomes the user's instance (or hands the files over to the running one and returns 0),
    // then finishes launching, shows the main window and runs the event loop.
    int run();

    // The documents named on the command line, as absolute paths; options are left out.
    static QStringList fileArguments(const QStringList &arguments, const QString &workingFolder);

protected:
    bool event(QEvent *event) override;

private:
    void openAndRaise(const QStringList &files);

    AppDelegate *m_delegate;
    UpdateManager *m_updates;
    UnixSignalWatcher *m_signals;
    MainWindow *m_mainWindow = nullptr;
    SettingsWindow *m_settingsWindow = nullptr;
    SingleInstance *m_instance;
};
