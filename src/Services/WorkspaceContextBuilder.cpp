#include "WorkspaceContextBuilder.h"

#include "Documents/DocumentType.h"

#include <QFile>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QtConcurrent>

#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WorkspaceContextBuilder {

namespace {

bool isWordCharacter(char32_t c)
{
    if (c == U'_')
        return true;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    // A combining mark belongs to the letter before it (one user-perceived character).
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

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

std::optional<QByteArray> readFile(const QByteArray &path, qint64 expectedSize)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve(expectedSize + 1);
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
        // A file that grew past the limit since it was measured is not read further.
        if (bytes.size() > maxFileBytes)
            break;
    }
    ::close(fd);
    return bytes;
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
    static const QSet<QString> names{
        QStringLiteral(".git"),  QStringLiteral(".build"),       QStringLiteral(".swiftpm"),
        QStringLiteral("build"), QStringLiteral("DerivedData"),  QStringLiteral("node_modules"),
        QStringLiteral("target"), QStringLiteral("xcuserdata"),
    };
    return names;
}

const QSet<QString> &stopWords()
{
    static const QSet<QString> words{
        QStringLiteral("about"), QStringLiteral("after"),  QStringLiteral("again"), QStringLiteral("also"),
        QStringLiteral("could"), QStringLiteral("from"),   QStringLiteral("have"),  QStringLiteral("into"),
        QStringLiteral("just"),  QStringLiteral("make"),   QStringLiteral("more"),  QStringLiteral("should"),
        QStringLiteral("that"),  QStringLiteral("their"),  QStringLiteral("there"), QStringLiteral("these"),
        QStringLiteral("this"),  QStringLiteral("what"),   QStringLiteral("when"),  QStringLiteral("where"),
        QStringLiteral("which"), QStringLiteral("with"),   QStringLiteral("would"), QStringLiteral("your"),
    };
    return words;
}

QString folded(const QString &text)
{
    // Plain ASCII, by far the most common file content, is lowered here: QString::toLower looks
    // every character up in the Unicode tables and dominated the ranking's time.
    const char16_t *data = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    bool ascii = true;
    for (qsizetype i = 0; i < n && ascii; ++i)
        ascii = data[i] < 0x80;
    if (!ascii)
        return text.toLower().normalized(QString::NormalizationForm_C);
    QString lowered(n, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(lowered.data());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = data[i];
        out[i] = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    }
    return lowered;
}

