#pragma once

#include <QWidget>

// The settings window: the assistant settings form.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(QWidget *parent = nullptr);
};
