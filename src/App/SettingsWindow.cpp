#include "SettingsWindow.h"

#include "Assistant/AISettingsView.h"
#include "Services/LocalAIService.h"

#include <QShortcut>
#include <QVBoxLayout>

SettingsWindow::SettingsWindow(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(tr("Settings"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AISettingsView(&LocalAIService::shared(), this));
    setFixedSize(sizeHint());
    // Closed from the keyboard as a preferences window is: Escape, or the platform's close keys.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
}
