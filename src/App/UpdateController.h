#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// What a verified update feed announces.
struct UpdateInfo {
    QString version;
    QUrl releaseNotesURL;
};

Q_DECLARE_METATYPE(UpdateInfo)

// Checks a small signed feed for a newer release. The feed is JSON: {"payload": base64,
// "signature": base64}, where the signature is Ed25519 over the payload bytes and the payload
// is {"version": "1.2.0", "releaseNotesURL": "https://..."}. Nothing is downloaded or run:
// a newer version is only announced.
class UpdateController : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maximumFeedBytes = 64 * 1024;
    static constexpr int checkIntervalMs = 24 * 60 * 60 * 1000;
    static constexpr int firstCheckDelayMs = 10 * 1000;

    UpdateController(const QString &publicKeyBase64, const QUrl &feedURL, const QString &currentVersion,
                     QObject *parent = nullptr);

    // The raw 32-byte key, or nullopt when the text is not a base64 Ed25519 public key.
    static std::optional<QByteArray> decodePublicKey(const QString &base64);
    // The announced release, or the reason the feed is refused.
    static std::variant<UpdateInfo, QString> verifyFeed(const QByteArray &feed, const QByteArray &publicKey);
    static bool isNewer(const QString &candidate, const QString &current);

    // A first check shortly after launch, then one a day.
    void setAutomaticChecksEnabled(bool enabled);
    bool automaticChecksEnabled() const;
    // A check the user asked for: every outcome is reported.
    void checkForUpdates();
    void checkInBackground();

signals:
    void updateAvailable(const UpdateInfo &info, bool userInitiated);
    void upToDate(bool userInitiated);
    void checkFailed(const QString &message, bool userInitiated);

private:
    void startCheck(bool userInitiated);
    void finishCheck();

    std::optional<QByteArray> m_publicKey;
    QUrl m_feedURL;
    QString m_currentVersion;
    QNetworkAccessManager *m_network;
    QTimer *m_timer;
    QNetworkReply *m_reply = nullptr;
    bool m_userInitiated = false;
    bool m_feedTooLarge = false;
};
