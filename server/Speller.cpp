#include "Speller.h"

#include "Foundation/TextWords.h"

#include <hunspell/hunspell.h>

#include <QHash>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sys/stat.h>

namespace {

const char *const languages[] = {"en_US", "en_GB"};
constexpr double maxCost = 1.0;
constexpr qsizetype minLetters = 3;
constexpr qsizetype maxLetters = 40;
constexpr qsizetype minShoutedLetters = 6;
constexpr qsizetype maxCachedWords = 100000;

bool isFile(const std::string &path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The folder that holds both files of a dictionary, or empty.
std::string folderOf(const char *language)
{
    for (const std::string &dir : Speller::searchPath()) {
        const std::string base = dir + "/" + language;
        if (isFile(base + ".aff") && isFile(base + ".dic"))
            return dir;
    }
    return {};
}

bool isAsciiLower(QChar c)
{
    return c >= u'a' && c <= u'z';
}

} // namespace

struct Speller::Dictionary
{
    explicit Dictionary(Hunhandle *h)
        : handle(h)
    {
    }
    ~Dictionary() { Hunspell_destroy(handle); }
    Hunhandle *handle;
};

std::vector<std::string> Speller::searchPath()
{
    std::vector<std::string> dirs;
    const char *value = std::getenv("DICPATH");
    std::string list = value && *value ? value : "/usr/share/hunspell";
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t colon = std::min(list.find(':', start), list.size());
        if (colon > start)
            dirs.push_back(list.substr(start, colon - start));
        start = colon + 1;
    }
    return dirs;
}

std::string Speller::describe()
{
    std::string found, missing;
    for (const char *language : languages) {
        const std::string dir = folderOf(language);
        std::string &list = dir.empty() ? missing : found;
        list += (list.empty() ? "" : ", ") + std::string(language) + (dir.empty() ? "" : " in " + dir);
    }
    std::string path;
    for (const std::string &dir : searchPath())
        path += (path.empty() ? "" : ":") + dir;
    if (found.empty())
        return "spelling: no Hunspell dictionary (en_US, en_GB) in " + path
               + ": misspellings are not checked (install hunspell-en-us and hunspell-en-gb)";
    return "spelling: Hunspell " + found + (missing.empty() ? "" : " (" + missing + " not found in " + path + ")");
}

Speller &Speller::shared()
{
    static Speller speller;
    return speller;
}

Speller::Speller()
{
    for (const char *language : languages) {
        const std::string dir = folderOf(language);
        if (dir.empty())
            continue;
        const std::string base = dir + "/" + language;
        if (Hunhandle *h = Hunspell_create((base + ".aff").c_str(), (base + ".dic").c_str()))
            m_dictionaries.push_back(std::make_unique<Dictionary>(h));
    }
}

Speller::~Speller() = default;

bool Speller::known(const std::string &utf8)
{
    for (const auto &d : m_dictionaries) {
        if (Hunspell_spell(d->handle, utf8.c_str()) != 0)
            return true;
    }
    return false;
}

Speller::Verdict Speller::lookup(const QString &word, bool search)
{
    if (m_dictionaries.empty() || word.size() < minLetters || word.size() > maxLetters)
        return {};
    // Only plain ASCII words in lower case or capitalised: others are names, acronyms, code or
    // another language, and a dictionary's nearest word is no correction for them.
    const QString lower = word.toLower();
    if (!std::all_of(lower.cbegin(), lower.cend(), isAsciiLower))
        return {};
    // Capitals throughout are emphasis in a long word, but an acronym in a short one.
    const bool shouted = word.size() >= minShoutedLetters && word == lower.toUpper();
    if (word.mid(1) != lower.mid(1) && !shouted)
        return {};

    std::lock_guard lock(m_mutex);
    if (const auto hit = m_cache.constFind(word); hit != m_cache.cend())
        return *hit;
    if (known(word.toStdString()))
        return cached(word, {});
    if (!search)
        return {false, {}};
    QString correction = bestCorrection(lower, !shouted && word.front().isUpper());
    if (shouted)
        correction = correction.toUpper();
    return cached(word, {false, correction});
}

Speller::Verdict Speller::cached(const QString &word, const Verdict &verdict)
{
    if (m_cache.size() >= maxCachedWords)
        m_cache.clear();
    m_cache.insert(word, verdict);
    return verdict;
}

