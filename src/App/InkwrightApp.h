#pragma once

#include <QApplication>

class AppDelegate;
class MainWindow;
class SettingsWindow;
class UnixSignalWatcher;
class UpdateManager;

// The application: its delegate, the update hook-up, the main window and the settings window.
// Every quit request (menu, window, system, SIGTERM/SIGINT) is deferred until the delegate
// has written pending edits.
class InkwrightApp : public QApplication {
    Q_OBJECT
public:
    InkwrightApp(int &argc, char **argv);
    ~InkwrightApp() override;

    AppDelegate *delegate() const { return m_delegate; }
    MainWindow *mainWindow() const { return m_mainWindow; }
    void showSettings();

    // Finishes launching, shows the main window and runs the event loop.
    int run();

protected:
    bool event(QEvent *event) override;

private:
    AppDelegate *m_delegate;
    UpdateManager *m_updates;
    UnixSignalWatcher *m_signals;
    MainWindow *m_mainWindow = nullptr;
    SettingsWindow *m_settingsWindow = nullptr;
};
