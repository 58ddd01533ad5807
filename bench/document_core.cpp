// Prints the figures of the document core: the caller-side cost of DocumentStore::scheduleSave,
// DocumentStore::load against a plain read(2) of the same bytes, and TextBlockLocator::locate
// (block found only at the trimmed stage) against one QString::toCaseFolded() pass.
#include "Documents/DocumentStore.h"
#include "Services/TextBlockLocator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <cstdio>
#include "BenchTiming.h"

#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// Markdown prose with typographic quotes, dashes and accents, numbered so that every
// paragraph is unique.
QString prose(qsizetype bytes)
{
    QString text;
    for (int n = 0; text.size() < bytes; ++n)
        text += QStringLiteral("Paragraph %1: The \u201Cquick\u201D brown fox \u2014 na\u00EFve, "
                               "caf\u00E9-bound \u2014 jumps over the lazy dog\u2019s *fence* again.\n\n")
                    .arg(n);
    return text;
}

// The reference: read(2) of the whole file into a buffer allocated for it, as any reader must.
QString plainProse(qsizetype bytes)
{
    QString text;
    for (int n = 0; text.size() < bytes; ++n)
        text += QStringLiteral("Paragraph %1: The \"quick\" brown fox - caf\u00E9-bound - jumps over the lazy "
                               "dog's *fence* again.\n\n")
                    .arg(n);
    return text;
}

