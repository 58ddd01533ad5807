#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Unicode text work for the built-in engine: Markdown to plain sentences, extractive summaries,
// key phrases and digests. Pure functions; safe on any thread.
namespace TextTools {

// Summaries, digests and key phrases read at most this many characters (of UTF-8: bytes) of a text: the
// start of a very long text tells what it is about, and the answer stays quick.
constexpr qsizetype analysisLimit = 2'000'000;

struct Block
{
    QString text;     // inline markup removed
    bool heading = false;
};

// Paragraphs, list items and headings of a Markdown text; code, tables and markup lines are left out.
QList<Block> markdownBlocks(const QString &markdown);
// The same for UTF-8 text, one block at a time: a long text is parsed piece by piece (cut between
// top-level blocks), so that its syntax tree never has to be held whole. prepare, when given, rewrites
// each piece before it is parsed; it must keep line breaks where they are.
void forEachBlock(std::string_view markdown, const std::function<void(Block &&)> &each,
                  const std::function<QString(QString &&)> &prepare = {});

// The start of a UTF-8 text that the analyses read (analysisLimit bytes at most, cut between characters).
std::string_view analysedPart(std::string_view text);
// Whether a UTF-8 text is empty or white space only.
bool isBlank(std::string_view text);

// Sentences kept as UTF-8 in one buffer: a long document's sentences cost about its size rather than a
// string object each.
class SentenceList
{
public:
    // Room for this many bytes of sentences: untouched room costs no memory, growing by copies does.
    void reserve(std::size_t bytes) { m_text.reserve(bytes); }
    void append(const QString &sentence);
    void appendAll(const QStringList &sentences);
    qsizetype size() const { return qsizetype(m_ends.size()); }
    bool isEmpty() const { return m_ends.empty(); }
    QString at(qsizetype i) const;
    std::string_view utf8At(qsizetype i) const;

private:
    std::string m_text;
    std::vector<std::uint32_t> m_ends;
};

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
    int queryMatches = 0;   // distinct query stems it contains
    double score = 0;
};

// Sentences ordered best first; ties keep document order.
QList<RankedSentence> rankSentences(const SentenceList &sentences, const QSet<QString> &query);

// The form under which search words are compared: case-folded, with inflections and the commonest
// derivations taken off ("acknowledged", "acknowledges", "acknowledgement" -> "acknowledg").
QString searchStem(const QString &word);
// Sentences that answer a prompt, best first, scored by BM25 over sentences with stop words and the
// words that only say what to do left out; sentences that share no word with the prompt are not listed.
QList<RankedSentence> rankPassages(const SentenceList &sentences, const QString &prompt);

// Up to maxSentences sentences of the Markdown text, in document order.
QStringList summarySentences(const QString &markdown, int maxSentences, const QString &query = {});

// At most maxChars characters (code points) describing a file. Takes the content, and lets it go once
// its sentences are read.
QString digest(const QString &filename, std::string content, int maxChars);

// Up to limit phrases that name what the text is about, most telling first.
QStringList keyPhrases(std::string_view markdown, int limit);

qsizetype codePointCount(const QString &text);
// text cut at a word boundary, with an ellipsis, so that it has at most maxCodePoints code points.
QString truncated(const QString &text, qsizetype maxCodePoints);

} // namespace TextTools
