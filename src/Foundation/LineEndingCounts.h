#pragma once

#include <QString>
#include <QStringView>

#include <array>

// How often a text uses each line ending, and the ending that new lines take: the most common
// one (LF when none is more common). The raw editor and the formatted editor write by this rule.
struct LineEndingCounts {
    enum class Ending : char { lf, crlf, cr, paragraph };
    std::array<qint64, 4> counts{0, 0, 0, 0};

    static LineEndingCounts of(QStringView text)
    {
        LineEndingCounts c;
        const qsizetype n = text.size();
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t u = text[i].unicode();
            if (u == u'\n') {
                ++c.counts[size_t(Ending::lf)];
            } else if (u == u'\r') {
                const bool pair = i + 1 < n && text[i + 1] == u'\n';
                ++c.counts[size_t(pair ? Ending::crlf : Ending::cr)];
                i += pair ? 1 : 0;
            } else if (u == u'\u2029') {
                ++c.counts[size_t(Ending::paragraph)];
            }
        }
        return c;
    }

    Ending usual() const
    {
        size_t best = size_t(Ending::lf);
        for (size_t kind = 1; kind < counts.size(); ++kind)
            if (counts[kind] > counts[best])
                best = kind;
        return Ending(best);
    }

    static QString text(Ending ending)
    {
        switch (ending) {
        case Ending::crlf:
            return QStringLiteral("\r\n");
        case Ending::cr:
            return QStringLiteral("\r");
        case Ending::paragraph:
            return QString(QChar(u'\u2029'));
        case Ending::lf:
            break;
        }
        return QStringLiteral("\n");
    }

    // Whether text ends with a line ending.
    static bool endsWithEnding(QStringView text)
    {
        return !text.isEmpty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u'\u2029');
    }
};
