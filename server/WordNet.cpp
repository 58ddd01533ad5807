/*
 * Looks terms up in a WordNet database and turns their senses into concept cards. On first use,
 * Data reads every index file and exception list into maps for each part of speech and keeps the
 * data files open; synset lines are then read from disk on demand at the byte offsets the index
 * gives. expand turns the term into a lemma key and gathers its senses across the parts of speech,
 * trying exception forms and suffix-stripped forms. It then reads each synset and renders a card.
 * One readable sense yields "success"; several yield "ambiguous" options whose titles are made
 * unique. Loading happens inside isAvailable, which expand calls before touching Data.
 */
#include "WordNet.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// The values index every per-part-of-speech array below, so their order must match posFileNames
// and posNames.
enum Pos { Noun, Verb, Adjective, Adverb, PosCount };

// Suffixes of the index.X, data.X and X.exc file names.
constexpr std::array<const char *, PosCount> posFileNames = {"noun", "verb", "adj", "adv"};
constexpr std::array<const char *, PosCount> posNames = {"noun", "verb", "adjective", "adverb"};

// The lexicographer files a synset comes from, by number.
constexpr std::array<const char *, 45> lexicographerFiles = {
    "adj.all", "adj.pert", "adv.all", "noun.Tops", "noun.act", "noun.animal", "noun.artifact", "noun.attribute",
    "noun.body", "noun.cognition", "noun.communication", "noun.event", "noun.feeling", "noun.food", "noun.group",
    "noun.location", "noun.motive", "noun.object", "noun.person", "noun.phenomenon", "noun.plant",
    "noun.possession", "noun.process", "noun.quantity", "noun.relation", "noun.shape", "noun.state",
    "noun.substance", "noun.time", "verb.body", "verb.change", "verb.cognition", "verb.communication",
    "verb.competition", "verb.consumption", "verb.contact", "verb.creation", "verb.emotion", "verb.motion",
    "verb.perception", "verb.possession", "verb.social", "verb.stative", "verb.weather", "adj.ppl"};

// One lemma's index line for one part of speech.
struct IndexEntry
{
    // Byte offsets of synset lines in the matching data file.
    std::vector<unsigned long> offsets; // most common sense first
    // The tagsense_cnt field; senses() uses it to rank parts of speech against each other.
    int taggedSenses = 0;
};

struct Synset
{
    std::vector<std::string> words;
    std::string category;
    std::string definition;
    std::vector<std::string> examples;
    // Offsets of the "@" and "@i" pointers, in the same part of speech's data file.
    std::vector<unsigned long> hypernyms;
    // Set if any of those pointers is "@i", which makes the card say "Instance of" rather than
    // "Kind of".
    bool instance = false;
};

// Only spaces separate fields, and runs of them collapse, so "  a  b " gives {"a", "b"}; tabs stay
// inside fields.
std::vector<std::string> split(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ')
            ++i;
        if (i > start)
            parts.emplace_back(text.substr(start, i - start));
    }
    return parts;
}

// For example, "big(a)" becomes "big" and "ice_cream" becomes "ice cream"; for an empty word, find
// returns npos, so back() is never reached.
std::string readable(std::string word)
{
    // Adjective markers such as "(a)" or "(ip)" follow some words.
    if (const auto paren = word.find('('); paren != std::string::npos && word.back() == ')')
        word.erase(paren);
    std::replace(word.begin(), word.end(), '_', ' ');
    return word;
}

std::string trim(std::string_view s)
{
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return std::string(s.substr(a, b - a));
}

