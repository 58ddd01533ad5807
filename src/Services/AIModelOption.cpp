/*
 * Holds the fixed catalogue of three local models and picks one of them from a stored selection
 * and this machine's memory. resolveStoredSelection reads the stored string from Settings and
 * takes the kernel's memory figure rounded up to a whole GiB. It passes both to resolveSelection,
 * which matches the string against catalogue ids and otherwise falls back to automaticChoice.
 * automaticChoice turns memory into a catalogue index by counting whole 16 GiB units, so it
 * depends on the catalogue keeping its order from smallest to largest.
 */
#include "AIModelOption.h"

#include "Foundation/Settings.h"

#include <QCoreApplication>

#include <unistd.h>

const QList<AIModelOption> &AIModelOption::catalog()
{
    // Names and summaries are shown in the settings window; ids and sizes are data.
    static const QList<AIModelOption> entries{
        {QStringLiteral("llama-3.2-3b-q4"), QCoreApplication::translate("AIModelOption", "Llama 3.2 Compact"),
         QStringLiteral("3B \u00b7 Q4_K_M"), QStringLiteral("2.0 GB"), 8, 8192,
         QCoreApplication::translate("AIModelOption",
                                     "Fastest responses and the lowest memory use. Best for shorter edits.")},
        {QStringLiteral("llama-3.1-8b-q4"), QCoreApplication::translate("AIModelOption", "Llama 3.1 Balanced"),
         QStringLiteral("8B \u00b7 Q4_K_M"), QStringLiteral("4.9 GB"), 16, 16384,
         QCoreApplication::translate("AIModelOption", "The default balance of writing quality, context, and speed.")},
        {QStringLiteral("qwen-2.5-14b-q4"), QCoreApplication::translate("AIModelOption", "Qwen 2.5 High Quality"),
         QStringLiteral("14B \u00b7 Q4_K_M"), QStringLiteral("9.0 GB"), 32, 32768,
         QCoreApplication::translate("AIModelOption",
                                     "Stronger analysis and drafting for computers with plenty of memory (32 GB or more).")},
    };
    return entries;
}

AIModelOption AIModelOption::automaticChoice(quint64 physicalMemory)
{
    // Shifting by 34 divides by 2^34 bytes and drops the remainder: 47 GiB gives 47/16 = 2 units
    // and the balanced model, while 48 GiB gives 3 units and the large one.
    const quint64 units = physicalMemory >> 34; // whole units of 16 GiB
    if (units >= 3)
        return catalog().at(2);
    if (units >= 1)
        return catalog().at(1);
    // Under 16 GiB, including 0 when memory could not be read, the compact model is chosen.
    return catalog().at(0);
}

AIModelOption AIModelOption::resolveSelection(const std::optional<QString> &stored, quint64 physicalMemory)
{
    if (!stored || *stored == kAutomaticModelSelection)
        return automaticChoice(physicalMemory);
    for (const AIModelOption &option : catalog()) {
        if (option.id == *stored)
            return option;
    }
    // A stored id that matches no catalogue entry is not an error: it resolves exactly like
    // "automatic".
    return automaticChoice(physicalMemory);
}

AIModelOption AIModelOption::resolveStoredSelection(const Settings &defaults)
{
    std::optional<QString> stored;
    if (defaults.contains(kAIModelSelectionKey)) {
        const QVariant value = defaults.value(kAIModelSelectionKey);
        // A stored value of any other type is treated as absent, so it also resolves to the
        // automatic choice.
        if (value.typeId() == QMetaType::QString)
            stored = value.toString();
    }
    return resolveSelection(stored, installedPhysicalMemory());
}

quint64 AIModelOption::reportedPhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure; reporting 0 then leads automaticChoice to the compact model.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return quint64(pages) * quint64(pageSize);
}

quint64 AIModelOption::installedPhysicalMemory()
{
    constexpr quint64 gib = quint64(1) << 30;
    // Ceiling division, then multiplication back to bytes: a kernel figure of 15.6 GiB becomes 16
    // GiB, an exact 16 GiB stays 16 GiB, and 0 stays 0.
    return (reportedPhysicalMemory() + gib - 1) / gib * gib;
}
