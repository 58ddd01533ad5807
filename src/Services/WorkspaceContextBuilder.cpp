#include "WorkspaceContextBuilder.h"

#include "Documents/DocumentType.h"
#include "Foundation/RegularFile.h"
#include "Foundation/SkippedFolders.h"
#include "Foundation/TextWords.h"

#include <QFile>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QtConcurrent>

#include <QThreadPool>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WorkspaceContextBuilder {

namespace {

// Where each user-perceived character starts, plus the end. Empty when every UTF-16 unit is a
// character of its own (no combining marks, surrogates or CR LF pairs), the common case.
QList<qsizetype> characterBoundaries(QStringView text)
{
    bool simple = true;
    const char16_t *data = text.utf16();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = data[i];
        if (u >= 0x300 || (u == u'\r' && i + 1 < text.size() && data[i + 1] == u'\n')) {
            simple = false;
            break;
        }
    }
    if (simple)
        return {};
    QList<qsizetype> boundaries;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.toString());
    boundaries.append(0);
    while (finder.toNextBoundary() > 0)
        boundaries.append(finder.position());
    return boundaries;
}

qsizetype characterCount(QStringView text)
{
    const QList<qsizetype> boundaries = characterBoundaries(text);
    return boundaries.isEmpty() ? text.size() : boundaries.size() - 1;
}

// Code-point order for UTF-16 strings (plain unit order puts U+E000..U+FFFF after surrogates).
bool codePointLess(const QString &a, const QString &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a.at(i).unicode();
        char16_t y = b.at(i).unicode();
        if (x == y)
            continue;
        const auto fix = [](char16_t u) -> char16_t {
            if (u >= 0xE000)
                return char16_t(u - 0x800);
            if (u >= 0xD800)
                return char16_t(u + 0x2000);
            return u;
        };
        return fix(x) < fix(y);
    }
    return a.size() < b.size();
}

struct DirectoryEntry {
    QByteArray name;
    unsigned char type;
};

// Entries of one folder, hidden ones left out, in byte order of their names. Empty when the
// folder cannot be read.
QList<DirectoryEntry> listDirectory(const QByteArray &path)
{
    QList<DirectoryEntry> entries;
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return entries;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        entries.append({QByteArray(entry->d_name), entry->d_type});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.name < b.name; });
    return entries;
}

bool isReadme(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    const QString base = dot > 0 ? fileName.left(dot) : fileName;
    return base.toLower() == QLatin1String("readme");
}

} // namespace

const QSet<QString> &skippedDirectoryNames()
{
    static const QSet<QString> names = [] {
        const QStringList &list = SkippedFolders::names(SkippedFolders::Walk::contextSearch);
        return QSet<QString>(list.cbegin(), list.cend());
    }();
    return names;
}

const QSet<QString> &stopWords()
{
    return TextWords::queryStopWords();
}

QString folded(const QString &text)
{
    return TextWords::lowered(text);
}

QStringList tokenize(const QString &text)
{
    return TextWords::words(text, TextWords::WordOption::underscoreJoins);
}

QSet<QString> extractQueryTerms(const QString &prompt)
{
    QSet<QString> terms;
    int taken = 0;
    for (const QString &word : tokenize(folded(prompt))) {
        if (taken == maxTerms)
            break;
        if (characterCount(word) < minTermLength || stopWords().contains(word))
            continue;
        terms.insert(word);
        ++taken;
    }
    return terms;
}

namespace {

// Counts the non-overlapping occurrences of every term in one pass over the text: at each
// position only the terms that begin with its character are compared, and each term resumes
// after its own last match, which gives exactly the per-term left-to-right count.
class TermCounter {
public:
    explicit TermCounter(const QSet<QString> &terms)
    {
        for (const QString &term : terms) {
            if (term.isEmpty())
                continue;
            const int index = int(m_terms.size());
            m_terms.append(term);
            const char16_t first = term.at(0).unicode();
            if (first < 128)
                m_ascii[first].append(index);
            else
                m_other[first].append(index);
        }
    }

