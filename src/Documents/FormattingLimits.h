#pragma once

#include <QStringView>

// What the formatted editor can show without freezing the window. A text beyond these limits
// opens in the raw editor, which lays out only what it shows; the user may still ask for the
// formatted view.
struct FormattingLimits {
    enum class Excess { none, size, longLine, wideTable };

    qsizetype characters = 0;
    qsizetype lineLength = 0;
    int tableColumns = 0;

    // The first limit the text goes beyond; the size alone decides above the size limit, so a
    // huge text is not read through.
    Excess excessOf(QStringView text) const;

    static FormattingLimits current();
    // Smaller limits let tests show the behaviour with small files.
    static void setCurrentForTesting(const FormattingLimits &limits);
    static FormattingLimits defaults();
};
