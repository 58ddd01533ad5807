#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

class Settings;

// One entry of the fixed catalogue of local models. Only its id is stored ("aiModelSelection").
struct AIModelOption {
    QString id;
    QString displayName;
    QString parameterLabel;
    QString downloadSize;
    int minimumMemoryGB = 0;
    int contextTokens = 0;
    QString summary;

    // The three selectable models, in display order.
    static const QList<AIModelOption> &catalog();

    // 16 GiB and more pick the balanced model, 48 GiB and more the large one.
    static AIModelOption automaticChoice(quint64 physicalMemory);

    // The model to run for a stored selection: absent or "automatic" (or an unknown id)
    // resolve to the automatic choice for the given memory.
    static AIModelOption resolveSelection(const std::optional<QString> &stored, quint64 physicalMemory);
    // Reads "aiModelSelection" from the store and the installed memory of this machine.
    static AIModelOption resolveStoredSelection(const Settings &defaults);

    // Installed physical memory in bytes, rounded up to a whole GiB (the kernel reports a little
    // less than is installed, which would push a 16 GiB machine below the 16 GiB threshold).
    static quint64 installedPhysicalMemory();
    // Physical memory in bytes as the kernel reports it.
    static quint64 reportedPhysicalMemory();

    friend bool operator==(const AIModelOption &, const AIModelOption &) = default;
};

inline size_t qHash(const AIModelOption &m, size_t seed = 0)
{
    return qHashMulti(seed, m.id, m.displayName, m.parameterLabel, m.downloadSize, m.minimumMemoryGB,
                      m.contextTokens, m.summary);
}

inline const QString kAIModelSelectionKey = QStringLiteral("aiModelSelection");
inline const QString kAutomaticModelSelection = QStringLiteral("automatic");