// Base forms a word may have, by the usual detachment rules of each part of speech.
std::vector<std::string> detachments(const std::string &word, Pos pos)
{
    // Every rule whose suffix is a proper suffix of the word adds a candidate, in rule order; for
    // the noun "boxes" that gives "boxe" and then "box". Adverbs get no rules.
    static const std::vector<std::pair<std::string, std::string>> nounRules = {
        {"s", ""}, {"ses", "s"}, {"xes", "x"}, {"zes", "z"}, {"ches", "ch"}, {"shes", "sh"}, {"men", "man"}, {"ies", "y"}};
    static const std::vector<std::pair<std::string, std::string>> verbRules = {
        {"s", ""}, {"ies", "y"}, {"es", "e"}, {"es", ""}, {"ed", "e"}, {"ed", ""}, {"ing", "e"}, {"ing", ""}};
    static const std::vector<std::pair<std::string, std::string>> adjectiveRules = {
        {"er", ""}, {"est", ""}, {"er", "e"}, {"est", "e"}};
    const auto &rules = pos == Noun ? nounRules : pos == Verb ? verbRules : pos == Adjective ? adjectiveRules
                                                                                             : std::vector<std::pair<std::string, std::string>>{};
    std::vector<std::string> forms;
    for (const auto &[suffix, ending] : rules) {
        if (word.size() > suffix.size() && word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0)
            forms.push_back(word.substr(0, word.size() - suffix.size()) + ending);
    }
    return forms;
}

struct Sense
{
    Pos pos;
    unsigned long offset;
    std::string lemma;
};

} // namespace

struct WordNet::Data
{
    std::once_flag loaded;
    bool available = false;
    // Keyed by lemma as written in the index file; duplicate lemmas keep their first entry,
    // because emplace does not overwrite.
    std::array<std::unordered_map<std::string, IndexEntry>, PosCount> index;
    std::array<std::unordered_map<std::string, std::vector<std::string>>, PosCount> exceptions;
    // -1 means that part of speech has no open data file, and synset() returns nullopt for it.
    std::array<int, PosCount> dataFiles{-1, -1, -1, -1};

