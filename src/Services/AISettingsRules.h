#pragma once

#include "AIModelOption.h"

#include <QList>
#include <QLocale>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

// The decisions of the assistant settings form, free of widgets. Memory is always the figure
// the service uses (installed memory rounded up to a whole GiB), so the form never contradicts
// the automatic choice.
namespace AISettingsRules {
struct PickerRow {
    QString tag; // "automatic" or a model id
    QString label;
};

quint64 installedGiB(quint64 physicalMemory);
QList<PickerRow> pickerRows(quint64 physicalMemory);
AIModelOption resolvedSelection(const QString &selection, quint64 physicalMemory);
// "3B parameters · 8,192 token context".
QString detailsLine(const AIModelOption &model, const QLocale &locale = QLocale());
// The warning when the model expects more memory than is installed.
std::optional<QString> memoryWarning(const AIModelOption &model, quint64 physicalMemory);
QString memoryLine(quint64 physicalMemory);
bool applyEnabled(bool isGenerating, bool isServerRunning, const AIModelOption &resolved,
                  const AIModelOption &active);

// Which engine answers: the built-in offline assistant, or the model server named by the
// environment the companion server inherits.
struct Engine {
    bool builtIn = true;
    QString serverURL;
    QString model; // the model name sent upstream
};
Engine engine(const QProcessEnvironment &environment, const AIModelOption &resolved);
QString engineLine(const Engine &engine);
QString footer(const Engine &engine);
} // namespace AISettingsRules
