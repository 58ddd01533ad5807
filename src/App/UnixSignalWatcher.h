#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a signal on the main thread (through a self-pipe), so they
// take the same quit path as the menu.
class UnixSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit UnixSignalWatcher(const QList<int> &signalNumbers, QObject *parent = nullptr);
    ~UnixSignalWatcher() override;

signals:
    void signalReceived(int signalNumber);

private:
    void readPending();

    QList<int> m_signals;
    QSocketNotifier *m_notifier = nullptr;
};
