#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// Unicode text work for the built-in engine: Markdown to plain sentences, extractive summaries,
// key phrases and digests. Pure functions; safe on any thread.
namespace TextTools {

// Summaries, digests and key phrases read at most this many characters of a text: the start of a very
// long text tells what it is about, and the answer stays quick.
constexpr qsizetype analysisLimit = 2'000'000;

struct Block
{
    QString text;     // inline markup removed
    bool heading = false;
};

// Paragraphs, list items and headings of a Markdown text; code, tables and markup lines are left out.
QList<Block> markdownBlocks(const QString &markdown);

QStringList sentences(const QString &plainText);
QStringList words(const QString &text);
// Case-folded, lightly stemmed form used to compare words.
QString stem(const QString &word);
bool isStopWord(const QString &foldedWord);
// Stems of the content words of a prompt, without the words that only say what to do.
QSet<QString> queryTerms(const QString &prompt);

struct RankedSentence
{
    int index = 0;          // position in the input list
    double score = 0;
    int queryMatches = 0;   // distinct query stems it contains
};

// Sentences ordered best first; ties keep document order.
QList<RankedSentence> rankSentences(const QStringList &sentences, const QSet<QString> &query);

// The form under which search words are compared: case-folded, with inflections and the commonest
// derivations taken off ("acknowledged", "acknowledges", "acknowledgement" -> "acknowledg").
QString searchStem(const QString &word);
// Sentences that answer a prompt, best first, scored by BM25 over sentences with stop words and the
// words that only say what to do left out; sentences that share no word with the prompt are not listed.
QList<RankedSentence> rankPassages(const QStringList &sentences, const QString &prompt);

// Up to maxSentences sentences of the Markdown text, in document order.
QStringList summarySentences(const QString &markdown, int maxSentences, const QString &query = {});

// At most maxChars characters (code points) describing a file.
QString digest(const QString &filename, const QString &content, int maxChars);

// Up to limit phrases that name what the text is about, most telling first.
QStringList keyPhrases(const QString &markdown, int limit);

qsizetype codePointCount(const QString &text);
// text cut at a word boundary, with an ellipsis, so that it has at most maxCodePoints code points.
QString truncated(const QString &text, qsizetype maxCodePoints);

} // namespace TextTools
