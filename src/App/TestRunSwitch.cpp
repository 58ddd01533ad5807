/*
 * An absent variable gives none, exactly "with-server" gives withServer, and any other value,
 * empty included, gives withoutServer.
 */
#include "TestRunSwitch.h"

TestRunSwitch::Mode TestRunSwitch::mode(const QProcessEnvironment &environment)
{
    const QString name = QString::fromLatin1(variableName);
    if (!environment.contains(name))
        return Mode::none;
    return environment.value(name) == QLatin1String(withServerValue) ? Mode::withServer : Mode::withoutServer;
}