    bool isEmpty() const { return m_terms.isEmpty(); }

    int count(QStringView text) const
    {
        if (m_terms.isEmpty())
            return 0;
        QVarLengthArray<qsizetype, 64> next(m_terms.size());
        std::fill(next.begin(), next.end(), 0);
        const char16_t *data = text.utf16();
        const qsizetype n = text.size();
        int total = 0;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = data[i];
            const QList<int> *candidates = nullptr;
            if (c < 128) {
                if (m_ascii[c].isEmpty())
                    continue;
                candidates = &m_ascii[c];
            } else {
                const auto found = m_other.constFind(c);
                if (found == m_other.cend())
                    continue;
                candidates = &found.value();
            }
            for (const int t : *candidates) {
                const QString &term = m_terms.at(t);
                const qsizetype length = term.size();
                if (i >= next[t] && n - i >= length
                    && std::equal(term.utf16(), term.utf16() + length, reinterpret_cast<const ushort *>(data + i))) {
                    ++total;
                    next[t] = i + length;
                }
            }
        }
        return total;
    }

private:
    QList<QString> m_terms;
    std::array<QList<int>, 128> m_ascii;
    QHash<char16_t, QList<int>> m_other;
};

} // namespace

int countOccurrences(const QSet<QString> &terms, const QString &text)
{
    return TermCounter(terms).count(text);
}

QStringList splitIntoChunks(const QString &text, int size, int overlap)
{
    if (size < 1)
        return {};
    const QList<qsizetype> boundaries = characterBoundaries(text);
    const qsizetype n = boundaries.isEmpty() ? text.size() : boundaries.size() - 1;
    if (n <= size)
        return {text};
    const qsizetype step = std::max<qsizetype>(size - std::min(size - 1, overlap), 1);
    const auto offset = [&](qsizetype character) {
        return boundaries.isEmpty() ? character : boundaries.at(character);
    };
    QStringList windows;
    for (qsizetype start = 0;; start += step) {
        const qsizetype end = std::min<qsizetype>(start + size, n);
        windows.append(text.sliced(offset(start), offset(end) - offset(start)));
        if (start + size >= n)
            break;
    }
    return windows;
}

namespace {

// bestExcerpt with the prompt's terms already counted out.
QString bestExcerpt(const QString &content, const TermCounter &counter, int size)
{
    const QStringList windows = splitIntoChunks(content, size, windowOverlap);
    if (windows.isEmpty())
        return content;
    if (windows.size() == 1 || counter.isEmpty())
        return windows.first();

    // Common case: every character is one UTF-16 unit below the combining marks, so folding the
    // whole text once gives each window's folded form as a slice (saves a copy per window).
    QString folding;
    const bool simple = std::all_of(content.cbegin(), content.cend(), [](QChar c) {
        return c.unicode() < 0x300 && c != u'\r';
    });
    if (simple) {
        folding = folded(content);
        if (folding.size() != content.size())
            folding.clear();
    }

    const qsizetype step = size - std::min(size - 1, windowOverlap);
    qsizetype best = 0;
    int bestCount = -1;
    for (qsizetype i = 0; i < windows.size(); ++i) {
        const int count = folding.isEmpty() ? counter.count(folded(windows.at(i)))
                                            : counter.count(QStringView(folding).sliced(i * step, windows.at(i).size()));
        if (count > bestCount) {
            best = i;
            bestCount = count;
        }
    }
    return windows.at(best);
}

} // namespace

QString bestExcerpt(const QString &content, const QString &prompt, int size)
{
    return bestExcerpt(content, TermCounter(extractQueryTerms(prompt)), size);
}

QList<RankedFile> sortRankedFiles(QList<RankedFile> files)
{
    std::stable_sort(files.begin(), files.end(), [](const RankedFile &a, const RankedFile &b) {
        if (a.score != b.score)
            return a.score > b.score;
        return codePointLess(a.path, b.path);
    });
    return files;
}