size_t plainRead(const QByteArray &path, size_t size)
{
    std::unique_ptr<char[]> buffer(new char[size + 1]);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get() + total, size + 1 - total);
        if (n <= 0)
            break;
        total += size_t(n);
    }
    ::close(fd);
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    DocumentStore &store = DocumentStore::shared();
    store.setAutosaveDelayForTesting(60000);

    std::printf("DocumentStore::scheduleSave, caller-side cost per call (median of 200 calls)\n");
    for (const qsizetype size : {qsizetype(10) << 10, qsizetype(1) << 20, qsizetype(10) << 20}) {
        const QString text = prose(size).left(size); // about one UTF-8 byte per character
        const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("schedule-%1.md").arg(size)));
        store.scheduleSave(text, url); // warm-up
        const double ns = medianNs(200, [&] { store.scheduleSave(text, url); });
        std::printf("  %6lld KB text: %8.2f us   (target < 50 us, flat)\n", (long long)(size >> 10), ns / 1000.0);
    }
    store.flushAll().waitForFinished();

    std::printf("\nDocumentStore::load of a 10 MB UTF-8 file against read(2) of its bytes (median of 15)\n");
    for (const bool typographic : {false, true}) {
        const QString path = dir.filePath(QStringLiteral("big.md"));
        const QByteArray bytes = (typographic ? prose(10 << 20) : plainProse(10 << 20)).toUtf8().left(10 << 20);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        f.close();
        const QUrl url = QUrl::fromLocalFile(path);
        const QByteArray encoded = QFile::encodeName(path);
        const size_t size = size_t(bytes.size());
        plainRead(encoded, size);
        const double readNs = medianNs(15, [&] { plainRead(encoded, size); });
        bool ok = true;
        // Also each load timed right after a read of the same file, so that both see the same
        // load on the machine and the same caches: the median of those pairs' ratios.
        struct Timed {
            double loadNs, pairedRatio;
        };
        const auto timeLoad = [&](const DocumentStore::Decoding &decoding) {
            DocumentStore::setDecodingForTesting(decoding);
            DocumentStore::load(url).result(); // warm-up
            std::vector<double> loads, ratios;
            for (int run = 0; run < 15; ++run) {
                QElapsedTimer timer;
                timer.start();
                plainRead(encoded, size);
                const double read = double(timer.nsecsElapsed());
                timer.restart();
                ok = DocumentStore::load(url).result().ok && ok;
                loads.push_back(double(timer.nsecsElapsed()));
                ratios.push_back(loads.back() / read);
            }
            DocumentStore::setDecodingForTesting({});
            return Timed{median(loads), median(ratios)};
        };
        const Timed load = timeLoad({});
        // For scale: Qt's own lenient decoder on the bytes already in memory.
        const double fromUtf8Ns = medianNs(15, [&] { volatile qsizetype n = QString::fromUtf8(bytes).size(); (void)n; });
        std::printf("  %s\n    read %6.2f ms   load %6.2f ms   ratio %.2fx   (target <= 3x; next to a read %.2fx)   "
                    "[QString::fromUtf8 alone %.2f ms]%s\n",
                    typographic ? "prose with 7 non-ASCII characters per line:" : "Markdown, mostly ASCII (1 in 100 not):",
                    readNs / 1e6, load.loadNs / 1e6, load.loadNs / readNs, load.pairedRatio, fromUtf8Ns / 1e6,
                    ok ? "" : "   LOAD FAILED");
        // The same load with each decoder (what processors without the wider ones run), in pieces
        // and in one stream on one thread; and the decoder alone, on the bytes in memory into a
        // buffer already touched (no file, no page faults).
        const qsizetype never = std::numeric_limits<qsizetype>::max();
        const std::pair<Utf8Decoder::Path, const char *> paths[] = {
            {Utf8Decoder::Path::avx512, "AVX-512"}, {Utf8Decoder::Path::avx2, "AVX2"}, {Utf8Decoder::Path::scalar, "scalar"}};
        std::vector<char16_t> units(size_t(bytes.size()));
        for (const auto &[path, name] : paths) {
            if (!Utf8Decoder::has(path)) {
                std::printf("    %-8s not on this processor\n", name);
                continue;
            }
            const Timed pieces = timeLoad({DocumentStore::Decoding().parallelFrom, 0, path});
            const Timed stream = timeLoad({never, 0, path});
            Utf8Decoder::setWidest(path);
            const double decodeNs = medianNs(15, [&] {
                char16_t *out = units.data();
                Utf8Decoder::Stop stop;
                Utf8Decoder::decode(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), out,
                                    units.data() + units.size(), stop);
                ok = stop == Utf8Decoder::Stop::end && ok;
            });
            Utf8Decoder::setWidest(Utf8Decoder::Path::avx512);
            std::printf("    %-8s %6.2f ms (%.2fx; next to a read %.2fx)   one thread %6.2f ms (%.2fx; %.2fx)   "
                        "decode alone %5.2f ms%s\n",
                        name, pieces.loadNs / 1e6, pieces.loadNs / readNs, pieces.pairedRatio, stream.loadNs / 1e6,
                        stream.loadNs / readNs, stream.pairedRatio, decodeNs / 1e6, ok ? "" : "   LOAD FAILED");
        }
    }

    {
        const QString document = prose(1 << 20).left(1 << 20); // about 1 MB as UTF-8
        const QString wanted = QStringLiteral("Paragraph 5000: The \u201Cquick\u201D brown fox");
        const qsizetype at = document.indexOf(wanted);
        // Other case, straight quotes, a plain dash, and blanks around: only the trimmed stage finds it.
        const QString block = QStringLiteral("  PARAGRAPH 5000: the \"quick\" brown FOX - na\u00CFve, "
                                             "caf\u00C9-bound - jumps over the lazy dog's *fence* again.\n\n\n");
        const auto range = TextBlockLocator::locate(block, document); // warm-up (builds the tables)
        const bool right = range && range->start == at;
        const double foldNs = medianNs(21, [&] { volatile qsizetype n = document.toCaseFolded().size(); (void)n; });
        const double locateNs = medianNs(21, [&] { volatile bool found = TextBlockLocator::locate(block, document).has_value(); (void)found; });
        std::printf("\nTextBlockLocator::locate on a %lld KB document, block found at the trimmed stage (median of 21)\n",
                    (long long)(document.toUtf8().size() >> 10));
        std::printf("  toCaseFolded: %8.2f ms   locate: %8.2f ms   ratio %.2fx   (target <= 4x)%s\n", foldNs / 1e6,
                    locateNs / 1e6, locateNs / foldNs, right ? "" : "   WRONG RESULT");
    }
    return 0;
}
