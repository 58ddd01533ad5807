#pragma once

#include <QList>
#include <QString>

#include <string_view>

// Finds mechanical faults (misspellings with one clear correction, a repeated word, doubled spaces) in Markdown text and
// turns them into edit proposals that can be located in the document. Code and links are left alone.
namespace Proofreader {

enum class FaultKind { Misspelling, RepeatedWord, DoubledSpace };

struct Fix
{
    qsizetype start = 0;   // UTF-16 offsets into the text
    qsizetype end = 0;
    QString replacement;
    FaultKind kind = FaultKind::Misspelling;
};

struct Edit
{
    QString search;        // a stretch of one line that occurs once in the document
    QString replacement;
    QList<FaultKind> kinds; // one per fault it mends
};

// The faults of text in order; with maxFixes, the scan stops after that many (complete is then false).
QList<Fix> findFixes(const QString &text, qsizetype maxFixes = -1, bool *complete = nullptr);
// The same for UTF-8 text, read a line at a time (offsets still count UTF-16 code units).
QList<Fix> findFixes(std::string_view text, qsizetype maxFixes = -1, bool *complete = nullptr);
QString applyFixes(const QString &text, const QList<Fix> &fixes);

// Proposals for the fixes, at most limit of them; faults whose surroundings cannot be told apart from
// another place in the document are left out. omitted counts what did not fit or could not be proposed.
QList<Edit> edits(const QString &document, const QList<Fix> &fixes, int limit, int *omitted = nullptr);

// The SEARCH/REPLACE block the application parses into an edit suggestion.
QString formatEdit(const Edit &edit);

} // namespace Proofreader
