// inkwright-server: the companion server that answers the Inkwright assistant on the loopback interface.

#include "BuiltinEngine.h"
#include "HttpService.h"
#include "ServerConfig.h"
#include "Shutdown.h"
#include "UpstreamEngine.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr auto connectionGracePeriod = std::chrono::milliseconds(150);
constexpr auto stopGracePeriod = std::chrono::milliseconds(2500);
const char *const version = "0.1.0";

std::unique_ptr<Engine> makeEngine(const ServerConfig &config)
{
    auto builtin = std::make_unique<BuiltinEngine>(config.contextTokens, config.tokenDelayMs, config.wordnetDir);
    if (config.upstreamUrl.empty())
        return builtin;
    const auto endpoint = UpstreamEngine::parseUrl(config.upstreamUrl);
    if (!endpoint) {
        std::fprintf(stderr, "inkwright-server: INKWRIGHT_UPSTREAM_URL is not an http:// or https:// address: %s\n",
                     config.upstreamUrl.c_str());
        return nullptr;
    }
    const std::string model = config.upstreamModel.empty() ? config.modelId : config.upstreamModel;
    return std::make_unique<UpstreamEngine>(*endpoint, config.upstreamUrl, model, config.contextTokens,
                                            config.upstreamTimeoutMs, std::move(builtin));
}

} // namespace

int main()
{
    // The parent reads our output through a pipe: one line at a time, as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    // Large request bodies and answers get their own mappings, which go back to the system when freed;
    // a threshold that adapts upwards would keep them in the heap after a burst of large requests.
    ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    // Each arena keeps what its threads freed; with one per busy worker, a burst of requests leaves far
    // more behind than the budget lets them use at once.
    ::mallopt(M_ARENA_MAX, 4);
    // Every client connection is a descriptor; the default soft limit of 1024 is easily reached.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Stop signals go to one thread that waits for them; every other thread starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::string> warnings;
    const ServerConfig config = ServerConfig::fromEnvironment(warnings);
    for (const std::string &w : warnings)
        std::fprintf(stderr, "inkwright-server: warning: %s\n", w.c_str());

    std::unique_ptr<Engine> engine = makeEngine(config);
    if (!engine)
        return 2;

    HttpService service(config, *engine);
    std::string error;
    if (!service.bind(error)) {
        std::fprintf(stderr, "inkwright-server: %s\n", error.c_str());
        return 1;
    }

    std::printf("inkwright-server %s listening on http://127.0.0.1:%d\n", version, config.port);
    std::printf("model: %s, context window: %d tokens, worker threads: %d\n",
                config.modelId.empty() ? "(none given)" : config.modelId.c_str(), config.contextTokens, config.threads);
    for (const std::string &line : engine->describe())
        std::printf("%s\n", line.c_str());
    std::printf("authentication: %s\n", config.apiToken.empty() ? "off (INKWRIGHT_API_TOKEN is not set)" : "bearer token required");

    std::atomic<bool> finished{false};
    std::thread signalThread([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (finished)
            return;
        std::printf("inkwright-server: stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
        Shutdown::request();
        service.stop();
        // Streams end at once and say why; then idle and half-sent connections are cut, since a client
        // that sends nothing would hold its connection until a timeout.
        const auto start = std::chrono::steady_clock::now();
        while (!finished && std::chrono::steady_clock::now() < start + connectionGracePeriod)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!finished)
            service.closeConnections();
        while (!finished && std::chrono::steady_clock::now() < start + stopGracePeriod)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!finished) {
            std::printf("inkwright-server: stopped\n");
            std::fflush(stdout);
            std::_Exit(0);
        }
    });

    engine->start();
    service.run();

    finished = true;
    if (!Shutdown::requested())
        Shutdown::request();
    ::kill(::getpid(), SIGUSR1); // wakes the signal thread if no signal came
    signalThread.join();
    std::printf("inkwright-server: stopped\n");
    std::fflush(stdout);
    engine.reset();
    return 0;
}
