/*
 * Hosts the ContentView, builds the File, Format and Help menus and shows the application's
 * alerts. Menu commands post a notification by name, call the settings callback, or call
 * QCoreApplication::quit, which the application defers to AppDelegate; closing the window takes
 * the same deferred route. When the delegate cancels a quit, showSaveFailure offers Quit Anyway
 * and Don't Quit and passes the answer back to the delegate. Results from the UpdateController
 * become window-modal message boxes that delete themselves once closed.
 */
#include "MainWindow.h"

#include "AppDelegate.h"
#include "ContentView.h"
#include "UpdateController.h"
#include "UpdateManager.h"

#include "Editing/EditorAreaView.h"
#include "Foundation/NotificationCenter.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>

MainWindow::MainWindow(AppDelegate *delegate, UpdateManager *updates, std::function<void()> openSettings,
                       QWidget *parent)
    : QMainWindow(parent)
    , m_delegate(delegate)
    , m_content(new ContentView(this))
{
    setObjectName(QStringLiteral("mainWindow"));
    setCentralWidget(m_content);
    resize(1360, 820);
    buildMenus(updates, std::move(openSettings));
    // Without a delegate no save failure alert is shown, and closeEvent closes at once.
    if (m_delegate)
        connect(m_delegate, &AppDelegate::quitCancelled, this, &MainWindow::showSaveFailure);
}

// Menu commands reach the views only through NotificationCenter; whatever observes the name acts
// on it.
void MainWindow::postMenuNotification(const QString &name)
{
    NotificationCenter::instance().post(name);
}