ContextItem makeContextItem(const RankedFile &file, const QUrl &root)
{
    const QString rootPath = plainPath(root);
    const QString folderName = rootPath == QLatin1String("/") ? rootPath : rootPath.mid(rootPath.lastIndexOf(u'/') + 1);
    return ContextItem{file.path, QStringLiteral("Project \u00b7 ") + folderName, file.excerpt, std::nullopt};
}

namespace {

// One entry of the walk that is not a folder, and what reading it gave.
struct Candidate {
    QByteArray path;
    bool listedAsRegular = false;
    bool propertiesRead = false; // false: passed over before the limits are looked at
    bool scored = false;
    qint64 size = 0;
    RankedFile file;
};

// The files of one ranking and everything their evaluation needs. Helper threads hold it
// too: one may still be reading a file when the ranking has already ended at a limit.
struct Ranking {
    ProjectReference project;
    QString activePath;
    TermCounter counter;
    std::vector<Candidate> candidates;
    std::unique_ptr<std::atomic<bool>[]> done;
    std::atomic<size_t> next{0};
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable evaluated;

    Ranking(const QUrl &root, QString active, const QSet<QString> &terms)
        : project{root}, activePath(std::move(active)), counter(terms)
    {
    }

    // Claims the next file nobody has taken and evaluates it; false when none is left.
    bool work()
    {
        if (stopped.load(std::memory_order_relaxed))
            return false;
        const size_t i = next.fetch_add(1);
        if (i >= candidates.size())
            return false;
        evaluate(candidates[i]);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done[i].store(true, std::memory_order_release);
        }
        evaluated.notify_all();
        return true;
    }

    // Everything about one file that does not depend on the files before it: one open and one
    // read, whatever the file turns out to be.
    void evaluate(Candidate &c) const
    {
        // Symbolic links, sockets and devices are passed over, and never opened.
        RegularFile file(c.path, RegularFile::Links::refuse,
                         c.listedAsRegular ? RegularFile::Check::listing : RegularFile::Check::beforeOpen);
        if (!file.entryFound())
            return;
        c.propertiesRead = true;
        if (!file.isOpen())
            return;
        const QString filePath = QFile::decodeName(c.path);
        if (!activePath.isEmpty() && QDir::cleanPath(filePath) == activePath)
            return;
        c.size = file.size();
        if (c.size > maxFileBytes)
            return;
        const QString name = filePath.mid(filePath.lastIndexOf(u'/') + 1);
        // The extension settles most kinds without I/O; the rest are judged by the bytes read
        // here, which are what the content check would have read.
        const std::optional<DocumentType> byName = DocumentTypes::typeForExtension(DocumentTypes::fileNameExtension(name));
        // The size measured at the open is what counts, also for a file that grows meanwhile.
        const std::optional<QByteArray> raw = file.readAll(c.size);
        if (!raw || raw->isEmpty())
            return;
        if (!byName && !DocumentTypes::looksLikeText(*raw))
            return;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(*raw);
        if (decoder.hasError())
            return;
        c.file.path = project.relativePath(QUrl::fromLocalFile(filePath)).value_or(name);
        c.file.excerpt = bestExcerpt(text, counter, windowSize);
        if (!counter.isEmpty())
            c.file.score = pathWeight * counter.count(folded(c.file.path)) + counter.count(folded(c.file.excerpt));
        if (isReadme(name))
            c.file.score += readmeBonus;
        c.scored = true;
    }
};

// Depth first, a folder's contents right after the folder itself, names in byte order; at
// most maxEntries entries (folders included). Gives the entries that are not folders.
std::vector<Candidate> walk(const QByteArray &rootBytes)
{
    struct Level {
        QByteArray path;
        QList<DirectoryEntry> entries;
        qsizetype next = 0;
    };
    std::vector<Candidate> candidates;
    QList<Level> stack;
    stack.append({rootBytes, listDirectory(rootBytes), 0});
    int entries = 0;
    while (!stack.isEmpty()) {
        Level &level = stack.last();
        if (level.next >= level.entries.size()) {
            stack.removeLast();
            continue;
        }
        const DirectoryEntry entry = level.entries.at(level.next++);
        if (entries + 1 > maxEntries)
            break;
        ++entries;
        const QByteArray path = level.path + '/' + entry.name;
        bool isFolder = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
            struct stat info;
            if (::lstat(path.constData(), &info) != 0)
                continue;
            isFolder = S_ISDIR(info.st_mode);
        }
        if (isFolder) {
            if (!SkippedFolders::contains(SkippedFolders::Walk::contextSearch, QFile::decodeName(entry.name)))
                stack.append({path, listDirectory(path), 0});
            continue;
        }
        Candidate candidate;
        candidate.path = path;
        candidate.listedAsRegular = entry.type == DT_REG;
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

} // namespace

