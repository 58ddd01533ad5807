// Ranks a generated project at the context builder's limits (5000 entries, 300 text files,
// about 4 MB of text) for an 8-term prompt, and times `grep -rliF` with the same terms over the
// same tree as the reference. Target: one build takes at most twice as long as grep.
//
// Usage: context_builder [runs]

#include "BenchTiming.h"

#include "Services/WorkspaceContextBuilder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

// Filler words for the generated text. None of them is one of kTerms, so prompt terms only enter
// the text through the rare draws in paragraph().
const QStringList kVocabulary{
    "the",      "ship",     "sailed",   "north",   "along",   "coast",    "while",   "crew",     "watched",
    "weather",  "changing", "quickly",  "evening", "bright",  "quiet",    "village", "market",   "bread",
    "window",   "garden",   "letter",   "morning", "river",   "bridge",   "station", "journey",  "summer",
    "winter",   "mountain", "forest",   "stone",   "lantern", "captain",  "notes",   "chapter",  "draft",
    "reading",  "writing",  "editor",   "margin",  "review",  "outline",  "scene",   "dialogue", "voice"};
const QStringList kTerms{"summarize", "harbor", "lighthouse", "keeper", "logbook", "storm", "schedule", "tide"};

// Appends words words, each followed by a space, except that every fourteenth word ends its
// sentence and line with ".\n". For example, 1850 words give 132 lines.
QByteArray paragraph(QRandomGenerator &random, int words)
{
    QByteArray text;
    for (int i = 0; i < words; ++i) {
        // About one word in 400 is one of the prompt's terms.
        const bool term = random.bounded(400) == 0;
        const QString &word = term ? kTerms.at(random.bounded(kTerms.size()))
                                   : kVocabulary.at(random.bounded(kVocabulary.size()));
        text += word.toUtf8();
        text += (i % 14 == 13) ? ".\n" : " ";
    }
    return text;
}

// Running totals of what generate() wrote, printed so the tree can be checked against the
// builder's limits.
struct Tree {
    int entries = 0;
    int textFiles = 0;
    qint64 textBytes = 0;
};

// 300 folders, each with one text file of about 13 KB and 14 or 15 small binary files.
Tree generate(const QString &root)
{
    // Fixed seed: the same tree, binary bytes and term positions on every run.
    QRandomGenerator random(42);
    Tree tree;
    // One 1024-byte random blob is written to every image. Its first byte is set to NUL so each
    // image holds a NUL byte whatever the random draws.
    QByteArray binary(1024, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char(random.bounded(256));
    binary[0] = '\0';
    for (int folder = 0; folder < 300; ++folder) {
        // Folder names are zero-padded to three digits, part000 to part299.
        const QString dir = root + QStringLiteral("/part%1").arg(folder, 3, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        // The folder itself counts as an entry, besides its files.
        ++tree.entries;
        // Folders 0, 25, …, 275 get README.md, which makes 12 of the 300 text files.
        const QString name = folder % 25 == 0 ? QStringLiteral("README.md") : QStringLiteral("notes-%1.md").arg(folder);
        QFile text(dir + u'/' + name);
        text.open(QIODevice::WriteOnly);
        const QByteArray body = "# Part " + QByteArray::number(folder) + "\n\n" + paragraph(random, 1850);
        text.write(body);
        tree.textBytes += body.size();
        ++tree.textFiles;
        ++tree.entries;
        // 200 folders with 15 images and 100 with 14 make 4400 images. Adding 300 folders and 300
        // text files gives exactly 5000 entries.
        const int images = folder < 200 ? 15 : 14;
        for (int i = 0; i < images; ++i) {
            QFile image(dir + QStringLiteral("/image-%1.png").arg(i, 2, 10, QLatin1Char('0')));
            image.open(QIODevice::WriteOnly);
            image.write(binary);
            ++tree.entries;
        }
    }
    return tree;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Runs come from the first argument, at least 1. A non-numeric argument gives 0 from atoi and
    // so becomes 1. The default is 9.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    // The temporary directory and the whole tree are removed when dir goes out of scope at the end
    // of main.
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/project");
    const Tree tree = generate(root);
    std::printf("project: %d entries, %d text files, %.2f MB of text\n", tree.entries, tree.textFiles,
                double(tree.textBytes) / 1e6);

    const QString prompt = QStringLiteral("Summarize harbor lighthouse keeper logbook storm schedule tide");
    std::printf("prompt: \"%s\" -> %lld terms\n", qPrintable(prompt),
                qlonglong(WorkspaceContextBuilder::extractQueryTerms(prompt).size()));
    const QUrl rootUrl = QUrl::fromLocalFile(root);

    // The first build also loads the MIME database once for the process.
    QElapsedTimer clock;
    clock.start();
    // This first call is timed alone and kept out of the median below, so one-time process costs
    // do not skew the repeated builds.
    QList<WorkspaceContextBuilder::RankedFile> scored = WorkspaceContextBuilder::scoreWorkspaceFiles(prompt, rootUrl, std::nullopt);
    const double first = double(clock.nsecsElapsed()) / 1e6;
    std::printf("files scored: %lld; first build (cold MIME database): %.1f ms\n", qlonglong(scored.size()), first);

    QList<double> builds;
    qsizetype items = 0;
    for (int i = 0; i < runs; ++i) {
        clock.restart();
        // Only the number of ranked items is kept, for the summary line.
        items = WorkspaceContextBuilder::rankWorkspaceFiles(prompt, rootUrl, std::nullopt, 6).size();
        builds.append(double(clock.nsecsElapsed()) / 1e6);
    }

    // -r recurses, -l lists each matching file once, -i ignores case and -F treats terms as fixed
    // strings. Each term gets its own -e, so a file matching any term is listed.
    QStringList grepArguments{QStringLiteral("-rliF")};
    for (const QString &term : WorkspaceContextBuilder::extractQueryTerms(prompt))
        grepArguments << QStringLiteral("-e") << term;
    grepArguments << root;
    QList<double> greps;
    int grepMatches = 0;
    for (int i = 0; i < runs; ++i) {
        // A fresh process each run, so grep's start-up is part of the reference time, as a build's
        // setup is part of its own.
        QProcess grep;
        clock.restart();
        grep.start(QStringLiteral("grep"), grepArguments);
        // A timeout of -1 waits however long grep takes.
        grep.waitForFinished(-1);
        greps.append(double(clock.nsecsElapsed()) / 1e6);
        // grep -l prints one path per line, so the newline count is the number of files listed in
        // the last run.
        grepMatches = int(grep.readAllStandardOutput().count('\n'));
    }

    const double build = median(builds);
    const double reference = median(greps);
    std::printf("build: median %.1f ms over %d runs (%lld items)\n", build, runs, qlonglong(items));
    std::printf("grep -rliF: median %.1f ms over %d runs (%d files listed)\n", reference, runs, grepMatches);
    // The target holds when the median build is at most twice the median grep time.
    std::printf("ratio build/grep: %.2f (target <= 2.00) -> %s\n", build / reference,
                build / reference <= 2.0 ? "met" : "NOT met");
    return 0;
}