void MainWindow::buildMenus(UpdateManager *updates, std::function<void()> openSettings)
{
    QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
    QAction *newDocument = file->addAction(QStringLiteral("New Document…"));
    newDocument->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(newDocument, &QAction::triggered, this, [] { postMenuNotification(Notifications::CreateNewDocument); });
    file->addSeparator();
    QAction *settings = file->addAction(QStringLiteral("Settings…"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    // The callback may be empty, so it is checked on each trigger.
    connect(settings, &QAction::triggered, this, [openSettings] {
        if (openSettings)
            openSettings();
    });
    file->addSeparator();
    QAction *quit = file->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    // This quit is held back by the application until the delegate has written the pending edits.
    connect(quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });

    QMenu *format = menuBar()->addMenu(QStringLiteral("F&ormat"));
    QAction *zoomIn = format->addAction(QStringLiteral("Increase Font Size"));
    // Ctrl+= as well, for keyboards where "+" needs Shift.
    zoomIn->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    connect(zoomIn, &QAction::triggered, this, [] { postMenuNotification(Notifications::ZoomInFont); });
    QAction *zoomOut = format->addAction(QStringLiteral("Decrease Font Size"));
    zoomOut->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
    connect(zoomOut, &QAction::triggered, this, [] { postMenuNotification(Notifications::ZoomOutFont); });

    QMenu *help = menuBar()->addMenu(QStringLiteral("&Help"));
    m_checkForUpdates = help->addAction(QStringLiteral("Check for Updates…"));
    // The enabled state is set once, when the menu is built.
    m_checkForUpdates->setEnabled(updates && updates->canCheckForUpdates());
    connect(m_checkForUpdates, &QAction::triggered, this, [updates] {
        if (updates)
            updates->checkForUpdates();
    });
    // The signals are connected only when a controller exists. An available update is always
    // shown, its second argument unused; "up to date" and a failed check are shown only when the
    // user asked.
    if (updates && updates->updaterController()) {
        UpdateController *controller = updates->updaterController();
        connect(controller, &UpdateController::updateAvailable, this,
                [this](const UpdateInfo &info, bool) { showUpdateAvailable(info); });
        connect(controller, &UpdateController::upToDate, this, [this](bool userInitiated) {
            if (userInitiated)
                showUpToDate();
        });
        connect(controller, &UpdateController::checkFailed, this, [this](const QString &message, bool userInitiated) {
            if (userInitiated)
                showUpdateCheckFailed(message);
        });
    }
}

void MainWindow::openMessage(QMessageBox *box)
{
    // Each alert deletes itself on close, and open() returns at once, so the window-modal box
    // never blocks the caller.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void MainWindow::showSaveFailure(const QList<DocumentSaveFailure> &failures)
{
    // The window may have been on its way out; the user needs it back to act on the alert.
    if (!isVisible())
        show();
    // The quit flush reported the same writes to the editor pane, which opened its own alert just
    // before this one; this alert says everything, with the choice that matters now.
    for (QMessageBox *earlier : {m_content->editorArea()->saveAlert(), m_saveFailureAlert.data()}) {
        if (earlier) {
            earlier->hide();
            earlier->deleteLater();
        }
    }

    // Example: a failure for /home/u/a.md with the message "Permission denied" gives the line
    // "“a.md” in /home/u: Permission denied".
    QStringList lines;
    for (const DocumentSaveFailure &failure : failures) {
        const QFileInfo file(failure.url.toLocalFile());
        lines.append(tr("“%1” in %2: %3").arg(file.fileName(), QDir::toNativeSeparators(file.path()), failure.message));
    }
    QString text;
    // One failure names its file, several give a count through %n, and an empty list still gives
    // general wording.
    if (failures.size() == 1)
        text = tr("Your changes to “%1” could not be saved.").arg(QFileInfo(failures.first().url.toLocalFile()).fileName());
    else if (failures.isEmpty())
        text = tr("Your changes could not be saved.");
    else
        text = tr("Your changes to %n documents could not be saved.", nullptr, int(failures.size()));
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Couldn’t Save Document"), text, QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("saveFailureAlert"));
    box->setInformativeText(lines.join(u'\n') + QStringLiteral("\n\n")
                            + tr("If you quit now, these changes are lost."));
    QPushButton *quit = box->addButton(tr("Quit Anyway"), QMessageBox::DestructiveRole);
    quit->setObjectName(QStringLiteral("quitAnyway"));
    QPushButton *stay = box->addButton(tr("Don’t Quit"), QMessageBox::RejectRole);
    stay->setObjectName(QStringLiteral("dontQuit"));
    // Don't Quit is both the default and the Escape button, so Enter keeps the application open
    // rather than losing the edits.
    box->setDefaultButton(stay);
    box->setEscapeButton(stay);
    // The delegate may be null, so each button checks it when clicked.
    AppDelegate *delegate = m_delegate;
    // quitAnyway confirms without writing again; stay makes the next quit request write again, and
    // that request can be cancelled once more.
    connect(quit, &QPushButton::clicked, this, [delegate] {
        if (delegate)
            delegate->quitAnyway();
    });
    connect(stay, &QPushButton::clicked, this, [delegate] {
        if (delegate)
            delegate->stay();
    });
    // Kept so that a later failure alert can close this one first.
    m_saveFailureAlert = box;
    openMessage(box);
}

void MainWindow::showUpdateAvailable(const UpdateInfo &info)
{
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Update Available"),
                                QStringLiteral("Inkwright %1 is available. You have %2.")
                                    .arg(info.version, QCoreApplication::applicationVersion()),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("updateAvailableAlert"));
    QPushButton *notes = box->addButton(QStringLiteral("View Release Notes"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    const QUrl url = info.releaseNotesURL;
    // Only View Release Notes does anything; Later just closes the box.
    connect(notes, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
    openMessage(box);
}

void MainWindow::showUpToDate()
{
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("You’re Up to Date"),
                                QStringLiteral("Inkwright %1 is the newest version available.")
                                    .arg(QCoreApplication::applicationVersion()),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("upToDateAlert"));
    openMessage(box);
}

void MainWindow::showUpdateCheckFailed(const QString &message)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Couldn’t Check for Updates"), message,
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("updateCheckFailedAlert"));
    openMessage(box);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closing the main window quits, through the same deferred quit as the menu.
    if (!m_delegate || m_delegate->isQuitConfirmed()) {
        event->accept();
        return;
    }
    event->ignore();
    m_delegate->requestQuit();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // firstShown is emitted on the first show only; the application prints a line to stdout on it.
    if (m_shown)
        return;
    m_shown = true;
    emit firstShown();
}
