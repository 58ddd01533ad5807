#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

// Words, stop words and case-insensitive forms shared by the context ranking in the app and the
// companion server's built-in engine. QtCore only: the server links it too.
namespace TextWords {

enum class WordOption {
    none = 0,
    underscoreJoins = 1,      // "my_notes" is one word
    apostropheJoins = 2,      // "don't" is one word; a typographic apostrophe becomes "'"
};
Q_DECLARE_FLAGS(WordOptions, WordOption)

// Letters, numbers and combining marks (a mark belongs to the letter before it).
bool isWordCharacter(char32_t c);

// The words of text in order: runs of word characters, plus what the options join.
QStringList words(const QString &text, WordOptions options);

// The case-insensitive form of text: locale-free lower case in composed (NFC) form.
QString lowered(const QString &text);

// The few words never taken as search terms of a prompt (lower case).
const QSet<QString> &queryStopWords();
// Every function word of English prose, for summaries and key phrases (lower case); includes
// queryStopWords.
const QSet<QString> &proseStopWords();

} // namespace TextWords

Q_DECLARE_OPERATORS_FOR_FLAGS(TextWords::WordOptions)
