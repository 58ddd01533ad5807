/*
 * Loads remote images for answer views on demand and keeps decoded ones in a memory cache measured
 * in kilobytes, with a disk cache behind the network layer. image() returns a cached image or
 * starts at most one fetch per URL and returns a null image; finished(url) then tells callers to
 * ask again. While a fetch runs, its reply is tracked in m_pending and its growing body in
 * m_bodies; the body entry disappearing means the fetch is over. Any refusal, oversize body, bad
 * status or undecodable data puts the URL in m_failed, and it is never fetched again.
 */
#include "RemoteImageLoader.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>

RemoteImageLoader &RemoteImageLoader::shared()
{
    // Created on first use and never deleted; it has no parent, so it lives for the rest of the
    // program.
    static RemoteImageLoader *loader = new RemoteImageLoader;
    return *loader;
}

RemoteImageLoader::RemoteImageLoader(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
    , m_images(64 * 1024) // kilobytes
{
    const QString cacheRoot = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // Without a writable cache location, images are fetched without a disk cache.
    if (!cacheRoot.isEmpty()) {
        auto *cache = new QNetworkDiskCache(this);
        cache->setCacheDirectory(cacheRoot + QStringLiteral("/answer-images"));
        // The disk cache is capped at 100 MB.
        cache->setMaximumCacheSize(100 * 1024 * 1024);
        m_network->setCache(cache);
    }
    // Redirects may only stay on http/https and never go from https to http.
    m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

bool RemoteImageLoader::isAllowed(const QUrl &url)
{
    const QString scheme = url.scheme();
    // A URL without a host, such as "http:" alone, is refused along with every scheme other than
    // http and https.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

QImage RemoteImageLoader::image(const QUrl &url)
{
    // A failed URL is checked first, so it returns null forever without a new request.
    if (!isAllowed(url) || m_failed.contains(url))
        return {};
    if (QImage *image = m_images.object(url))
        return *image;
    // A request already under way is not started again; callers wait for finished().
    if (m_pending.contains(url))
        return {};
    QNetworkRequest request(url);
    // The transfer time-out ends a reply after 15 seconds without data; it then finishes with an
    // error and is marked failed.
    request.setTransferTimeout(timeoutMs);
    // Serves a disk-cached copy when there is one, even if it could be stale.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    request.setMaximumRedirectsAllowed(5);
    QNetworkReply *reply = m_network->get(request);
    // Limits how much unread data the reply buffers; onReadyRead drains it as it arrives.
    reply->setReadBufferSize(256 * 1024);
    m_pending.insert(url, reply);
    // An empty body entry marks the reply as live; the handlers ignore replies without one.
    m_bodies.insert(reply, {});
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { onMetaData(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onReadyRead(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
    return {};
}

QImage RemoteImageLoader::decode(const QByteArray &bytes)
{
    // An empty body and anything over 10 MB are refused before the image header is read.
    if (bytes.isEmpty() || bytes.size() > maxBytes)
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Reads the dimensions from the header only, so a 5000 by 100 image is refused before any
    // pixels are decoded.
    const QSize size = reader.size();
    // Formats that do not announce their size are not decoded blind.
    if (!size.isValid() || size.width() > maxSide || size.height() > maxSide)
        return {};
    QImage image;
    if (!reader.read(&image))
        return {};
    // Wider than any bubble: kept at a width that still looks sharp.
    if (image.width() > 1600)
        image = image.scaledToWidth(1600, Qt::SmoothTransformation);
    return image;
}

void RemoteImageLoader::onMetaData(QNetworkReply *reply)
{
    // A declared Content-Length over the cap fails the fetch before the body downloads; a missing
    // header falls through to the check on read.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > maxBytes)
        fail(reply);
}

void RemoteImageLoader::onReadyRead(QNetworkReply *reply)
{
    auto it = m_bodies.find(reply);
    if (it == m_bodies.end())
        return;
    // Bodies grow chunk by chunk; one that passes 10 MB is dropped, so a server that sends no
    // length is still capped.
    it->append(reply->readAll());
    if (it->size() > maxBytes)
        fail(reply);
}

void RemoteImageLoader::fail(QNetworkReply *reply)
{
    // The URL is found by reverse lookup, since only the reply is passed in.
    const QUrl url = m_pending.key(reply);
    m_pending.remove(url);
    m_bodies.remove(reply);
    // Oversized images are remembered as failed, so they are not downloaded again.
    m_failed.insert(url);
    // Disconnecting stops the queued finished and readyRead handlers from acting on this reply.
    reply->disconnect(this);
    // Aborting inside the reply's own signal makes it report its error twice.
    QMetaObject::invokeMethod(reply, [reply] {
        reply->abort();
        reply->deleteLater();
    }, Qt::QueuedConnection);
    emit finished(url);
}

void RemoteImageLoader::onFinished(QNetworkReply *reply)
{
    // A reply that already failed has no body entry and was handled by fail().
    if (!m_bodies.contains(reply))
        return;
    // Reads the last chunk, which may arrive together with finished and may push the body over the
    // cap.
    onReadyRead(reply);
    if (!m_bodies.contains(reply))
        return; // over the cap
    const QUrl url = m_pending.key(reply);
    const QByteArray body = m_bodies.take(reply);
    m_pending.remove(url);
    // Deletion is deferred, so the reply can still be queried below.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only a 200 response without a network error is decoded; redirects, error pages and aborted
    // transfers count as failures.
    const QImage image = reply->error() == QNetworkReply::NoError && status == 200 ? decode(body) : QImage();
    if (image.isNull())
        m_failed.insert(url);
    else
        m_images.insert(url, new QImage(image), int(qMax<qint64>(1, image.sizeInBytes() / 1024)));
    emit finished(url);
}
