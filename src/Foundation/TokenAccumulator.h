#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>

// Collects the tokens of a one-shot completion under a lock; made afresh for each request.
class TokenAccumulator {
public:
    void append(const QString &token)
    {
        QMutexLocker locker(&m_lock);
        m_text += token;
    }
    QString text() const
    {
        QMutexLocker locker(&m_lock);
        return m_text;
    }

private:
    mutable QMutex m_lock;
    QString m_text;
};
