#pragma once

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// English spelling through Hunspell's en_US and en_GB dictionaries: a word that either knows is a real
// word. Corrections are the real words one typing slip away; one is offered only when it is clearly
// better than every other.
class Speller
{
public:
    // The dictionaries in the folders of DICPATH (colon-separated) or /usr/share/hunspell; loaded once,
    // on first use.
    static Speller &shared();
    // Where the dictionaries are looked for, and the start-up line that says what was found.
    static std::vector<std::string> searchPath();
    static std::string describe();

    ~Speller();
    Speller(const Speller &) = delete;
    Speller &operator=(const Speller &) = delete;

    bool isAvailable() const { return !m_dictionaries.empty(); }

    struct Verdict
    {
        bool real = true;   // or not a word the dictionaries judge: a name, an acronym, code, another script
        QString correction; // of a word that is not real: its one clear correction in its case, or empty
    };
    // With search false, a word not yet judged is judged real or not, but gets no correction.
    Verdict lookup(const QString &word, bool search = true);

private:
    Speller();
    bool known(const std::string &utf8);
    QString bestCorrection(const QString &lower, bool capitalised);
    Verdict cached(const QString &word, const Verdict &verdict);

    struct Dictionary;
    std::vector<std::unique_ptr<Dictionary>> m_dictionaries;
    std::mutex m_mutex; // a Hunspell object is not safe for concurrent use
    QHash<QString, Verdict> m_cache;
};
