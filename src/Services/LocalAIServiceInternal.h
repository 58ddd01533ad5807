#pragma once

#include "LocalAIService.h"
#include "LoopbackHttpStream.h"
#include "Foundation/StreamLineReader.h"

#include <QPointer>
#include <QPromise>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

// Texts and constants shared by the LocalAIService source files.
namespace LocalAIText {
inline QString stopped() { return QStringLiteral("Stopped"); }
inline QString starting() { return QStringLiteral("Starting\u2026"); }
inline QString running() { return QStringLiteral("Running"); }
inline QString serverNotRunning() { return QStringLiteral("Local AI server is not running"); }
inline constexpr const char *cancelledProperty = "inkwrightCancelled";

inline constexpr int healthTimeoutMs = 500;
inline constexpr int serviceTimeoutMs = 60 * 1000;
inline constexpr int chatTimeoutMs = 600 * 1000;
} // namespace LocalAIText

// The working state of one chat answer; exists while the answer is generated.
struct LocalAIService::Generation {
    QPointer<LoopbackHttpStream> stream;
    QUuid answerId;
    QString answerText;
    std::optional<std::chrono::steady_clock::time_point> lastDisplayUpdate;
    StreamLineReader lines;
    // Finished with true when the answer's task ends, however it ends.
    std::shared_ptr<QPromise<bool>> done;
};
