#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Splits a byte stream that arrives in pieces into lines. LF and CR LF end a line; the line end
// is not part of the line. A last line without a line end is handed out by finish().
class StreamLineReader {
public:
    // Appends bytes and calls onLine(QByteArrayView) for every line completed by them.
    // onLine returns false to stop (the rest stays buffered).
    template<typename OnLine>
    bool feed(QByteArrayView bytes, OnLine &&onLine)
    {
        m_buffer.append(bytes);
        qsizetype start = 0;
        bool keepGoing = true;
        while (keepGoing) {
            const qsizetype end = m_buffer.indexOf('\n', start);
            if (end < 0)
                break;
            qsizetype lineEnd = end;
            if (lineEnd > start && m_buffer.at(lineEnd - 1) == '\r')
                --lineEnd;
            keepGoing = onLine(QByteArrayView(m_buffer.constData() + start, lineEnd - start));
            start = end + 1;
        }
        m_buffer.remove(0, start);
        return keepGoing;
    }

    // The text after the last line end, as one final line (nothing when it is empty).
    template<typename OnLine>
    bool finish(OnLine &&onLine)
    {
        if (m_buffer.isEmpty())
            return true;
        QByteArray rest;
        rest.swap(m_buffer);
        if (rest.endsWith('\r'))
            rest.chop(1);
        return onLine(QByteArrayView(rest));
    }

private:
    QByteArray m_buffer;
};
