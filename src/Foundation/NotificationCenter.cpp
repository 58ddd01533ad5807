/*
 * One NotificationCenter is built on first use, never deleted, and moved to the application's
 * thread when an application exists. post() emits notified directly on that thread. From any other
 * thread it queues the emission there with copies of name and userInfo.
 */
#include "Foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

NotificationCenter::NotificationCenter() = default;

NotificationCenter &NotificationCenter::instance()
{
    static NotificationCenter *center = [] {
        auto *c = new NotificationCenter;
        if (auto *app = QCoreApplication::instance())
            c->moveToThread(app->thread());
        return c;
    }();
    return *center;
}

void NotificationCenter::post(const QString &name, const QVariantMap &userInfo)
{
    if (QThread::currentThread() == thread()) {
        emit notified(name, userInfo);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, name, userInfo] { emit notified(name, userInfo); }, Qt::QueuedConnection);
}
