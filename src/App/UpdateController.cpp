/*
 * Checks a signed update feed over HTTP or HTTPS and reports through three signals, each tagged
 * with whether the user asked. startCheck issues at most one GET at a time, and finishCheck takes
 * the reply. verifyFeed checks the Ed25519 signature with libsodium before parsing the payload,
 * and isNewer then picks updateAvailable or upToDate. A single-shot timer drives automatic checks
 * and re-arms itself after each one, and background failures are also printed to standard output.
 */
#include "UpdateController.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QVersionNumber>

#include <sodium.h>

#include <cstdio>

namespace {

std::optional<QByteArray> decodeBase64(const QString &text)
{
    // Surrounding whitespace is dropped, and any character outside the base64 alphabet makes the
    // whole decode return nullopt rather than being skipped.
    const auto result = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

void printLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

bool sodiumReady()
{
    // sodium_init runs only on the first call; a negative return means the library cannot be used,
    // and that result is kept for every later call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

UpdateController::UpdateController(const QString &publicKeyBase64, const QUrl &feedURL, const QString &currentVersion,
                                   QObject *parent)
    : QObject(parent)
    , m_publicKey(decodePublicKey(publicKeyBase64))
    , m_feedURL(feedURL)
    , m_currentVersion(currentVersion)
    , m_network(new QNetworkAccessManager(this))
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    // The timer is single-shot: the first firing comes after firstCheckDelayMs, and each firing
    // re-arms it for checkIntervalMs, so one timer gives both delays.
    connect(m_timer, &QTimer::timeout, this, [this] {
        checkInBackground();
        m_timer->start(checkIntervalMs);
    });
}

std::optional<QByteArray> UpdateController::decodePublicKey(const QString &base64)
{
    const std::optional<QByteArray> key = decodeBase64(base64);
    // A key of the wrong length, for example 31 bytes, gives nullopt, and startCheck then reports
    // every check as failed.
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES)
        return std::nullopt;
    return key;
}

std::variant<UpdateInfo, QString> UpdateController::verifyFeed(const QByteArray &feed, const QByteArray &publicKey)
{
    if (!sodiumReady())
        return QStringLiteral("The signature library could not be started.");
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return QStringLiteral("The update signing key is not valid.");
    QJsonParseError parseError;
    const QJsonDocument envelope = QJsonDocument::fromJson(feed, &parseError);
    if (parseError.error != QJsonParseError::NoError || !envelope.isObject())
        return QStringLiteral("The update feed is not valid JSON.");
    const QJsonObject object = envelope.object();
    const std::optional<QByteArray> payload = decodeBase64(object.value(QStringLiteral("payload")).toString());
    const std::optional<QByteArray> signature = decodeBase64(object.value(QStringLiteral("signature")).toString());
    // A missing field reads as an empty string. An empty payload, or a signature that is not
    // exactly crypto_sign_BYTES long, counts as unsigned.
    if (!payload || payload->isEmpty() || !signature || signature->size() != crypto_sign_BYTES)
        return QStringLiteral("The update feed is not signed.");
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature->constData()),
                                    reinterpret_cast<const unsigned char *>(payload->constData()),
                                    static_cast<unsigned long long>(payload->size()),
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()))
        != 0)
        return QStringLiteral("The update feed's signature does not match.");

    // The payload is parsed only after its signature checks out, so unverified bytes never reach
    // the JSON parser.
    const QJsonDocument content = QJsonDocument::fromJson(*payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !content.isObject())
        return QStringLiteral("The update feed's content is not valid JSON.");
    const QJsonObject fields = content.object();
    UpdateInfo info;
    info.version = fields.value(QStringLiteral("version")).toString().trimmed();
    info.releaseNotesURL = QUrl(fields.value(QStringLiteral("releaseNotesURL")).toString(), QUrl::StrictMode);
    // QVersionNumber reads leading numeric segments, so "1.2.0" passes. Text that starts with no
    // number, or an absent field, gives a null version and the feed is refused.
    if (QVersionNumber::fromString(info.version).isNull())
        return QStringLiteral("The update feed names no version.");
    const QString scheme = info.releaseNotesURL.scheme();
    if (!info.releaseNotesURL.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return QStringLiteral("The update feed's release-notes link is not a web address.");
    return info;
}