    ~Data()
    {
        for (int fd : dataFiles) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // A part of speech whose index or data file cannot be opened is skipped whole, exceptions
    // included; its descriptor, if opened, is closed at once.
    void load(const std::string &directory)
    {
        bool any = false;
        for (int p = 0; p < PosCount; ++p) {
            std::ifstream indexFile(directory + "/index." + posFileNames[p]);
            const int fd = ::open((directory + "/data." + posFileNames[p]).c_str(), O_RDONLY | O_CLOEXEC);
            if (!indexFile || fd < 0) {
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            dataFiles[p] = fd;
            std::string line;
            while (std::getline(indexFile, line)) {
                // Lines that begin with a space form the licence header.
                if (line.empty() || line[0] == ' ')
                    continue; // licence header
                const std::vector<std::string> f = split(line);
                // lemma pos synset_cnt p_cnt [ptr...] sense_cnt tagsense_cnt offsets...
                if (f.size() < 6)
                    continue;
                try {
                    const std::size_t synsets = std::stoul(f[2]);
                    const std::size_t pointers = std::stoul(f[3]);
                    // Fields 0 to 3 are fixed, then come p_cnt pointer symbols, then sense_cnt,
                    // then tagsense_cnt. With p_cnt 2, tagsense_cnt is field 7 and the offsets
                    // start at field 8.
                    const std::size_t tagged = 4 + pointers + 1;
                    if (f.size() < tagged + 1 + synsets)
                        continue;
                    IndexEntry entry;
                    entry.taggedSenses = std::stoi(f[tagged]);
                    for (std::size_t k = 0; k < synsets; ++k)
                        entry.offsets.push_back(std::stoul(f[tagged + 1 + k]));
                    index[p].emplace(f[0], std::move(entry));
                    // available depends only on parsed index entries; exception lists alone never
                    // make the database usable.
                    any = true;
                } catch (const std::exception &) {
                    // A non-numeric count or offset drops just that line.
                    continue;
                }
            }
            std::ifstream exceptionFile(directory + "/" + posFileNames[p] + ".exc");
            // A missing exception file reads nothing; when a key repeats, the later line replaces
            // the earlier.
            while (std::getline(exceptionFile, line)) {
                std::vector<std::string> f = split(line);
                if (f.size() >= 2)
                    exceptions[p][f[0]] = std::vector<std::string>(f.begin() + 1, f.end());
            }
        }
        available = any;
    }

    std::vector<Sense> senses(const std::string &key) const;
    std::pair<ConceptCard, std::vector<std::string>> card(const Sense &sense, const Synset &s) const;

    // Reads the data-file line that starts at offset and parses its words, hypernym pointers and
    // gloss.
    std::optional<Synset> synset(Pos pos, unsigned long offset) const
    {
        const int fd = dataFiles[pos];
        if (fd < 0)
            return std::nullopt;
        std::string line;
        char buffer[4096];
        off_t at = off_t(offset);
        for (;;) {
            // pread takes an explicit offset, so it leaves the descriptor's shared file position
            // alone. The read stops at a newline, at end of file, or once the line passes a
            // million bytes.
            const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
            if (n <= 0)
                break;
            const std::string_view chunk(buffer, std::size_t(n));
            const auto newline = chunk.find('\n');
            line.append(chunk.substr(0, newline));
            if (newline != std::string_view::npos || line.size() > 1'000'000)
                break;
            at += n;
        }
        const auto bar = line.find(" | ");
        const std::vector<std::string> f = split(std::string_view(line).substr(0, bar));
        // offset lex_filenum ss_type w_cnt(hex) [word lex_id]... p_cnt [symbol offset pos source/target]...
        Synset s;
        try {
            // The first field must equal the requested offset, so an offset that does not begin a
            // synset line gives nullopt.
            if (f.size() < 4 || std::stoul(f[0]) != offset)
                return std::nullopt;
            const std::size_t lexFile = std::stoul(f[1]);
            s.category = lexFile < lexicographerFiles.size() ? lexicographerFiles[lexFile] : "";
            // The word count is hexadecimal: "0a" means 10. Each word is followed by a lex_id,
            // hence the step of 2.
            const std::size_t wordCount = std::stoul(f[3], nullptr, 16);
            std::size_t k = 4;
            for (std::size_t w = 0; w < wordCount && k + 1 < f.size(); ++w, k += 2)
                s.words.push_back(readable(f[k]));
            if (k < f.size()) {
                const std::size_t pointerCount = std::stoul(f[k++]);
                // Each pointer takes four fields: symbol, offset, part of speech and
                // source/target. Only hypernym symbols are kept.
                for (std::size_t p = 0; p < pointerCount && k + 3 < f.size(); ++p, k += 4) {
                    if (f[k] == "@" || f[k] == "@i") {
                        s.hypernyms.push_back(std::stoul(f[k + 1]));
                        s.instance = s.instance || f[k] == "@i";
                    }
                }
            }
        } catch (const std::exception &) {
            return std::nullopt;
        }
        if (bar != std::string::npos) {
            // The gloss: definitions, then quoted examples, separated by "; ".
            std::string gloss = trim(std::string_view(line).substr(bar + 3));
            std::vector<std::string> definitions;
            std::size_t start = 0;
            // The last part has end set to gloss.size(), so start moves past the size and the loop
            // stops.
            while (start <= gloss.size()) {
                std::size_t end = gloss.find("; ", start);
                if (end == std::string::npos)
                    end = gloss.size();
                std::string part = trim(std::string_view(gloss).substr(start, end - start));
                if (part.size() >= 2 && part.front() == '"') {
                    part.erase(0, 1);
                    if (!part.empty() && part.back() == '"')
                        part.pop_back();
                    s.examples.push_back(part);
                } else if (!part.empty()) {
                    definitions.push_back(part);
                }
                start = end + 2;
            }
            // Several definitions are joined back together with "; ".
            for (std::size_t d = 0; d < definitions.size(); ++d)
                s.definition += (d ? "; " : "") + definitions[d];
        }
        return s;
    }
};

// Loads nothing; loading waits for isAvailable.
WordNet::WordNet(std::string directory)
    : m_directory(std::move(directory))
    , m_data(std::make_unique<Data>())
{
}

WordNet::~WordNet() = default;

// True as soon as any one part of speech has both its index and its data file readable.
bool WordNet::hasFiles() const
{
    for (const char *name : posFileNames) {
        if (::access((m_directory + "/index." + name).c_str(), R_OK) == 0
            && ::access((m_directory + "/data." + name).c_str(), R_OK) == 0)
            return true;
    }
    return false;
}

bool WordNet::isAvailable() const
{
    // Concurrent first callers wait for one load; later calls return the cached flag, and a failed
    // load is never tried again.
    std::call_once(m_data->loaded, [this] { m_data->load(m_directory); });
    return m_data->available;
}

// The senses of a lemma in every part of speech.
std::vector<Sense> WordNet::Data::senses(const std::string &key) const
{
    // The senses of one part of speech, with its tagged-sense count for ranking.
    struct Group
    {
        int tagged;
        std::vector<Sense> senses;
    };
    std::vector<Group> groups;
    for (int p = 0; p < PosCount; ++p) {
        const auto &index = this->index[p];
        // Candidates are tried in this order: the key itself, then its exception base forms, then
        // its detachments. The first one found in the index wins, and only one form counts per
        // part of speech, so "boxes" is looked up as "boxes", then "boxe", then "box".
        std::vector<std::string> forms{key};
        if (const auto e = exceptions[p].find(key); e != exceptions[p].end())
            forms.insert(forms.end(), e->second.begin(), e->second.end());
        for (const std::string &f : detachments(key, Pos(p)))
            forms.push_back(f);
        for (const std::string &form : forms) {
            const auto it = index.find(form);
            if (it == index.end())
                continue;
            Group g{it->second.taggedSenses, {}};
            for (unsigned long offset : it->second.offsets)
                g.senses.push_back({Pos(p), offset, form});
            groups.push_back(std::move(g));
            break;
        }
    }
    // Parts of speech whose senses are met more often in text come first.
    std::stable_sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) { return a.tagged > b.tagged; });
    // The stable sort keeps ties in noun, verb, adjective, adverb order, and each group keeps its
    // senses in index order.
    std::vector<Sense> senses;
    for (const Group &g : groups)
        senses.insert(senses.end(), g.senses.begin(), g.senses.end());
    return senses;
}

