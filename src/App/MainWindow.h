#pragma once

#include "Documents/DocumentStore.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <functional>

class AppDelegate;
class ContentView;
class QAction;

class UpdateManager;
struct UpdateInfo;

// The main window: the content view and the application's menus. Closing it is a quit request.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(AppDelegate *delegate, UpdateManager *updates, std::function<void()> openSettings,
               QWidget *parent = nullptr);

    ContentView *contentView() const { return m_content; }
    // Posts a menu notification on the main thread, with no user info.
    static void postMenuNotification(const QString &name);

    // The alert shown when a quit was cancelled because edits could not be written: it names the
    // files and offers to quit anyway or stay. It stands in for the editor pane's own save alert
    // about the same failed writes, so one failure shows one alert.
    void showSaveFailure(const QList<DocumentSaveFailure> &failures);
    QMessageBox *saveFailureAlert() const { return m_saveFailureAlert; }
    void showUpdateAvailable(const UpdateInfo &info);
    void showUpToDate();
    void showUpdateCheckFailed(const QString &message);

signals:
    // Emitted once, the first time the window is on screen.
    void firstShown();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildMenus(UpdateManager *updates, std::function<void()> openSettings);
    void openMessage(QMessageBox *box);

    AppDelegate *m_delegate;
    ContentView *m_content;
    QAction *m_checkForUpdates = nullptr;
    QPointer<QMessageBox> m_saveFailureAlert;
    bool m_shown = false;
};