namespace {

using Candidates = std::map<std::string, std::pair<double, bool>>; // word -> cost, is two words

// Letters left out, swapped, wrong, added, and a left-out apostrophe.
template <typename IsWord, typename Offer>
void offerOneSlipAway(const std::string &l, const IsWord &isWord, const Offer &offer)
{
    const std::size_t n = l.size();
    auto firstPenalty = [](std::size_t at) { return at == 0 ? 0.5 : 0.0; };
    for (std::size_t i = 0; i < n; ++i) {
        std::string c = l;
        c.erase(i, 1);
        if (isWord(c))
            offer(c, 1.0 + firstPenalty(i), false);
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (l[i] == l[i + 1])
            continue;
        std::string c = l;
        std::swap(c[i], c[i + 1]);
        if (isWord(c))
            offer(c, 0.5 + firstPenalty(i), false);
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            if (letter == l[i])
                continue;
            std::string c = l;
            c[i] = letter;
            if (isWord(c))
                offer(c, 1.0 + firstPenalty(i), false);
        }
    }
    for (std::size_t i = 0; i <= n; ++i) {
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            std::string c = l;
            c.insert(i, 1, letter);
            if (isWord(c))
                offer(c, 1.0 + firstPenalty(i), false);
        }
        // A left-out apostrophe ("doesnt") is as common a slip as a swap.
        if (i > 0) {
            std::string c = l;
            c.insert(i, 1, '\'');
            if (isWord(c))
                offer(c, 0.5, false);
        }
    }
}

template <typename IsWord, typename Offer>
void offerDoublings(const std::string &l, const IsWord &isWord, const Offer &offer)
{
    // A letter doubled or not where it should be is the commonest slip of all; two of them
    // ("tommorow") still make one clear correction.
    auto doublings = [](const std::string &from) {
        std::vector<std::string> result;
        for (std::size_t i = 0; i < from.size(); ++i) {
            if (i + 1 < from.size() && from[i] == from[i + 1])
                result.push_back(from.substr(0, i) + from.substr(i + 1));
            else if (i == 0 || from[i - 1] != from[i])
                result.push_back(from.substr(0, i + 1) + from[i] + from.substr(i + 1));
        }
        return result;
    };
    for (const std::string &once : doublings(l)) {
        if (isWord(once))
            offer(once, 0.5, false);
        for (const std::string &twice : doublings(once)) {
            if (twice != l && isWord(twice))
                offer(twice, 1.0, false);
        }
    }
}

template <typename Known, typename Offer>
void offerRunTogetherWords(const std::string &l, const Known &known, const Offer &offer)
{
    const std::size_t n = l.size();
    // Two words run together ("alot") compete with the others, but are never proposed: a reader
    // would rather see that than a rare word one swap away.
    for (std::size_t i = 1; i < n; ++i) {
        const std::string a = l.substr(0, i), b = l.substr(i);
        // A short part must be a word of its own: "occur ed" is no reading of "occured".
        auto part = [](const std::string &p) {
            return p.size() >= 3 || p == "a" || p == "i"
                   || (p.size() == 2 && TextWords::proseStopWords().contains(QString::fromLatin1(p.c_str())));
        };
        if (part(a) && part(b) && known(a) && known(b))
            offer(a + " " + b, 0.5, true);
    }
}

// The cheapest candidate, when no other costs as little and it is one word within reach.
const std::string *clearWinner(const Candidates &candidates)
{
    double best = maxCost + 1;
    int atBest = 0;
    const std::string *chosen = nullptr;
    bool split = false;
    for (const auto &[c, value] : candidates) {
        if (value.first < best) {
            best = value.first;
            atBest = 1;
            chosen = &c;
            split = value.second;
        } else if (value.first == best) {
            ++atBest;
        }
    }
    return chosen && atBest == 1 && !split && best <= maxCost ? chosen : nullptr;
}

} // namespace

QString Speller::bestCorrection(const QString &lower, bool capitalised)
{
    QString result;
    {
        auto isWord = [&](const std::string &c) {
            if (known(c))
                return true;
            if (!capitalised)
                return false;
            std::string upper = c;
            upper[0] = char(upper[0] - 'a' + 'A');
            return known(upper);
        };
        // Every real word one slip away, at its cost: a swap of neighbours is the commonest slip, and the
        // first letter is seldom wrong.
        const std::string l = lower.toStdString();
        Candidates candidates;
        auto offer = [&](const std::string &c, double cost, bool split) {
            const auto it = candidates.find(c);
            if (it == candidates.end() || cost < it->second.first)
                candidates[c] = {cost, split};
        };
        offerOneSlipAway(l, isWord, offer);
        offerDoublings(l, isWord, offer);
        offerRunTogetherWords(l, [&](const std::string &w) { return known(w); }, offer);
        if (const std::string *chosen = clearWinner(candidates)) {
            result = QString::fromStdString(*chosen);
            if (capitalised)
                result[0] = result[0].toUpper();
        }
    }
    return result;
}