// A sense's card, and the synonyms it lists.
std::pair<ConceptCard, std::vector<std::string>> WordNet::Data::card(const Sense &sense, const Synset &s) const
{
    // The word as the database writes it (keeps the capitals of names).
    std::string title = readable(sense.lemma);
    // A case-blind match against the synset's words restores capitals, so the lemma "paris" takes
    // the title "Paris"; with no match, the readable lemma stays.
    for (const std::string &w : s.words) {
        std::string folded = w;
        std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
        if (folded == readable(sense.lemma)) {
            title = w;
            break;
        }
    }
    const std::string posName = posNames[sense.pos];
    std::string subtitle = "WordNet · " + posName;
    // "noun.animal" adds " · animal", while "adj.all" and "noun.Tops" add nothing; an empty
    // category has no dot and adds nothing either.
    if (const auto dot = s.category.find('.'); dot != std::string::npos && s.category.substr(dot + 1) != "all"
                                               && s.category.substr(dot + 1) != "Tops")
        subtitle += " · " + s.category.substr(dot + 1);
    std::ostringstream content;
    content << title << " (" << posName << "): " << s.definition << ".";
    std::vector<std::string> synonyms;
    // Every word except the title, without repeats and in synset order.
    for (const std::string &w : s.words) {
        if (w != title && std::find(synonyms.begin(), synonyms.end(), w) == synonyms.end())
            synonyms.push_back(w);
    }
    if (!synonyms.empty()) {
        content << "\nAlso called: ";
        for (std::size_t i = 0; i < synonyms.size(); ++i)
            content << (i ? ", " : "") << synonyms[i];
        content << ".";
    }
    std::vector<std::string> broader;
    // Each hypernym costs another disk read; parents that fail to read, or that have no words, are
    // left out.
    for (unsigned long h : s.hypernyms) {
        if (auto parent = synset(sense.pos, h); parent && !parent->words.empty())
            broader.push_back(parent->words.front());
    }
    if (!broader.empty()) {
        content << (s.instance ? "\nInstance of: " : "\nKind of: ");
        for (std::size_t i = 0; i < broader.size(); ++i)
            content << (i ? ", " : "") << broader[i];
        content << ".";
    }
    if (!s.examples.empty()) {
        content << "\nExamples: ";
        // At most three examples, in curly quotes.
        for (std::size_t i = 0; i < s.examples.size() && i < 3; ++i)
            content << (i ? "; " : "") << "\u201C" << s.examples[i] << "\u201D";
        content << ".";
    }
    return std::make_pair(ConceptCard{title, subtitle, content.str()}, synonyms);
}

