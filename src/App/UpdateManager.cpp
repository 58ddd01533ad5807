/*
 * Decides once whether this run gets an UpdateController. There is none under any test run, and
 * none with a blank key, in which case a notice goes to the system log; otherwise the controller
 * starts with automatic checks on. shared builds the single instance from build-time settings, and
 * checkForUpdates does nothing without a controller.
 */
#include "UpdateManager.h"

#include "TestRunSwitch.h"
#include "UpdateController.h"

#include <syslog.h>

UpdateManager &UpdateManager::shared()
{
    // Never released: the controller lives for the whole run.
    static UpdateManager *manager =
        new UpdateManager(QProcessEnvironment::systemEnvironment(), QStringLiteral(INKWRIGHT_UPDATE_PUBLIC_KEY),
                          QUrl(QStringLiteral(INKWRIGHT_UPDATE_FEED_URL)), QStringLiteral(INKWRIGHT_VERSION),
                          &UpdateManager::writeToSystemLog);
    return *manager;
}

UpdateManager::UpdateManager(const QProcessEnvironment &environment, const QString &publicKey, const QUrl &feedURL,
                             const QString &currentVersion, SystemLog systemLog)
{
    if (isRunningUnderTests(environment))
        return;
    // Only blank text counts as missing. A non-blank key that does not decode still gets a
    // controller, whose checks then fail with a key error.
    if (!hasUpdateSigningKey(publicKey)) {
        if (systemLog)
            systemLog(missingKeyNotice());
        return;
    }
    m_updaterController = std::make_unique<UpdateController>(publicKey, feedURL, currentVersion);
    m_updaterController->setAutomaticChecksEnabled(true);
}

UpdateManager::~UpdateManager() = default;

bool UpdateManager::isRunningUnderTests(const QProcessEnvironment &environment)
{
    return TestRunSwitch::mode(environment) != TestRunSwitch::Mode::none;
}

bool UpdateManager::hasUpdateSigningKey(const QString &publicKey)
{
    return !publicKey.trimmed().isEmpty();
}

QString UpdateManager::missingKeyNotice()
{
    return QStringLiteral("Inkwright: updates are disabled because no update-signing public key was set when this "
                          "release was built (build setting INKWRIGHT_UPDATE_PUBLIC_KEY).");
}

void UpdateManager::writeToSystemLog(const QString &line)
{
    ::openlog("inkwright", LOG_PID, LOG_USER);
    ::syslog(LOG_NOTICE, "%s", line.toUtf8().constData());
    ::closelog();
}

void UpdateManager::checkForUpdates()
{
    if (m_updaterController)
        m_updaterController->checkForUpdates();
}
