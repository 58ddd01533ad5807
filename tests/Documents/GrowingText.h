#pragma once

#include <QString>

// The texts that the kill test's helper saves: generation n is fully determined by n, and every
// line carries n, so a torn or mixed file can never pass for a complete one.
inline QString growingText(qint64 generation)
{
    QString text = QStringLiteral("generation %1\n").arg(generation);
    const qint64 lines = 300 + (generation * 37) % 6000;
    for (qint64 j = 0; j < lines; ++j)
        text += QStringLiteral("%1:%2 na\u00EFve \u2014 a line of the growing document\n").arg(generation).arg(j);
    text += QStringLiteral("end %1\n").arg(generation);
    return text;
}

// The generation named on the first line, or -1.
inline qint64 growingTextGeneration(const QString &text)
{
    const QString first = text.section(QLatin1Char('\n'), 0, 0);
    if (!first.startsWith(QLatin1String("generation ")))
        return -1;
    bool ok = false;
    const qint64 n = first.mid(11).toLongLong(&ok);
    return ok ? n : -1;
}
