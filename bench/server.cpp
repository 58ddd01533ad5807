// Figures for inkwright-server: memory under eight concurrent requests of the largest size, tokens per
// second of one chat stream (token delay 0), the latency of "/health" under 50 concurrent clients, while
// 1000 clients trickle their headers in and while 300 trickle their bodies in (also beside busy loops).
// Talks to the real binary on a free loopback port.
//
//   bench/server [path/to/inkwright-server]

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Starts the server binary as a child process on a free loopback port, with a random bearer token
// and a token delay of zero, waits until "/health" answers 200, then runs a fixed series of load
// scenarios one after another and prints one or more figure lines for each. The socket helpers
// open loopback connections, send whole requests, parse one Content-Length response at a time out
// of a buffer that may already hold the next one, and run one chat stream to its end while
// counting token events. Memory figures come from the child's /proc status: each memory scenario
// reads idle VmRSS, resets the peak through clear_refs, runs, then reads VmHWM, and that order is
// what makes the peak belong to the scenario. All scenarios share the port, token, prepared
// "/health" request and pid, and the slow-client scenarios pause afterwards so the server's extra
// threads are gone before the next figure.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero from value-initialization, so bind asks the kernel for any free loopback
    // port and getsockname then reads which one it gave; 0 is returned if either call fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Opens a blocking loopback connection, or returns -1 if connect fails. SO_RCVTIMEO makes every
// later recv on it return -1 after timeoutSeconds of silence instead of waiting forever, and
// TCP_NODELAY lets small requests and single trickled bytes leave at once.
int connectTo(int port, int timeoutSeconds = 10)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a peer that has closed
// into a failed send instead of a SIGPIPE that would end the benchmark; a return of 0 or less
// gives false.
bool sendAll(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

// Reads one response with a Content-Length body; returns its status, or 0 when the connection failed.
int readResponse(int fd, std::string &pending)
{
    // Each round is one recv of up to 4096 bytes, so the bound caps one response at about 400 MB
    // before giving up with 0.
    for (int rounds = 0; rounds < 100000; ++rounds) {
        const auto headerEnd = pending.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
            std::size_t length = 0;
            // Only a header before the blank line counts, so body text cannot be taken for it; the
            // match is case-sensitive with one space, and a response without it is read as having
            // an empty body.
            const auto at = pending.find("Content-Length: ");
            if (at != std::string::npos && at < headerEnd)
                length = std::stoul(pending.substr(at + 16));
            if (pending.size() >= headerEnd + 4 + length) {
                // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 200 OK" yields 200.
                const int status = std::atoi(pending.c_str() + 9);
                // Only this response is erased, so bytes of a following response on a kept-alive
                // connection stay in pending for the next call.
                pending.erase(0, headerEnd + 4 + length);
                return status;
            }
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed; -1 includes the SO_RCVTIMEO timeout. Both end the read
        // with status 0.
        if (n <= 0)
            return 0;
        pending.append(buffer, std::size_t(n));
    }
    return 0;
}

// Wraps text in double quotes, escaping quotes, backslashes and newlines; every other character is
// copied as it is.
std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Result of one chat stream: tokens is the number of token events seen, seconds runs from just
// before sending to the end of reading, and done is set only when the closing "[DONE]" event
// arrived.
struct StreamFigures
{
    std::size_t tokens = 0;
    double seconds = 0;
    bool done = false;
};

// Sends with Connection: close and reads until the server closes or the receive timeout fires, so
// it returns only after the whole stream; the timing therefore includes the upload of body. On a
// failed connect all figures stay zero and done stays false.
StreamFigures streamOnce(int port, const std::string &token, const std::string &body, int timeoutSeconds = 10)
{
    StreamFigures f;
    const int fd = connectTo(port, timeoutSeconds);
    if (fd < 0)
        return f;
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                                + "\r\nAuthorization: Bearer " + token
                                + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                                + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto start = Clock::now();
    std::string received;
    if (sendAll(fd, request)) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, std::size_t(n));
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    // Counts every occurrence of a token event prefix in the raw stream; ++at moves past each
    // match so it is not counted twice.
    for (std::size_t at = 0; (at = received.find("data: {\"token\":", at)) != std::string::npos; ++at)
        ++f.tokens;
    f.done = received.find("data: [DONE]") != std::string::npos;
    return f;
}

