/*
 * Splits text into words, gives text a cheap case-insensitive form, and holds two stop-word sets
 * that are built on first use. words decodes the UTF-16 string one code point at a time, joining
 * surrogate pairs. It collects runs of word characters, which the options can extend with
 * underscores and with apostrophes that sit between a word and a letter. lowered handles all-ASCII
 * text with a shortcut and sends anything else through Qt's full lower-casing and NFC. The prose
 * set starts as a copy of the query set, so every query stop word is also a prose stop word.
 */
#include "TextWords.h"


namespace TextWords {

bool isWordCharacter(char32_t c)
{
    // ASCII is answered from three ranges without a Unicode table lookup. "_" and "'" are not word
    // characters here; words() joins them only when its options ask for that.
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    // Combining marks count as word characters, so a letter written as a base letter plus a
    // separate accent mark stays inside one word and does not split it in two.
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

namespace {
bool isApostrophe(char32_t c)
{
    return c == u'\'' || c == u'\u2019';
}

bool isLetter(char32_t c)
{
    return QChar::isLetter(c);
}
} // namespace

QStringList words(const QString &text, WordOptions options)
{
    const bool underscore = options.testFlag(WordOption::underscoreJoins);
    const bool apostrophe = options.testFlag(WordOption::apostropheJoins);
    // An underscore joins only under underscoreJoins. Otherwise "my_notes" gives "my" and "notes".
    const auto joins = [&](char32_t c) { return isWordCharacter(c) || (underscore && c == u'_'); };

    QStringList result;
    const QStringView view(text);
    const qsizetype n = view.size();
    // The code point at i and the units it takes.
    const auto codePoint = [&](qsizetype i, qsizetype *length) -> char32_t {
        // A lone surrogate, or a high surrogate in the last unit, comes back as itself with length
        // 1, so the loop always advances.
        const QChar c = view[i];
        if (c.isHighSurrogate() && i + 1 < n && view[i + 1].isLowSurrogate()) {
            *length = 2;
            return QChar::surrogateToUcs4(c, view[i + 1]);
        }
        *length = 1;
        return c.unicode();
    };
    qsizetype start = -1; // start of the current word, in UTF-16 units
    // at steps by the units just read, so each surrogate pair is read once. start and the slice
    // bounds stay in UTF-16 units, which is what QStringView::sliced expects.
    for (qsizetype at = 0, length = 0; at < n; at += length) {
        const char32_t c = codePoint(at, &length);
        if (joins(c)) {
            if (start < 0)
                start = at;
            continue;
        }
        // An apostrophe between a word and a letter stays inside the word.
        if (apostrophe && start >= 0 && isApostrophe(c) && at + length < n) {
            // For "don't" with apostropheJoins, the apostrophe has start >= 0 and is followed by
            // "t", so continue keeps the word open and gives "don't". In "dogs' " it is followed
            // by a space, so the word ends at "dogs". The next character is tested with isLetter,
            // not isWordCharacter, so "it'5" splits.
            qsizetype nextLength;
            if (isLetter(codePoint(at + length, &nextLength)))
                continue;
        }
        // Any character that neither joins nor is a kept apostrophe closes the open word. Runs of
        // separators produce no empty words, because start is -1 between words.
        if (start >= 0) {
            result.append(view.sliced(start, at - start).toString());
            start = -1;
        }
    }
    // Closes a word that reaches the end of the text; the loop closes words only when it meets a
    // separator.
    if (start >= 0)
        result.append(view.sliced(start).toString());
    // The replacement runs after splitting, so the typographic apostrophe has already taken part
    // in the joining test. Words then match ASCII forms such as "don't" in the stop lists.
    if (apostrophe) {
        for (QString &word : result)
            word.replace(QChar(0x2019), QLatin1Char('\''));
    }
    return result;
}

QString lowered(const QString &text)
{
    // Plain ASCII, by far the most common content, is lowered here: QString::toLower looks every
    // character up in the Unicode tables, which dominated the context ranking's time.
    const char16_t *data = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    qsizetype i = 0;
    // Finds the first non-ASCII unit. Surrogates are at least 0x80, so any text with characters
    // outside the BMP takes the full path.
    while (i < n && data[i] < 0x80)
        ++i;
    // Only the full path normalizes. Pure ASCII is already in NFC, so the fast path needs no
    // normalization.
    if (i < n)
        return text.toLower().normalized(QString::NormalizationForm_C);
    // Qt::Uninitialized is enough because the loop below writes every one of the n units. For
    // example, "A" (0x41) gets +32 and becomes 0x61 "a". Every other unit, digits and punctuation
    // included, is copied as it is.
    QString result(n, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(result.data());
    for (i = 0; i < n; ++i) {
        const char16_t c = data[i];
        out[i] = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    }
    return result;
}

namespace {
// Entries are lower-case ASCII, so QString::fromLatin1 turns them into QStrings exactly. Their
// case matches what lowered() produces for comparison.
const char *const kQueryStopWords[] = {
    "about", "after", "again", "also",  "could", "from",  "have",  "into", "just",  "make",  "more",  "should",
    "that",  "their", "there", "these", "this",  "what",  "when",  "where", "which", "with", "would", "your",
};

// Prose stop words beyond the query list.
const char *const kMoreProseStopWords[] = {
    "a", "above", "against", "all", "am", "an", "and", "any", "are", "aren't", "as", "at", "be", "because",
    "been", "before", "being", "below", "between", "both", "but", "by", "can", "can't", "cannot", "couldn't",
    "did", "didn't", "do", "does", "doesn't", "doing", "don't", "down", "during", "each", "either", "else", "etc",
    "even", "ever", "every", "few", "for", "further", "get", "gets", "got", "had", "hadn't", "has", "hasn't",
    "haven't", "having", "he", "he'd", "he'll", "he's", "her", "here", "here's", "hers", "herself", "him",
    "himself", "his", "how", "how's", "however", "i", "i'd", "i'll", "i'm", "i've", "if", "in", "is", "isn't",
    "it", "it's", "its", "itself", "let's", "like", "many", "may", "me", "might", "most", "much", "must",
    "mustn't", "my", "myself", "neither", "no", "nor", "not", "now", "of", "off", "often", "on", "once", "one",
    "only", "or", "other", "others", "ought", "our", "ours", "ourselves", "out", "over", "own", "per", "quite",
    "rather", "really", "same", "shall", "shan't", "she", "she'd", "she'll", "she's", "shouldn't", "since", "so",
    "some", "such", "than", "that's", "the", "theirs", "them", "themselves", "then", "there's", "they", "they'd",
    "they'll", "they're", "they've", "those", "though", "through", "thus", "to", "too", "under", "until", "up",
    "upon", "us", "use", "used", "using", "very", "via", "was", "wasn't", "we", "we'd", "we'll", "we're",
    "we've", "well", "were", "weren't", "what's", "when's", "where's", "whether", "while", "who", "who's",
    "whom", "whose", "why", "why's", "will", "within", "without", "won't", "wouldn't", "yet", "you", "you'd",
    "you'll", "you're", "you've", "yours", "yourself", "yourselves", "two", "three", "first", "second", "new",
    "makes", "made", "way", "ways", "thing", "things", "lot",
};
} // namespace

const QSet<QString> &queryStopWords()
{
    // A function-local static is initialised once, on the first call. The language makes that
    // first call thread-safe, and every later call returns the same set.
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char *word : kQueryStopWords)
            set.insert(QString::fromLatin1(word));
        return set;
    }();
    return words;
}

const QSet<QString> &proseStopWords()
{
    static const QSet<QString> words = [] {
        // Starts from a copy of the query set, so proseStopWords is a superset of queryStopWords.
        // An entry that is in both lists collapses into one set element.
        QSet<QString> set = queryStopWords();
        for (const char *word : kMoreProseStopWords)
            set.insert(QString::fromLatin1(word));
        return set;
    }();
    return words;
}

} // namespace TextWords
