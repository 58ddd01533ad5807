#include "FormattingLimits.h"

#include <optional>

namespace {
std::optional<FormattingLimits> &override()
{
    static std::optional<FormattingLimits> limits;
    return limits;
}
} // namespace

FormattingLimits FormattingLimits::defaults()
{
    FormattingLimits limits;
    // A 10 MB document still opens formatted; a 100 MB one would take gigabytes there.
    limits.characters = 16 * 1024 * 1024;
    // The formatted editor lays a long paragraph out in pieces, only those on screen, and a key
    // writes one piece of its Markdown; beyond this length opening it freezes the window (Qt
    // analyses the whole paragraph's text in one go).
    limits.lineLength = 750000;
    // Wide tables are laid out a cell at a time, only the cells in view, and a key writes only
    // its cell's Markdown; past this many columns opening them holds up the window for longer
    // than a tenth of a second (7,000: 100-170 ms).
    limits.tableColumns = 5000;
    return limits;
}

FormattingLimits FormattingLimits::current()
{
    return override().value_or(defaults());
}

void FormattingLimits::setCurrentForTesting(const FormattingLimits &limits)
{
    override() = limits;
}

FormattingLimits::Excess FormattingLimits::excessOf(QStringView text) const
{
    if (text.size() > characters)
        return Excess::size;
    // A table row has a cell border between its columns; counting the bars of a line is enough
    // (one more than its columns, with a border at each end).
    qsizetype lineStart = 0;
    int bars = 0;
    bool tooLong = false;
    const char16_t *data = reinterpret_cast<const char16_t *>(text.data());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i <= size; ++i) {
        const char16_t c = i < size ? data[i] : u'\n';
        if (c == u'\n' || c == u'\r' || c == u'\u2029') {
            if (bars - 1 > tableColumns)
                return Excess::wideTable;
            tooLong = tooLong || i - lineStart > lineLength;
            lineStart = i + 1;
            bars = 0;
        } else if (c == u'|') {
            ++bars;
        }
    }
    return tooLong ? Excess::longLine : Excess::none;
}
