#pragma once

#include <QProcessEnvironment>

// "Running under the test runner", read from one variable of our own, INKWRIGHT_TEST_RUN:
// - not set: a normal run;
// - "with-server": a test run that drives the real companion server (no update checks);
// - any other value, also empty: a test run without the companion server and without update
//   checks.
namespace TestRunSwitch {

inline constexpr const char *variableName = "INKWRIGHT_TEST_RUN";
inline constexpr const char *withServerValue = "with-server";

enum class Mode { none, withServer, withoutServer };

Mode mode(const QProcessEnvironment &environment);

} // namespace TestRunSwitch
