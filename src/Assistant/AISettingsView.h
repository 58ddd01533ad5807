#pragma once

#include <QProcessEnvironment>
#include <QWidget>

#include <functional>

class LocalAIService;
class QComboBox;
class QLabel;
class QPushButton;

// The settings window's form: which local model the companion server runs, what that means,
// which engine answers, and the button that applies the choice by restarting the server.
class AISettingsView : public QWidget {
    Q_OBJECT
public:
    explicit AISettingsView(LocalAIService *service, QWidget *parent = nullptr);

    // Installed memory in bytes (the service's figure by default); tests pin it.
    void setPhysicalMemoryProvider(std::function<quint64()> provider);

    QString selection() const;
    void setSelection(const QString &tag);
    void applyAndRestart();

    QComboBox *picker() const { return m_picker; }
    QPushButton *applyButton() const { return m_apply; }
    QString warningText() const;
    QString memoryText() const;
    QString engineText() const;

public slots:
    void refresh();

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuildPicker();
    void applyColours();

    LocalAIService *m_service;
    std::function<quint64()> m_memory;
    std::function<quint64()> m_reportedMemory;
    QProcessEnvironment m_environment;
    QComboBox *m_picker;
    QLabel *m_name;
    QLabel *m_details;
    QLabel *m_summary;
    QWidget *m_warning;
    QLabel *m_warningIcon;
    QLabel *m_warningText;
    QLabel *m_memoryValue;
    QLabel *m_engineValue;
    QPushButton *m_apply;
    QLabel *m_footer;
    bool m_rebuilding = false;
};
