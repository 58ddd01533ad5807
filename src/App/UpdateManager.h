#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class UpdateController;

// Whether this run checks for updates at all: not under tests, and only with a signing key
// built into the release.
class UpdateManager {
public:
    using SystemLog = std::function<void(const QString &line)>;

    static UpdateManager &shared();
    UpdateManager(const QProcessEnvironment &environment, const QString &publicKey, const QUrl &feedURL,
                  const QString &currentVersion, SystemLog systemLog);
    ~UpdateManager();

    // True for any test run (INKWRIGHT_TEST_RUN set, whatever its value).
    static bool isRunningUnderTests(const QProcessEnvironment &environment);
    static bool hasUpdateSigningKey(const QString &publicKey);
    // The line written to the system log when updates are off for want of a key.
    static QString missingKeyNotice();
    static void writeToSystemLog(const QString &line);

    UpdateController *updaterController() const { return m_updaterController.get(); }
    bool canCheckForUpdates() const { return m_updaterController != nullptr; }
    // The menu's action: a user-initiated check, or nothing without a controller.
    void checkForUpdates();

private:
    std::unique_ptr<UpdateController> m_updaterController;
};