// A figure in kB from /proc/<pid>/status ("VmRSS", "VmHWM").
long statusKb(qint64 pid, const char *key)
{
    // Status lines look like "VmRSS:   12345 kB"; the ':' check after the key keeps a longer key
    // with the same prefix from matching, and atol skips the spaces and stops at " kB". Gives -1
    // if the file cannot be opened or the key is absent.
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const std::size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':')
            value = std::atol(line + keyLength + 1);
    }
    std::fclose(f);
    return value;
}

// Resets the peak resident size that VmHWM reports.
void resetPeak(qint64 pid)
{
    // On Linux, writing "5" to clear_refs resets the peak resident size, so VmHWM afterwards
    // reports the peak since this call. If the file cannot be opened nothing happens and VmHWM
    // keeps its older peak.
    if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Varied prose of about `bytes` bytes: headings, paragraphs and lists over a vocabulary of some thousands
// of words in a Zipf-like mix, so that the analyses meet as many distinct words and phrases as in real notes.
std::string variedProse(std::size_t bytes)
{
    // The generator is seeded with a constant each call, so the same byte count always produces
    // the same text.
    static const char *syllables[] = {"ka", "lo", "mer", "sti", "van", "qua", "dor", "pel", "tri", "son", "ga",
                                      "bel", "rin", "to", "mus", "che", "ar", "ne", "vol", "fen"};
    std::vector<std::string> vocabulary;
    std::mt19937 random(26);
    // 6000 words of one to three syllables each; every seventh index gets "ing" and other
    // multiples of five get "s". Words can repeat, since they are built from only 20 syllables.
    for (int i = 0; i < 6000; ++i) {
        std::string word;
        const int parts = 1 + int(random() % 3);
        for (int p = 0; p < parts; ++p)
            word += syllables[random() % 20];
        vocabulary.push_back(word + (i % 7 == 0 ? "ing" : i % 5 == 0 ? "s" : ""));
    }
    static const char *glue[] = {"the", "of", "and", "a", "to", "in", "is", "that", "for", "with"};
    auto word = [&] {
        // One word in three is a common short word drawn evenly from glue.
        if (random() % 3 == 0)
            return std::string(glue[random() % 10]);
        // Zipf-like: small indices far more often.
        const double u = double(random()) / double(std::mt19937::max());
        // u runs from 0 to 1, so 6000^u runs from 1 to 6000 and the index from 0 to 5999; u = 0.5
        // gives 77.46, index 76, so half the draws fall among the first 77 words.
        return vocabulary[std::size_t(std::pow(double(vocabulary.size()), u)) - 1];
    };
    std::string text;
    text.reserve(bytes + 512);
    int paragraph = 0;
    // The loop stops only after a whole paragraph, so text overshoots bytes by up to one
    // paragraph; the reserve allows 512 bytes of that.
    while (text.size() < bytes) {
        // A heading of two words opens every twelfth paragraph, starting with the first.
        if (paragraph % 12 == 0)
            text += "## " + word() + " " + word() + "\n\n";
        // Paragraphs 4, 9, 14 and so on are lists, one sentence per "- " line; the rest are
        // running prose.
        const bool list = paragraph % 5 == 4;
        const int sentences = 2 + int(random() % 5);
        for (int s = 0; s < sentences; ++s) {
            text += list ? "- " : "";
            std::string sentence = word();
            sentence[0] = char(std::toupper(static_cast<unsigned char>(sentence[0])));
            // Sentences have 6 to 19 words; a comma comes before the words at positions 4 and 13.
            const int length = 6 + int(random() % 14);
            for (int w = 1; w < length; ++w)
                sentence += (w % 9 == 4 ? ", " : " ") + word();
            text += sentence + (list ? ".\n" : ". ");
        }
        text += "\n\n";
        ++paragraph;
    }
    return text;
}

// Sorts values in place, and callers rely on that: back() is the largest afterwards. The index is
// p*(n-1) rounded to nearest, so for 100 values p = 0.99 picks index 98; an empty vector gives 0.
double percentile(std::vector<double> &values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The first argument names the binary; without it the path is taken relative to this program's
    // directory.
    QString binary = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (binary.isEmpty())
        binary = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/inkwright-server");

    // 1000 slow clients need a descriptor each, here and in the server, which inherits the limit.
    rlimit files{};
    // The soft limit is only raised, to 4096 or the hard limit if that is lower; a failed
    // setrlimit leaves it as it was.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    const int port = freePort();
    // A fresh token per run; every request below carries it as a bearer token except the
    // slow-header clients.
    const std::string token = "bench-" + std::to_string(std::random_device{}());
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("INKWRIGHT_SERVER_PORT"), QString::number(port));
    env.insert(QStringLiteral("INKWRIGHT_API_TOKEN"), QString::fromStdString(token));
    env.insert(QStringLiteral("INKWRIGHT_TOKEN_DELAY_MS"), QStringLiteral("0"));
    // The child gets the port and token through its environment, with INKWRIGHT_UPSTREAM_URL
    // removed from what it inherits.
    env.remove(QStringLiteral("INKWRIGHT_UPSTREAM_URL"));
    server.setProcessEnvironment(env);
    // Only the server's stderr is forwarded to this program's stderr.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(binary, {});
    if (!server.waitForStarted(5000)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(binary));
        return 1;
    }

    // Ready?
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                               + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    bool ready = false;
    // Up to 500 attempts 10 ms apart, so the server has roughly five seconds plus connection time
    // to answer 200.
    for (int i = 0; i < 500 && !ready; ++i) {
        const int fd = connectTo(port);
        std::string pending;
        ready = fd >= 0 && sendAll(fd, health) && readResponse(fd, pending) == 200;
        if (fd >= 0)
            ::close(fd);
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready) {
        std::fprintf(stderr, "server did not become ready\n");
        return 1;
    }
    std::printf("inkwright-server benchmark (port %d, %u hardware threads)\n\n", port, std::thread::hardware_concurrency());

    // The pid names the /proc files that every memory figure below reads.
    const qint64 pid = server.processId();
    // /health latencies (ms) measured by one prober until stop is set; failures counted.
    struct Prober
    {
        // ms and failed are written only by the probe thread and read only after finishProbing has
        // joined it; stop is the one field both threads touch while it runs.
        std::vector<double> ms;
        int failed = 0;
        std::atomic<bool> stop{false};
        std::thread thread;
    };
    auto startProbing = [&](Prober &p) {
        // The thread holds p by reference, so the Prober must live until finishProbing joins it;
        // every caller keeps it in the enclosing block.
        p.thread = std::thread([&] {
            while (!p.stop) {
                const auto start = Clock::now();
                const int fd = connectTo(port, 2);
                std::string pending;
                timeval timeout{2, 0};
                if (fd >= 0)
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                // A probe counts as failed on a failed connect or send, on no answer within 2 s,
                // or on any status other than 200.
                const bool ok = fd >= 0 && sendAll(fd, health) && readResponse(fd, pending) == 200;
                if (fd >= 0)
                    ::close(fd);
                if (ok)
                    p.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                else
                    ++p.failed;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    };
    auto finishProbing = [&](Prober &p, const char *what) {
        // The thread is joined before its vectors are read; percentile sorts ms, so back() then
        // gives the slowest probe.
        p.stop = true;
        p.thread.join();
        const std::size_t count = p.ms.size();
        const double p99 = percentile(p.ms, 0.99);
        std::printf("  /health, a probe every 20 ms: %zu answered, %d failed or over 2 s; p99 %.2f ms, max %.2f ms (target: all "
                    "within 50 ms) [%s]\n",
                    count, p.failed, p99, p.ms.empty() ? 0.0 : p.ms.back(), what);
    };
    // Builds a POST head without Connection: close, so replies are read by Content-Length; the
    // caller must append exactly length bytes of body.
    auto postHeader = [&](const char *path, std::size_t length) {
        return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
               + "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: "
               + std::to_string(length) + "\r\n\r\n";
    };
    // True once the server has answered or closed the connection.
    auto ended = [](int fd) {
        char buffer[256];
        // A non-blocking recv: data (n > 0), a close (n == 0) or any error other than
        // EAGAIN/EWOULDBLOCK all mean the exchange is over; EAGAIN means the connection is open
        // and silent.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    };

    // L1. One 32 MiB chat request alone: its peak memory against its body.
    {
        // Each paragraph carries a doubled "the" and a misspelling.
        const std::string paragraph = "The keeper climbed the the stairs every evening and recieved letters from the "
                                      "mainland. Ships depended on the light to find the channel.\n\n";
        std::string escaped = jsonString(paragraph);
        // Strips the quotes jsonString added so the escaped text can be repeated inside a JSON
        // string that is already open.
        escaped = escaped.substr(1, escaped.size() - 2);
        for (const char *prompt : {"Summarize this document", "Please proofread this"}) {
            std::string body = std::string("{\"prompt\":\"") + prompt + "\",\"file_content\":\"";
            // Appends whole paragraphs while the body plus the closing "\"}" stays under 32 MiB
            // minus 4096 bytes.
            while (body.size() + escaped.size() + 2 < 32u * 1024u * 1024u - 4096)
                body += escaped;
            body += "\"}";
            // A small request of the same kind first, so idle is read after the server has served
            // one; its figures are discarded.
            streamOnce(port, token, "{\"prompt\":\"Summarize this\",\"file_content\":\"" + escaped + "\"}");
            const long idle = statusKb(pid, "VmRSS");
            resetPeak(pid);
            const bool done = streamOnce(port, token, body, 120).done;
            const long peak = statusKb(pid, "VmHWM");
            const double bodyMiB = double(body.size()) / (1024.0 * 1024.0);
            // The ratio divides the rise above idle in MiB by the body in MiB: 30 MiB above idle
            // for a 31.9 MiB body prints 0.94x.
            std::printf("one %.1f MiB chat request (\"%s\"%s): peak %.1f MiB above idle = %.2fx its body (target <= 3x)\n",
                        bodyMiB, prompt, done ? "" : ", NOT ANSWERED", (peak - idle) / 1024.0, (peak - idle) / 1024.0 / bodyMiB);
        }
        std::printf("\n");
    }

    // L1b. One request of 1, 2 and 4 MiB of varied prose for each analysis: peak memory against the body.
    {
        // One analysis endpoint and how to wrap escaped text into its JSON body; the lambdas
        // capture nothing, so they convert to plain function pointers.
        struct Analysis
        {
            const char *name;
            const char *path;
            std::string (*body)(const std::string &escaped);
        };
        const Analysis analyses[] = {
            {"digest", "/v1/digest-file",
             [](const std::string &e) { return "{\"filename\":\"notes.md\",\"content\":\"" + e + "\"}"; }},
            {"suggest-context", "/v1/suggest-context", [](const std::string &e) { return "{\"content\":\"" + e + "\"}"; }},
            {"chat summary", "/v1/chat/completions",
             [](const std::string &e) { return "{\"prompt\":\"Summarize this document\",\"file_content\":\"" + e + "\"}"; }},
            {"chat question", "/v1/chat/completions",
             [](const std::string &e) { return "{\"prompt\":\"Where does the kalomer go?\",\"file_content\":\"" + e + "\"}"; }},
        };
        std::printf("one request of varied prose, peak above idle against its body (target <= 3x):\n");
        for (const Analysis &a : analyses) {
            std::printf("  %-16s", a.name);
            for (const std::size_t mib : {1u, 2u, 4u}) {
                // The prose is asked for 256 bytes under the size and escaping lengthens every
                // newline to two bytes, so the body is only about the nominal size; the printed
                // MiB and the ratio use body.size().
                std::string escaped = jsonString(variedProse(mib * 1024u * 1024u - 256));
                escaped = escaped.substr(1, escaped.size() - 2);
                const std::string body = a.body(escaped);
                const bool chat = std::strcmp(a.path, "/v1/chat/completions") == 0;
                // Idle as after a small request of the same kind.
                const std::string small = a.body("A short note about the kalomer.");
                // Chat answers as a stream read to its close; the other endpoints answer with one
                // Content-Length response.
                if (chat) {
                    streamOnce(port, token, small);
                } else {
                    const int fd = connectTo(port);
                    std::string pending;
                    if (fd >= 0) {
                        sendAll(fd, postHeader(a.path, small.size()) + small);
                        readResponse(fd, pending);
                        ::close(fd);
                    }
                }
                // Waits 200 ms after the small request before idle is read.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const long idle = statusKb(pid, "VmRSS");
                resetPeak(pid);
                bool ok = false;
                const auto start = Clock::now();
                if (chat) {
                    ok = streamOnce(port, token, body, 120).done;
                } else {
                    const int fd = connectTo(port, 120);
                    std::string pending;
                    ok = fd >= 0 && sendAll(fd, postHeader(a.path, body.size()) + body) && readResponse(fd, pending) == 200;
                    if (fd >= 0)
                        ::close(fd);
                }
                // The time covers sending the body as well as the answer.
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                const long peak = statusKb(pid, "VmHWM");
                const double bodyMiB = double(body.size()) / (1024.0 * 1024.0);
                std::printf("  %.0f MiB: %5.2fx (%4.0f ms)%s", bodyMiB, (peak - idle) / 1024.0 / bodyMiB, ms,
                            ok ? "" : " NOT ANSWERED");
            }
            std::printf("\n");
        }
        std::printf("\n");
    }

    // L2. 250 bodies just under 1 MiB at once: each counts in the 64 MiB budget now.
    {
        constexpr int requests = 250;
        const std::string paragraph = "Ships depended on the light to find the safe channel past the reef.\n\n";
        std::string escaped = jsonString(paragraph);
        escaped = escaped.substr(1, escaped.size() - 2);
        std::string body = "{\"filename\":\"notes.md\",\"content\":\"";
        // Fills the body to just under 1 MiB including its closing "\"}".
        while (body.size() + escaped.size() + 2 < 1024u * 1024u - 1)
            body += escaped;
        body += "\"}";
        const long idle = statusKb(pid, "VmRSS");
        resetPeak(pid);
        std::vector<std::thread> senders;
        std::atomic<int> answered{0};
        const auto start = Clock::now();
        for (int i = 0; i < requests; ++i) {
            senders.emplace_back([&] {
                // The 300 s receive timeout lets a request wait its turn without its recv failing.
                const int fd = connectTo(port, 300); // they take turns
                std::string pending;
                // Only a 200 answer counts; a failed or refused request is simply not counted.
                if (fd >= 0 && sendAll(fd, postHeader("/v1/digest-file", body.size()) + body)
                    && readResponse(fd, pending) == 200)
                    ++answered;
                if (fd >= 0)
                    ::close(fd);
            });
        }
        for (std::thread &t : senders)
            t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const long peak = statusKb(pid, "VmHWM");
        // The peak above idle is printed next to the sum of all 250 bodies.
        std::printf("%d digest requests of %.2f MiB at once: %d answered in %.1f s, peak %.1f MiB above idle (%.0f MiB of "
                    "bodies)\n\n",
                    requests, double(body.size()) / (1024.0 * 1024.0), answered.load(), seconds, (peak - idle) / 1024.0,
                    requests * double(body.size()) / (1024.0 * 1024.0));
    }

    // L3. 300 bodies that trickle in (a byte a second): cut off by the body deadline; /health answers meanwhile.
    // Once alone, once beside busy loops on every core (other programs at work), with the bare probes first
    // as the reference for each.
    auto slowBodies = [&](unsigned busyLoops) {
        // Each busy loop spins until spinning is cleared; volatile keeps the increment from being
        // optimised away, and relaxed order suffices because nothing but the flag is shared.
        std::atomic<bool> spinning{true};
        std::vector<std::thread> busy;
        for (unsigned i = 0; i < busyLoops; ++i)
            busy.emplace_back([&] {
                volatile unsigned long n = 0;
                while (spinning.load(std::memory_order_relaxed))
                    n = n + 1;
            });
        char what[64];
        std::snprintf(what, sizeof what, "%u busy loops", busyLoops);
        {
            // Three seconds of probes before any slow body, under the same busy loops, as the
            // reference figure.
            Prober alone;
            startProbing(alone);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            finishProbing(alone, busyLoops ? (std::string(what) + ", no slow bodies: reference").c_str()
                                           : "no slow bodies: reference");
        }
        constexpr int slowCount = 300;
        std::vector<int> slow;
        // The head declares a 1000-byte body but only its opening is sent; each later "x" is one
        // more body byte, so completing it would take far longer than the 30 s watched here.
        const std::string header = postHeader("/v1/suggest-context", 1000) + "{\"content\":\"";
        for (int i = 0; i < slowCount; ++i) {
            const int fd = connectTo(port);
            if (fd >= 0 && sendAll(fd, header))
                slow.push_back(fd);
        }
        Prober prober;
        startProbing(prober);
        const auto start = Clock::now();
        std::vector<bool> gone(slow.size(), false);
        std::size_t goneCount = 0;
        double allGone = -1;
        // Once a second for at most 30 s: each still-open connection is checked and, if open, gets
        // one more byte without blocking.
        while (std::chrono::duration<double>(Clock::now() - start).count() < 30) {
            for (std::size_t i = 0; i < slow.size(); ++i) {
                if (gone[i])
                    continue;
                if (ended(slow[i])) {
                    gone[i] = true;
                    ++goneCount;
                } else {
                    ::send(slow[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            // The time is measured in one-second steps; with no connection opened at all the loop
            // ends at once with a time near 0.
            if (goneCount == slow.size()) {
                allGone = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::printf("%d request bodies trickling in at 1 byte/s%s%s: ", slowCount, busyLoops ? ", beside " : "",
                    busyLoops ? what : "");
        if (allGone >= 0)
            std::printf("all cut off after %.0f s\n", allGone);
        else
            std::printf("%zu of %zu cut off within 30 s\n", goneCount, slow.size());
        // Probing stops while the slow connections are still held, so the probe figures cover the
        // whole period.
        finishProbing(prober, busyLoops ? (std::string("slow bodies, ") + what).c_str() : "slow bodies");
        for (int fd : slow)
            ::close(fd);
        spinning = false;
        for (std::thread &t : busy)
            t.join();
        // The threads added for the slow bodies leave 2 s after their last work.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    };
    slowBodies(0);
    // One busy loop per hardware thread, at least one since hardware_concurrency may report 0.
    slowBodies(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("\n");

    // L4. Two stalled 32 MiB uploads hold the whole budget: how long a third large request waits.
    {
        constexpr std::size_t big = 32u * 1024u * 1024u - 4096;
        std::vector<int> stalled;
        for (int i = 0; i < 2; ++i) {
            const int fd = connectTo(port);
            // Each upload declares a body of nearly 32 MiB but sends only the head and the opening
            // of the JSON.
            if (fd >= 0 && sendAll(fd, postHeader("/v1/digest-file", big) + "{\"filename\":\"a.md\",\"content\":\""))
                stalled.push_back(fd);
        }
        // Gives the server half a second to take both uploads before the third request arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::atomic<bool> stop{false};
        // Keeps both uploads alive at one byte a second each; errors on a closed connection are
        // ignored.
        std::thread trickle([&] {
            while (!stop) {
                for (int fd : stalled)
                    ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        std::string content(8u * 1024u * 1024u, 'a');
        const std::string body = "{\"filename\":\"b.md\",\"content\":\"" + content + "\"}";
        const auto start = Clock::now();
        const int fd = connectTo(port);
        // 40 s replaces the 10 s receive timeout from connectTo; on a failed connect fd is -1 and
        // the call just fails.
        timeval timeout{40, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string pending;
        const bool ok = fd >= 0 && sendAll(fd, postHeader("/v1/digest-file", body.size()) + body)
                        && readResponse(fd, pending) == 200;
        // The time includes any wait behind the two uploads and the whole answer.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (fd >= 0)
            ::close(fd);
        // The trickle stops only after the measurement, and the stalled sockets close after its
        // thread has ended, so it never sends on a closed descriptor.
        stop = true;
        trickle.join();
        for (int s : stalled)
            ::close(s);
        if (ok)
            std::printf("an 8 MiB request behind two stalled 32 MiB uploads (trickling 1 byte/s): answered after %.1f s\n\n", seconds);
        else
            std::printf("an 8 MiB request behind two stalled 32 MiB uploads (trickling 1 byte/s): not answered within %.0f s\n\n", seconds);
    }

    // 0. Memory: eight chat requests of the largest body at once, a document with a few faults in every
    // paragraph. Peak and retained resident size against the idle size and the bodies' sum.
    {
        constexpr int requests = 8;
        constexpr std::size_t bodyBytes = 32u * 1024u * 1024u - 4096;
        std::string large;
        large.reserve(bodyBytes);
        const std::string paragraph = "The keeper climbed the the stairs every evening and recieved letters from the "
                                      "mainland. Ships depended on the light to find the channel.\n\n";
        const std::string head = "{\"prompt\":\"Summarize this document\",\"temperature\":0.7,\"top_p\":0.9,\"file_content\":\"";
        large = head;
        std::string escaped = jsonString(paragraph);
        escaped = escaped.substr(1, escaped.size() - 2);
        // Fills the body with escaped paragraphs to just under 32 MiB minus 4096 bytes, closing
        // "\"}" included.
        while (large.size() + escaped.size() + 2 < bodyBytes)
            large += escaped;
        large += "\"}";
        // Idle as the server idles in use: after it has answered a small request.
        streamOnce(port, token, "{\"prompt\":\"Summarize this\",\"file_content\":\"" + escaped + "\"}");
        const long idle = statusKb(pid, "VmRSS");
        resetPeak(pid);
        std::vector<std::thread> senders;
        std::atomic<int> completed{0};
        const auto start = Clock::now();
        // All eight start at once and share the one body string, which they only read.
        for (int i = 0; i < requests; ++i) {
            senders.emplace_back([&] {
                // Large requests take turns: allow for the wait.
                if (streamOnce(port, token, large, 300).done)
                    ++completed;
            });
        }
        for (std::thread &t : senders)
            t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Freed memory goes back as the last answer ends, and the threads added for the burst a little later.
        long retained = statusKb(pid, "VmRSS");
        // Polls every 50 ms for up to 5 s until RSS is within 10% of idle: for an idle of 20000 kB
        // the loop stops at or below 22000 kB.
        for (int i = 0; i < 100 && retained > idle * 11 / 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            retained = statusKb(pid, "VmRSS");
        }
        const long peak = statusKb(pid, "VmHWM");
        // The sum of the eight bodies, a little under 256 MiB, against which the peak is given as
        // a ratio.
        const double sumMiB = double(requests) * double(large.size()) / (1024.0 * 1024.0);
        std::printf("memory, %d concurrent chat requests of %.1f MiB (%d completed in %.1f s):\n", requests,
                    double(large.size()) / (1024.0 * 1024.0), completed.load(), seconds);
        std::printf("  idle %.1f MiB (after one small answer), peak %.1f MiB (%.2fx the %.0f MiB of bodies; target <= 4x), retained %.1f MiB "
                    "(%+.0f%% of idle; target within 20%%)\n\n",
                    idle / 1024.0, peak / 1024.0, peak / 1024.0 / sumMiB, sumMiB, retained / 1024.0,
                    100.0 * double(retained - idle) / double(idle));
    }

    // 1. One long stream: the editor's rephrase of a long selection answers with the whole text.
    std::string selection;
    // A misspelling in every sentence, so that the rephrasing is the whole text mended.
    const char *words[] = {"river", "stone", "valley", "light", "morning", "garden", "teh", "letter"};
    // 200000 words cycling through the eight, a period and newline after every twelfth, so 16666
    // full sentences plus eight trailing words; the selection goes into both the prompt and
    // file_content.
    for (int i = 0; i < 200000; ++i) {
        selection += words[i % 8];
        selection += (i % 12 == 11) ? ".\n" : " ";
    }
    const std::string rephrase =
        "{\"prompt\":" + jsonString("Rephrase this exact text selection from the active document. Return ONLY the new "
                                    "rephrased version of the text, with absolutely no preamble, no explanations, no "
                                    "chat commentary, and no SEARCH/REPLACE headers. Just output the clean rephrased "
                                    "text directly:\n\n" + selection)
        + ",\"file_content\":" + jsonString(selection) + ",\"temperature\":0.3,\"top_p\":0.9}";
    StreamFigures best;
    // Three runs keep the fastest; a single unfinished stream ends the benchmark with status 1.
    for (int run = 0; run < 3; ++run) {
        const StreamFigures f = streamOnce(port, token, rephrase);
        if (!f.done) {
            std::fprintf(stderr, "stream did not complete\n");
            return 1;
        }
        // best.seconds is 0 only before the first run, so the first result is always taken.
        if (best.seconds == 0 || f.seconds < best.seconds)
            best = f;
    }
    std::printf("one chat stream (one-shot, %zu tokens, best of 3): %.0f tokens/s (%.1f ms)\n", best.tokens,
                double(best.tokens) / best.seconds, best.seconds * 1000);

    // A chat answer with edit proposals, as the assistant panel asks for it.
    std::string document;
    // 2000 numbered paragraphs, each with a misspelling, a doubled word and a double space.
    for (int i = 0; i < 2000; ++i)
        document += "Paragraph " + std::to_string(i) + " says teh thing twice twice and then  stops.\n\n";
    const std::string chat = "{\"prompt\":\"Please check my text\",\"file_content\":" + jsonString(document)
                             + ",\"temperature\":0.7,\"top_p\":0.9}";
    std::size_t chatTokens = 0;
    double chatSeconds = 0;
    // Twenty runs sum tokens and seconds, so the rate is total tokens over total time; done is not
    // checked here.
    for (int run = 0; run < 20; ++run) {
        const StreamFigures f = streamOnce(port, token, chat);
        chatTokens += f.tokens;
        chatSeconds += f.seconds;
    }
    std::printf("chat answer with 25 edit proposals over a %zu KiB document: %.1f ms per answer, %.0f tokens/s\n",
                document.size() / 1024, chatSeconds * 1000 / 20, double(chatTokens) / chatSeconds);

    // 2. "/health" under 50 concurrent clients, each on its own kept-alive connection.
    constexpr int clients = 50;
    constexpr int requestsPerClient = 400;
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // Each client connects before go, so connection setup is not part of the timed requests;
        // the threads then yield until all are released together.
        threads.emplace_back([&, c] {
            int fd = connectTo(port);
            std::string pending;
            while (!go)
                std::this_thread::yield();
            for (int r = 0; r < requestsPerClient; ++r) {
                // After a failure the client reconnects and clears pending, so bytes left from the
                // dropped connection are not parsed as an answer.
                if (fd < 0) {
                    fd = connectTo(port);
                    pending.clear();
                }
                const auto start = Clock::now();
                // The same connection serves all 400 requests when they succeed, since health asks
                // for no close; readResponse leaves any extra bytes in pending.
                const bool ok = fd >= 0 && sendAll(fd, health) && readResponse(fd, pending) == 200;
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (!ok) {
                    ++failures;
                    if (fd >= 0)
                        ::close(fd);
                    fd = -1;
                    continue;
                }
                latencies[c].push_back(ms);
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    const auto started = Clock::now();
    go = true;
    for (std::thread &t : threads)
        t.join();
    // The rate divides only successful requests by the time from go to the last join.
    const double total = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    const double p50 = percentile(all, 0.50);
    const double p99 = percentile(all, 0.99);
    const double worst = all.empty() ? 0.0 : all.back(); // sorted by percentile()
    std::printf("/health, %d concurrent clients x %d requests: p50 %.3f ms, p99 %.3f ms, max %.3f ms, %.0f requests/s, %d failed\n",
                clients, requestsPerClient, p50, p99, worst, double(all.size()) / total, failures.load());

    // 3. "/health" one request at a time, 20 ms apart, while 1000 clients trickle their headers in
    // (a byte a second, no token): the same probes first without them, as the reference.
    {
        // The 30 s timeout lets a slow answer still count; an unanswered probe is just left out,
        // which shows in the answered count.
        auto probeOnce = [&](std::vector<double> &into) {
            const auto start = Clock::now();
            const int fd = connectTo(port, 30);
            std::string pending;
            const bool ok = fd >= 0 && sendAll(fd, health) && readResponse(fd, pending) == 200;
            if (fd >= 0)
                ::close(fd);
            if (ok)
                into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        };
        // 100 probes 20 ms apart, calling between after each when it is set.
        auto probeSeries = [&](const std::function<void()> &between) {
            std::vector<double> into;
            for (int i = 0; i < 100; ++i) {
                probeOnce(into);
                if (between)
                    between();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return into;
        };
        std::vector<double> quiet = probeSeries({});
        std::vector<int> slow;
        // The head has no closing blank line and no token, so however many bytes arrive the
        // headers never complete.
        const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        // Stops opening connections at the first failed connect; slow.size() is the count printed.
        for (int i = 0; i < 1000; ++i) {
            const int fd = connectTo(port);
            if (fd < 0)
                break;
            slow.push_back(fd);
        }
        std::size_t sent = 0;
        // Starting a second back makes the first between call send a byte at once.
        auto lastByte = Clock::now() - std::chrono::seconds(1);
        std::vector<double> loaded = probeSeries([&] {
            // The server's header deadline (5 s) closes them; the probes take about 2.5 s.
            if (Clock::now() - lastByte >= std::chrono::seconds(1) && sent < head.size()) {
                for (int fd : slow)
                    ::send(fd, head.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ++sent;
                lastByte = Clock::now();
            }
        });
        for (int fd : slow)
            ::close(fd);
        // percentile() sorts, so the largest is last afterwards.
        const double quietP50 = percentile(quiet, 0.5), quietP90 = percentile(quiet, 0.9);
        const double loadedP50 = percentile(loaded, 0.5), loadedP90 = percentile(loaded, 0.9);
        std::printf("/health, one probe per 20 ms: alone p50 %.3f ms, p90 %.3f ms, max %.3f ms (%zu answered, reference); "
                    "with %zu slow-header clients p50 %.3f ms, p90 %.3f ms, max %.3f ms (%zu answered)\n",
                    quietP50, quietP90, quiet.empty() ? 0.0 : quiet.back(), quiet.size(), slow.size(), loadedP50,
                    loadedP90, loaded.empty() ? 0.0 : loaded.back(), loaded.size());
    }

    // terminate asks the server to stop; if it has not finished within 5 s it is killed.
    server.terminate();
    if (!server.waitForFinished(5000))
        server.kill();
    return 0;
}
