#include "SettingsWindow.h"

#include "Assistant/AISettingsView.h"
#include "Services/LocalAIService.h"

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
}