QStringList tokenize(const QString &text)
{
    QStringList words;
    QString current;
    for (const char32_t c : QStringView(text).toUcs4()) {
        if (isWordCharacter(c)) {
            current += QString::fromUcs4(&c, 1);
        } else if (!current.isEmpty()) {
            words.append(current);
            current.clear();
        }
    }
    if (!current.isEmpty())
        words.append(current);
    return words;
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

QString bestExcerpt(const QString &content, const QString &prompt, int size)
{
    const QStringList windows = splitIntoChunks(content, size, windowOverlap);
    if (windows.isEmpty())
        return content;
    if (windows.size() == 1)
        return windows.first();
    const QSet<QString> terms = extractQueryTerms(prompt);
    if (terms.isEmpty())
        return windows.first();

    // Common case: every character is one UTF-16 unit below the combining marks, so folding the
    // whole text once gives each window's folded form as a slice (saves a copy per window).
    QString folding;
    if (characterBoundaries(content).isEmpty()) {
        bool simple = true;
        for (const QChar c : content) {
            if (c.unicode() >= 0x300) {
                simple = false;
                break;
            }
        }
        if (simple) {
            folding = folded(content);
            if (folding.size() != content.size())
                folding.clear();
        }
    }

    const TermCounter counter(terms);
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

QList<RankedFile> scoreWorkspaceFiles(const QString &prompt, const QUrl &root, const std::optional<QUrl> &activeFileURL)
{
    const QString rootPath = plainPath(root);
    if (rootPath.isEmpty())
        return {};
    const QByteArray rootBytes = QFile::encodeName(rootPath);
    struct stat rootInfo;
    if (::stat(rootBytes.constData(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode))
        return {};

    const ProjectReference project{root};
    const QString activePath = activeFileURL ? standardizedPath(*activeFileURL) : QString();
    const QSet<QString> terms = extractQueryTerms(prompt);
    const TermCounter counter(terms);

    // One entry of the walk that is not a folder, and what reading it gave.
    struct Candidate {
        QByteArray path;
        QByteArray name;
        bool propertiesRead = false; // false: passed over before the limits are looked at
        bool scored = false;
        qint64 size = 0;
        RankedFile file;
    };
    // Everything about one file that does not depend on the files before it; runs in parallel.
    const auto evaluate = [&](Candidate &c) {
        struct stat info;
        if (::lstat(c.path.constData(), &info) != 0)
            return;
        c.propertiesRead = true;
        if (!S_ISREG(info.st_mode))
            return; // symbolic links, sockets, devices
        const QString filePath = QFile::decodeName(c.path);
        if (!activePath.isEmpty() && QDir::cleanPath(filePath) == activePath)
            return;
        c.size = info.st_size;
        if (c.size > maxFileBytes)
            return;
        const QUrl url = QUrl::fromLocalFile(filePath);
        if (!DocumentTypes::detect(url))
            return;
        const auto raw = readFile(c.path, c.size);
        if (!raw || raw->isEmpty())
            return;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(*raw);
        if (decoder.hasError())
            return;
        const QString name = QFile::decodeName(c.name);
        c.file.path = project.relativePath(url).value_or(name);
        c.file.excerpt = bestExcerpt(text, prompt, windowSize);
        if (!terms.isEmpty())
            c.file.score = pathWeight * counter.count(folded(c.file.path)) + counter.count(folded(c.file.excerpt));
        if (isReadme(name))
            c.file.score += readmeBonus;
        c.scored = true;
    };

    // Depth first, a folder's contents right after the folder itself. The walk hands out the
    // entries that are not folders in batches; a batch is read in parallel and then applied in
    // walk order, so the limits end the walk at exactly the entry where a sequential walk would
    // (files read past that point are dropped).
    struct Level {
        QByteArray path;
        QList<DirectoryEntry> entries;
        qsizetype next = 0;
    };
    QList<Level> stack;
    stack.append({rootBytes, listDirectory(rootBytes), 0});
    int entries = 0;
    bool walkEnded = false;
    const auto nextBatch = [&](qsizetype size) {
        QList<Candidate> batch;
        while (!walkEnded && batch.size() < size) {
            if (stack.isEmpty()) {
                walkEnded = true;
                break;
            }
            Level &level = stack.last();
            if (level.next >= level.entries.size()) {
                stack.removeLast();
                continue;
            }
            const DirectoryEntry entry = level.entries.at(level.next++);
            const QByteArray path = level.path + '/' + entry.name;
            if (entries + 1 > maxEntries) {
                walkEnded = true;
                break;
            }
            ++entries;
            bool isFolder = entry.type == DT_DIR;
            if (entry.type == DT_UNKNOWN) {
                struct stat info;
                if (::lstat(path.constData(), &info) != 0)
                    continue;
                isFolder = S_ISDIR(info.st_mode);
            }
            if (isFolder) {
                if (!skippedDirectoryNames().contains(QFile::decodeName(entry.name)))
                    stack.append({path, listDirectory(path), 0});
                continue;
            }
            Candidate candidate;
            candidate.path = path;
            candidate.name = entry.name;
            batch.append(std::move(candidate));
        }
        return batch;
    };

    const qsizetype batchSize = std::max(8, QThread::idealThreadCount() * 8);
    qint64 bytes = 0;
    QList<RankedFile> ranked;
    while (true) {
        QList<Candidate> batch = nextBatch(batchSize);
        if (batch.isEmpty())
            break;
        QtConcurrent::blockingMap(batch, evaluate);
        for (Candidate &c : batch) {
            if (!c.propertiesRead)
                continue;
            if (ranked.size() >= maxScoredFiles || bytes >= maxCountedBytes)
                return ranked;
            if (!c.scored)
                continue;
            bytes += c.size;
            ranked.append(std::move(c.file));
        }
    }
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