QList<RankedFile> scoreWorkspaceFiles(const QString &prompt, const QUrl &root, const std::optional<QUrl> &activeFileURL)
{
    const QString rootPath = plainPath(root);
    if (rootPath.isEmpty())
        return {};
    const QByteArray rootBytes = QFile::encodeName(rootPath);
    struct stat rootInfo;
    if (::stat(rootBytes.constData(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode))
        return {};

    auto ranking = std::make_shared<Ranking>(root, activeFileURL ? standardizedPath(*activeFileURL) : QString(),
                                             extractQueryTerms(prompt));
    ranking->candidates = walk(rootBytes);
    const size_t count = ranking->candidates.size();
    ranking->done.reset(new std::atomic<bool>[count]);
    for (size_t i = 0; i < count; ++i)
        ranking->done[i].store(false, std::memory_order_relaxed);

    // The files are read in parallel and applied in walk order, so the limits end the walk at
    // exactly the entry where a sequential walk would; files read past that point are dropped.
    // Helpers only start where the pool has a free thread: this thread does all the work if
    // need be, so a busy pool never stalls the ranking.
    const qsizetype helpers = std::min<qsizetype>(QThread::idealThreadCount() - 1, qsizetype(count / 16));
    for (qsizetype i = 0; i < helpers; ++i) {
        if (!QThreadPool::globalInstance()->tryStart([ranking] {
                while (ranking->work()) {
                }
            }))
            break;
    }

    qint64 bytes = 0;
    QList<RankedFile> ranked;
    for (size_t i = 0; i < count; ++i) {
        while (!ranking->done[i].load(std::memory_order_acquire)) {
            if (ranking->work())
                continue;
            std::unique_lock<std::mutex> lock(ranking->mutex);
            ranking->evaluated.wait(lock, [&] { return ranking->done[i].load(std::memory_order_acquire); });
        }
        Candidate &c = ranking->candidates[i];
        if (!c.propertiesRead)
            continue;
        if (ranked.size() >= maxScoredFiles || bytes >= maxCountedBytes)
            break;
        if (!c.scored)
            continue;
        bytes += c.size;
        ranked.append(std::move(c.file));
    }
    ranking->stopped.store(true);
    return ranked;
}

QList<ContextItem> rankWorkspaceFiles(const QString &prompt, const QUrl &root,
                                      const std::optional<QUrl> &activeFileURL, int limit)
{
    const QList<RankedFile> ranked = scoreWorkspaceFiles(prompt, root, activeFileURL);
    QList<RankedFile> positive;
    for (const RankedFile &file : std::as_const(ranked)) {
        if (file.score > 0)
            positive.append(file);
    }
    positive = sortRankedFiles(positive);
    QList<ContextItem> items;
    for (qsizetype i = 0; i < positive.size() && i < limit; ++i)
        items.append(makeContextItem(positive.at(i), root));
    return items;
}

QFuture<QList<ContextItem>> buildContextItems(const QString &prompt, const std::optional<ProjectReference> &project,
                                              const std::optional<QUrl> &activeFileURL, int limit)
{
    if (!project)
        return QtFuture::makeReadyFuture(QList<ContextItem>());
    const QUrl root = project->rootURL;
    return QtConcurrent::run(
        [prompt, root, activeFileURL, limit] { return rankWorkspaceFiles(prompt, root, activeFileURL, limit); });
}

} // namespace WorkspaceContextBuilder
