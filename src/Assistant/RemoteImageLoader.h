#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches the images that answers reference, for the answer views only: http and https, with
// a disk cache, a size cap, a pixel cap and a time-out. Local paths and every other scheme are
// never read. Main thread only.
class RemoteImageLoader : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maxBytes = 10 * 1024 * 1024;
    static constexpr int maxSide = 4096;
    static constexpr int timeoutMs = 15000;

    static RemoteImageLoader &shared();
    explicit RemoteImageLoader(QObject *parent = nullptr);

    static bool isAllowed(const QUrl &url);
    // The image when it has arrived; otherwise starts fetching it (once) and gives a null image.
    QImage image(const QUrl &url);
    // Whether the image failed for good (refused, too large, unreadable, timed out).
    bool hasFailed(const QUrl &url) const { return m_failed.contains(url); }

    // Decodes bytes within the caps; a null image otherwise.
    static QImage decode(const QByteArray &bytes);

signals:
    // A fetch ended (with or without an image).
    void finished(const QUrl &url);

private:
    void onMetaData(QNetworkReply *reply);
    void onReadyRead(QNetworkReply *reply);
    void onFinished(QNetworkReply *reply);
    void fail(QNetworkReply *reply);

    QNetworkAccessManager *m_network = nullptr;
    QCache<QUrl, QImage> m_images;
    QHash<QUrl, QNetworkReply *> m_pending;
    QHash<QNetworkReply *, QByteArray> m_bodies;
    QSet<QUrl> m_failed;
};