namespace {

// Lemmas are lower case with underscores between words.
std::string lemmaKey(const std::string &term)
{
    // Whitespace and hyphens become a single underscore, never at the start, and letters are
    // lowercased: "Ice - Cream" becomes "ice_cream".
    std::string key;
    for (const char c : trim(term)) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isspace(u) || c == '-') {
            if (!key.empty() && key.back() != '_')
                key += '_';
        } else {
            key += char(std::tolower(u));
        }
    }
    return key;
}

// What tells an option apart: its first synonym, or else the head of its definition.
std::string optionHint(const Synset &s, const std::vector<std::string> &synonyms)
{
    // The first synonym is used whole. With no synonyms, the definition is cut at its first '(',
    // ';' or ',' unless that character comes first.
    std::string hint = synonyms.empty() ? s.definition : synonyms.front();
    // The head of a definition is enough to tell senses apart.
    if (const auto cut = hint.find_first_of("(;,"); synonyms.empty() && cut != std::string::npos && cut > 0)
        hint = trim(hint.substr(0, cut));
    // Hints over 48 characters are cut at the last space at or before index 45, or at 45 if there
    // is none, and get an ellipsis.
    if (hint.size() > 48) {
        const auto space = hint.rfind(' ', 45);
        hint = hint.substr(0, space == std::string::npos ? 45 : space) + "\u2026";
    }
    return hint;
}

} // namespace

ConceptExpansion WordNet::expand(const std::string &term) const
{
    // "not_found" is the answer for every early return below.
    ConceptExpansion result{"not_found", std::nullopt, {}};
    if (!isAvailable())
        return result;

    const std::string key = lemmaKey(term);
    // Empty keys and keys over 200 characters are turned away before any lookup.
    if (key.empty() || key.size() > 200)
        return result;

    const std::vector<Sense> senses = m_data->senses(key);
    if (senses.empty())
        return result;

    // A lone sense keeps its plain title, with no hint.
    if (senses.size() == 1) {
        const auto s = m_data->synset(senses.front().pos, senses.front().offset);
        if (!s)
            return result;
        result.status = "success";
        result.card = m_data->card(senses.front(), *s).first;
        return result;
    }

    // Several senses: each option's title tells it apart, since clients key cards by title.
    std::set<std::string> titles;
    for (const Sense &sense : senses) {
        // The cap counts only cards that were built, so senses whose synset fails to read do not
        // use up the limit.
        if (result.options.size() >= std::size_t(maxOptions))
            break;
        const auto s = m_data->synset(sense.pos, sense.offset);
        if (!s)
            continue;
        auto [c, synonyms] = m_data->card(sense, *s);
        const std::string hint = optionHint(*s, synonyms);
        std::string title = c.title + " (" + hint + ")";
        // Repeated titles get a counter: a second "Bank (depository)" becomes "Bank (depository,
        // 2)".
        for (int n = 2; titles.count(title); ++n)
            title = c.title + " (" + hint + ", " + std::to_string(n) + ")";
        titles.insert(title);
        c.title = title;
        result.options.push_back(std::move(c));
    }
    if (result.options.empty())
        return result;
    // If only one option survives, it becomes the card, still carrying its hinted title, and the
    // option list is emptied.
    result.status = result.options.size() == 1 ? "success" : "ambiguous";
    if (result.options.size() == 1) {
        result.card = result.options.front();
        result.options.clear();
    }
    return result;
}