bool UpdateController::isNewer(const QString &candidate, const QString &current)
{
    // Versions are compared number by number, so "1.10" counts as newer than "1.9".
    return QVersionNumber::compare(QVersionNumber::fromString(candidate), QVersionNumber::fromString(current)) > 0;
}

void UpdateController::setAutomaticChecksEnabled(bool enabled)
{
    if (enabled)
        m_timer->start(firstCheckDelayMs);
    else
        m_timer->stop();
}

bool UpdateController::automaticChecksEnabled() const
{
    // True while the timer is armed; a firing re-arms it before control goes back to the event
    // loop.
    return m_timer->isActive();
}

void UpdateController::checkForUpdates()
{
    startCheck(true);
}

void UpdateController::checkInBackground()
{
    startCheck(false);
}

void UpdateController::startCheck(bool userInitiated)
{
    if (m_reply) {
        // One check at a time; the user's request takes over the one already running.
        m_userInitiated = m_userInitiated || userInitiated;
        return;
    }
    m_userInitiated = userInitiated;
    QString problem;
    const QString scheme = m_feedURL.scheme();
    if (!m_publicKey)
        problem = QStringLiteral("The update signing key built into this release is not valid.");
    else if (!m_feedURL.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        problem = QStringLiteral("No update feed address was set when this release was built.");
    if (!problem.isEmpty()) {
        // The failure is reported on the next event-loop turn, so the caller sees it only after
        // returning, just as with a network failure.
        QTimer::singleShot(0, this, [this, problem, userInitiated] {
            if (!userInitiated)
                printLine(QStringLiteral("Update check failed: ") + problem);
            emit checkFailed(problem, userInitiated);
        });
        return;
    }

    QNetworkRequest request(m_feedURL);
    // A transfer that moves no data for 30 seconds is cut off, and AlwaysNetwork stops a cached
    // copy from answering.
    request.setTransferTimeout(30 * 1000);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    m_reply = m_network->get(request);
    m_feedTooLarge = false;
    connect(m_reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
        // Once more than 64 KiB has arrived the transfer is aborted. The flag lets finishCheck
        // report the size instead of the cancellation error that abort produces.
        if (received > maximumFeedBytes && m_reply) {
            m_feedTooLarge = true;
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::finished, this, &UpdateController::finishCheck);
}

void UpdateController::finishCheck()
{
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    // m_reply is cleared first so a signal handler below may start a new check. The reply is only
    // scheduled for deletion because this runs inside its finished signal.
    reply->deleteLater();
    const bool userInitiated = m_userInitiated;
    auto fail = [this, userInitiated](const QString &message) {
        if (!userInitiated)
            printLine(QStringLiteral("Update check failed: ") + message);
        emit checkFailed(message, userInitiated);
    };

    const QByteArray body = reply->readAll();
    // The size test comes before the error test because an aborted reply also carries an error.
    if (m_feedTooLarge || body.size() > maximumFeedBytes)
        return fail(QStringLiteral("The update feed is too large."));
    if (reply->error() != QNetworkReply::NoError)
        return fail(reply->errorString());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only 200 counts; a missing status attribute reads as 0 and fails as status 0.
    if (status != 200)
        return fail(QStringLiteral("The update server answered with status %1.").arg(status));

    const auto verified = verifyFeed(body, *m_publicKey);
    if (const QString *error = std::get_if<QString>(&verified))
        return fail(*error);
    const UpdateInfo &info = std::get<UpdateInfo>(verified);
    if (isNewer(info.version, m_currentVersion))
        emit updateAvailable(info, userInitiated);
    else
        emit upToDate(userInitiated);
}
