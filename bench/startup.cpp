// Launch to main window of the real application binary when the runtime folder holds an instance
// lock and socket that a crashed instance left behind, in forms that QLockFile does not take for
// stale, against the same launch with a clean runtime folder (the reference). Each launch has a
// home and runtime folder of its own and no companion server.
//
//   bench/startup [path/to/inkwright]

#include "BenchTiming.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct Launch
{
    double ms = 0;
    bool shown = false;
    int exitCode = 0;
};

// A socket file that nobody listens on.
void leaveSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), std::min(size_t(name.size()), sizeof address.sun_path - 1));
    ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::close(fd);
}

Launch launch(const QString &binary, const std::function<void(const QString &runtime)> &prepare)
{
    QTemporaryDir home;
    const QString runtime = home.path() + "/runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (prepare)
        prepare(runtime);

    QProcess inkwright;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("INKWRIGHT_TEST_RUN", ""); // no companion server for this figure
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    inkwright.setProcessEnvironment(env);
    inkwright.setProcessChannelMode(QProcess::MergedChannels);
    Launch result;
    QElapsedTimer timer;
    timer.start();
    inkwright.start(binary, {});
    QByteArray output;
    while (!output.contains("Main window shown") && inkwright.state() != QProcess::NotRunning && timer.elapsed() < 60000) {
        inkwright.waitForReadyRead(20);
        output += inkwright.readAll();
    }
    result.ms = double(timer.nsecsElapsed()) / 1e6;
    result.shown = output.contains("Main window shown");
    if (inkwright.state() != QProcess::NotRunning) {
        inkwright.terminate();
        if (!inkwright.waitForFinished(10000))
            inkwright.kill();
        inkwright.waitForFinished(10000);
    }
    result.exitCode = inkwright.exitCode();
    return result;
}

QString lockPath(const QString &runtime)
{
    return runtime + QStringLiteral("/inkwright-%1.lock").arg(::getuid());
}

QString socketPath(const QString &runtime)
{
    return runtime + QStringLiteral("/inkwright-%1.socket").arg(::getuid());
}

void writeLock(const QString &runtime, const QByteArray &text)
{
    QFile lock(lockPath(runtime));
    lock.open(QIODevice::WriteOnly);
    lock.write(text);
    lock.close();
    leaveSocket(socketPath(runtime));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString binary = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/inkwright");
    if (!QFileInfo(binary).isExecutable()) {
        std::fprintf(stderr, "not built: %s\n", qPrintable(binary));
        return 1;
    }
    constexpr int runs = 5;
    const struct
    {
        const char *name;
        std::function<void(const QString &)> prepare;
    } cases[] = {
        {"clean runtime folder (reference)", {}},
        {"lock of a crashed instance, its process id gone",
         [](const QString &r) { writeLock(r, "999999999\ninkwright\n" + QSysInfo::machineHostName().toUtf8() + "\n"); }},
        {"empty lock file and a dead socket", [](const QString &r) { writeLock(r, QByteArray()); }},
        {"lock naming another host and a dead socket", [](const QString &r) { writeLock(r, "4242\ninkwright\nelsewhere\n"); }},
    };
    std::printf("launch to main window shown, median of %d launches each:\n", runs);
    for (const auto &c : cases) {
        QList<double> times;
        int notShown = 0;
        int lastExit = 0;
        for (int run = 0; run < runs; ++run) {
            const Launch l = launch(binary, c.prepare);
            times.append(l.ms);
            if (!l.shown) {
                ++notShown;
                lastExit = l.exitCode;
            }
        }
        if (notShown)
            std::printf("  %-48s %8.1f ms, NO WINDOW in %d of %d launches (exit status %d)\n", c.name, median(times),
                        notShown, runs, lastExit);
        else
            std::printf("  %-48s %8.1f ms\n", c.name, median(times));
    }
    return 0;
}
