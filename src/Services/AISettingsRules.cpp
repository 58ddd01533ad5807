/*
 * Turns the model catalogue, a memory figure and the process environment into the rows, texts and
 * flags of the assistant settings form. Every memory-based function takes the same figure, so the
 * automatic row of pickerRows names the model that resolvedSelection returns for "automatic".
 * engine reads two environment variables to decide whether a model server or the built-in
 * assistant answers. engineLine and footer only describe the Engine that engine returned.
 */
#include "AISettingsRules.h"

#include <QCoreApplication>

namespace AISettingsRules {

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("AISettingsView", text);
}
} // namespace

quint64 installedGiB(quint64 physicalMemory)
{
    // Truncates to whole GiB; a caller passing the rounded-up figure sees 16 for a machine whose
    // kernel reports 15.6 GiB.
    return physicalMemory >> 30;
}

QList<PickerRow> pickerRows(quint64 physicalMemory)
{
    QList<PickerRow> rows;
    // The automatic row comes first and names the model automaticChoice would pick for this
    // memory, so its label changes with the machine; the catalogue rows follow in display order.
    rows.append({kAutomaticModelSelection,
                 tr("Automatic") + QStringLiteral(" \u2014 ") + AIModelOption::automaticChoice(physicalMemory).displayName});
    for (const AIModelOption &option : AIModelOption::catalog())
        rows.append({option.id, option.displayName + QStringLiteral(" \u2014 ") + option.downloadSize});
    return rows;
}

AIModelOption resolvedSelection(const QString &selection, quint64 physicalMemory)
{
    // The QString becomes an engaged optional, so an empty selection is looked up as an id,
    // matches nothing and falls back to the automatic choice.
    return AIModelOption::resolveSelection(selection, physicalMemory);
}

QString detailsLine(const AIModelOption &model, const QLocale &locale)
{
    return model.parameterLabel + QStringLiteral(" \u00b7 ") + locale.toString(model.contextTokens) +
           tr(" token context");
}

std::optional<QString> memoryWarning(const AIModelOption &model, quint64 physicalMemory)
{
    // Compares whole GiB: a model needing 16 gets no warning on a machine counted as 16 GiB, but
    // gets one on 15.
    if (quint64(model.minimumMemoryGB) <= installedGiB(physicalMemory))
        return std::nullopt;
    return tr("This model expects at least %1 GB of memory.").arg(model.minimumMemoryGB);
}

QString memoryLine(quint64 physicalMemory)
{
    return tr("%1 GB memory").arg(installedGiB(physicalMemory));
}

bool applyEnabled(bool isGenerating, bool isServerRunning, const AIModelOption &resolved, const AIModelOption &active)
{
    if (isGenerating)
        return false;
    // Choosing the model that is already active is enabled only while the server is not running;
    // any other model can be applied whenever nothing is being generated.
    if (resolved.id == active.id)
        return !isServerRunning;
    return true;
}

Engine engine(const QProcessEnvironment &environment, const AIModelOption &resolved)
{
    const QString url = environment.value(QStringLiteral("INKWRIGHT_UPSTREAM_URL")).trimmed();
    // An unset or blank URL keeps the default Engine: the built-in assistant, with an empty server
    // URL and model name.
    if (url.isEmpty())
        return Engine{};
    const QString model = environment.value(QStringLiteral("INKWRIGHT_UPSTREAM_MODEL")).trimmed();
    // A blank model variable falls back to the resolved catalogue id as the name sent upstream.
    return Engine{false, url, model.isEmpty() ? resolved.id : model};
}

QString engineLine(const Engine &engine)
{
    if (engine.builtIn)
        return tr("Built-in offline assistant");
    return tr("Model server at %1 (model \u201c%2\u201d)").arg(engine.serverURL, engine.model);
}

QString footer(const Engine &engine)
{
    if (engine.builtIn)
        return tr("Only approved models are available here. The built-in offline assistant answers until a model "
                  "server is connected: it needs no model weights. To use a local model, start Inkwright with "
                  "INKWRIGHT_UPSTREAM_URL set to an OpenAI-compatible server on this computer.");
    return tr("Only approved models are available here. The model server named by INKWRIGHT_UPSTREAM_URL keeps "
              "its own model weights; Inkwright sends it the chosen model's name.");
}

} // namespace AISettingsRules
