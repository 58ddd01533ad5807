#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What tests may change about the service: the port, where the executable is looked for, and the
// start-up time limit.
struct LocalAIServiceConfig {
    static constexpr quint16 defaultServerPort = 23949;
    // The first choice; when another program holds it, the server gets a free loopback port.
    quint16 serverPort = defaultServerPort;
    // Replaces the search for the server executable when set.
    std::optional<QStringList> executableCandidates;
    // How long start-up may take before the status reads "Local AI startup timed out".
    int startupTimeLimitSeconds = 600;
};
