#pragma once

#include <QWidget>

// The settings window. The assistant settings form fills it in a later step.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(QWidget *parent = nullptr);
};
