#pragma once

#include "ContextItem.h"
#include "Documents/ProjectReference.h"

#include <QFuture>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// Ranks the text files of a project by how often the prompt's words occur in their paths and in
// their best-matching window, and hands the best few to the chat as context. Nothing is cached.
namespace WorkspaceContextBuilder {

struct RankedFile {
    QString path;    // relative to the project root, or the file's name
    QString excerpt; // the chosen window of the file
    int score = 0;
    friend bool operator==(const RankedFile &, const RankedFile &) = default;
};

inline constexpr int maxEntries = 5000;
inline constexpr int maxScoredFiles = 300;
inline constexpr qint64 maxCountedBytes = 4000000;
inline constexpr qint64 maxFileBytes = 400000;
inline constexpr int windowSize = 3000;
inline constexpr int windowOverlap = 240;
inline constexpr int minTermLength = 3;
inline constexpr int maxTerms = 48;
inline constexpr int pathWeight = 6;
inline constexpr int readmeBonus = 12;

const QSet<QString> &skippedDirectoryNames();
const QSet<QString> &stopWords();

// Runs the ranking on a worker thread; an absent project gives the empty list at once.
QFuture<QList<ContextItem>> buildContextItems(const QString &prompt, const std::optional<ProjectReference> &project,
                                              const std::optional<QUrl> &activeFileURL, int limit);
// The walk, the reads and the ranking, on the calling thread.
QList<ContextItem> rankWorkspaceFiles(const QString &prompt, const QUrl &root,
                                      const std::optional<QUrl> &activeFileURL, int limit);

// Every file the walk scored (whatever its score), in walk order.
QList<RankedFile> scoreWorkspaceFiles(const QString &prompt, const QUrl &root, const std::optional<QUrl> &activeFileURL);

QSet<QString> extractQueryTerms(const QString &prompt);
// Splits at every character that is not a letter, a number or "_".
QStringList tokenize(const QString &text);
// Windows of `size` user-perceived characters, consecutive ones sharing `overlap` characters.
QStringList splitIntoChunks(const QString &text, int size, int overlap);
QString bestExcerpt(const QString &content, const QString &prompt, int size);
// Non-overlapping occurrences of every term, summed.
int countOccurrences(const QSet<QString> &terms, const QString &text);
// Lower case (locale-free) in composed form, as terms and texts are compared.
QString folded(const QString &text);
// Higher score first; equal scores by path in code-point order.
QList<RankedFile> sortRankedFiles(QList<RankedFile> files);
ContextItem makeContextItem(const RankedFile &file, const QUrl &root);

} // namespace WorkspaceContextBuilder
