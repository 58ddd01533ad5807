/*
 * Tests WorkspaceContextBuilder's ranking pipeline, from tokenizing and query-term extraction
 * through occurrence counting, window splitting, excerpt choice and sorting, to the walk over a
 * real folder and its limits. Table-driven cases pair each _data function with a QFETCH slot.
 * init() gives every test its own empty temporary project, write() fills it, and rank() and
 * scored() point rankWorkspaceFiles and scoreWorkspaceFiles at it with no active file. The
 * walk-limit tests depend on that folder holding only what the test itself wrote.
 */
#include "Services/WorkspaceContextBuilder.h"
#include "tst_serviceharness.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

using namespace WorkspaceContextBuilder;

namespace {
// Turns an expected word list into a QSet so it can be compared, in any order, with
// extractQueryTerms' result or passed to countOccurrences; duplicates collapse.
QSet<QString> set(const QStringList &list)
{
    return QSet<QString>(list.begin(), list.end());
}
} // namespace

class TestWorkspaceContextBuilder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Runs once before any test: every test below works under this one temporary home, which
        // lives in m_home for the whole run.
        isolateHome(m_home.path());
    }

    void init()
    {
        // Replacing the pointer destroys the previous QTemporaryDir, which removes its folder by
        // default, so files from one test never reach the next.
        m_project = std::make_unique<QTemporaryDir>();
        QVERIFY(m_project->isValid());
    }

    void tokenizeSplitsAtNonWordCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("words");
        // Underscores and digits stay inside a word; the dot splits "rev3.1" into "rev3" and "1".
        QTest::newRow("underscore and digits") << "my_notes rev3.1" << QStringList{"my_notes", "rev3", "1"};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("only punctuation") << "--- ... !!" << QStringList{};
        QTest::newRow("accents and scripts") << "Café, naïve; 東京 déjà-vu" << QStringList{"Café", "naïve", "東京", "déjà", "vu"};
        // A combining acute (U+0301) belongs to the word of the letter before it, so "cafe" and
        // its accent stay one word.
        QTest::newRow("combining mark stays in its word") << "cafe\u0301 ok" << QStringList{"cafe\u0301", "ok"};
        // Letters outside the BMP are surrogate pairs in QString; they must not be split into
        // halves.
        QTest::newRow("astral letters") << "𝒜𝒷𝒸 x" << QStringList{"𝒜𝒷𝒸", "x"};
    }
    void tokenizeSplitsAtNonWordCharacters()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, words);
        QCOMPARE(tokenize(text), words);
    }

    void queryTerms_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QStringList>("terms");
        // Terms are lowercased and need at least three letters, so "the" and "for" count. The
        // repeated "the" appears once in the result set.
        QTest::newRow("three-letter words count") << "Update the README for the release"
                                                  << QStringList{"update", "the", "readme", "for", "release"};
        // "Is" and "it" are too short, and "about" and "this" are long enough, so they must be
        // dropped as stop words.
        QTest::newRow("only short and stop words") << "Is it about this?" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{};
        // Stop words match regardless of case: only "chapters" survives.
        QTest::newRow("stop words in capitals") << "WHERE Would THESE chapters go" << QStringList{"chapters"};
        // Decomposed E plus acute is composed and lowercased, so the term is the
        // two-letter-accented "été".
        QTest::newRow("composed form") << "E\u0301te\u0301" << QStringList{"\u00e9t\u00e9"};
        QTest::newRow("user-perceived characters")
            << "q\u0301q\u0301q\u0301 q\u0301q\u0301" << QStringList{"q\u0301q\u0301q\u0301"};
    }
    void queryTerms()
    {
        QFETCH(QString, prompt);
        QFETCH(QStringList, terms);
        QCOMPARE(extractQueryTerms(prompt), set(terms));
    }

    void onlyTheFirst48QualifyingWordsAreTerms()
    {
        QStringList words;
        for (int i = 0; i < 50; ++i)
            words << QStringLiteral("word%1").arg(i, 2, 10, QLatin1Char('0'));
        QSet<QString> terms = extractQueryTerms(words.join(u' '));
        QCOMPARE(terms.size(), 48);
        QVERIFY(terms.contains("word47"));
        QVERIFY(!terms.contains("word48"));

        // Repeats use up places too.
        QString repeated = QString("alpha ").repeated(48) + "omega";
        // Forty-eight copies of "alpha" fill every place, so "omega", the 49th qualifying word, is
        // never taken.
        QCOMPARE(extractQueryTerms(repeated), set({"alpha"}));
    }

    void countsNonOverlappingOccurrencesPerTerm_data()
    {
        QTest::addColumn<QStringList>("terms");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        // Matching is by substring, so "chapters" contains one hit for "chapter".
        QTest::newRow("inside a longer word") << QStringList{"chapter"} << "chapters and a chapter" << 2;
        // Each term is counted separately: "notes" matches both "note" and "notes", giving 2.
        QTest::newRow("each term counts") << QStringList{"note", "notes"} << "notes" << 2;
        // After a match the search resumes past it: "aaaaa" matches at 0 and 2, and the last "a"
        // is left over.
        QTest::newRow("non-overlapping") << QStringList{"aa"} << "aaaaa" << 2;
        QTest::newRow("no terms") << QStringList{} << "anything" << 0;
        // countOccurrences does not fold case: only the lowercase "draft" matches.
        QTest::newRow("case is the caller's job") << QStringList{"draft"} << "Draft draft" << 1;
    }
    void countsNonOverlappingOccurrencesPerTerm()
    {
        QFETCH(QStringList, terms);
        QFETCH(QString, text);
        QFETCH(int, count);
        QCOMPARE(countOccurrences(set(terms), text), count);
    }

    void splitsIntoOverlappingWindows_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("overlap");
        QTest::addColumn<QStringList>("windows");
        // A size below 1 yields no windows at all.
        QTest::newRow("size below 1") << "abc" << 0 << 0 << QStringList{};
        QTest::newRow("fits") << "abc" << 3 << 1 << QStringList{"abc"};
        // Empty text still yields one empty window.
        QTest::newRow("empty text") << "" << 3 << 1 << QStringList{""};
        // The step is size minus overlap, here 2. Windows start at 0, 2 and 4, and "efg" reaches
        // the end, so no further window follows.
        QTest::newRow("step 2") << "abcdefg" << 3 << 1 << QStringList{"abc", "cde", "efg"};
        QTest::newRow("last window short") << "abcdefgh" << 3 << 1 << QStringList{"abc", "cde", "efg", "gh"};
        // An overlap not below the size still advances one character per window: starts 0, 1, 2.
        QTest::newRow("overlap not below size") << "abcd" << 2 << 5 << QStringList{"ab", "bc", "cd"};
        // Sizes count grapheme clusters: CR LF is one character, so "a\r\nb" is a three-character
        // window.
        QTest::newRow("CR LF is one character") << "a\r\nbcd" << 3 << 0 << QStringList{"a\r\nb", "cd"};
        QTest::newRow("combining mark is one character")
            << "e\u0301e\u0301e\u0301e\u0301" << 2 << 0 << QStringList{"e\u0301e\u0301", "e\u0301e\u0301"};
        // Each emoji is one character. With a step of 1 the windows start at 0 and 1, and the
        // second already reaches the end.
        QTest::newRow("emoji") << "😀😀😀" << 2 << 1 << QStringList{"😀😀", "😀😀"};
    }
    void splitsIntoOverlappingWindows()
    {
        QFETCH(QString, text);
        QFETCH(int, size);
        QFETCH(int, overlap);
        QFETCH(QStringList, windows);
        QCOMPARE(splitIntoChunks(text, size, overlap), windows);
    }

    void fileOf3001CharactersHasTwoWindows()
    {
        const QString text = QString(3001, u'x');
        const QStringList windows = splitIntoChunks(text, 3000, 240);
        QCOMPARE(windows.size(), 2);
        QCOMPARE(windows.at(0).size(), 3000);
        // The step is 3000 − 240 = 2760, so window 1 runs from 2760 to the end: 241 characters.
        QCOMPARE(windows.at(1).size(), 3001 - 2760);
    }

    void bestExcerptPrefersTheWindowWithMoreHits()
    {
        // Window 0 is characters 0..2999, window 1 is 2760..3000.
        QString text = QString(3001, u'.');
        text.replace(100, 6, "Harbor");       // only in window 0
        text.replace(2900, 6, "harbor");      // in both windows
        text.replace(2990, 6, "HARBOR");      // in both windows
        // Counting ignores case. Window 0 holds the hits at 100, 2900 and 2990 (3), and window 1
        // holds those at 2900 and 2990 (2).
        QCOMPARE(bestExcerpt(text, "harbor", 3000), text.left(3000)); // tie-free: 3 against 2
        text.replace(100, 6, "......");
        QCOMPARE(bestExcerpt(text, "harbor", 3000), text.left(3000)); // equal counts: the earlier
        QString tail = text;
        // This also overwrites the final "R" of "HARBOR" at 2995. Window 0 keeps only the hit at
        // 2900 (1), while window 1 has 2900 and 2995 (2), so window 1 wins.
        tail.replace(2995, 6, "harbor");
        QCOMPARE(bestExcerpt(tail, "harbor", 3000).size(), 3001 - 2760);
        QCOMPARE(bestExcerpt(tail, "", 3000), tail.left(3000)); // no terms: the first window
        // Text shorter than the window size comes back whole.
        QCOMPARE(bestExcerpt("short", "anything", 3000), QStringLiteral("short"));
    }

    void sortsByScoreThenCodePointPath()
    {
        const QList<RankedFile> files{{"b.md", "", 3}, {"a.md", "", 3}, {"z.md", "", 9},
                                      {QString::fromUcs4(U"\U0001F600.md"), "", 1}, {"\uFF21.md", "", 1}};
        const QList<RankedFile> sorted = sortRankedFiles(files);
        QStringList paths;
        for (const RankedFile &f : sorted)
            paths << f.path;
        // Higher scores come first, and ties go by path in code-point order. U+FF21 sorts before
        // U+1F600, although UTF-16 code-unit order would put the emoji's leading surrogate 0xD83D
        // first.
        QCOMPARE(paths, (QStringList{"z.md", "a.md", "b.md", "\uFF21.md", QString::fromUcs4(U"\U0001F600.md")}));
    }

    void promptWithoutTermsGivesOnlyReadmes()
    {
        write("b/README.md", "Nothing relevant.");
        write("a/readme.txt", "Also nothing.");
        write("notes.md", "This is about it.");
        write("README", "top-level readme");
        const QList<ContextItem> items = rank("Is it about this?", 6);
        QStringList names;
        for (const ContextItem &item : items)
            names << item.name;
        // Without terms only README-named files return, whatever their extension or case, ordered
        // by path. "README" precedes "a/…" because 'R' (0x52) is below 'a' (0x61).
        QCOMPARE(names, (QStringList{"README", "a/readme.txt", "b/README.md"}));
        const QString folder = QFileInfo(m_project->path()).fileName();
        // The subtitle is "Project · " followed by the project folder's own name.
        QCOMPARE(items.first().subtitle, std::optional<QString>("Project \u00b7 " + folder));
        QCOMPARE(items.first().content, QStringLiteral("top-level readme"));
        QVERIFY(!items.first().digest.has_value());
    }

    void pathHitsWeighSix()
    {
        write("docs/release-notes.md", "Ship the release on Friday.");
        write("misc.md", "nothing to see");
        write("readme.md", "Read me.");
        // "release" once in the path (6) and once in the text, "the" once in the text; the readme
        // gets its bonus and "readme" in its path.
        QCOMPARE(scored("Update the README for the release"),
                 (QList<RankedFile>{{"docs/release-notes.md", "Ship the release on Friday.", 6 + 1 + 1},
                                    {"misc.md", "nothing to see", 0},
                                    {"readme.md", "Read me.", 6 + 12}}));
    }

    void activeFileIsNeverReturned()
    {
        write("best.md", "harbor harbor harbor");
        write("other.md", "harbor");
        // The active file is recognised even through a "sub/.." detour, so the path is resolved
        // before being compared; this excludes best.md despite its higher score.
        const QUrl active = QUrl::fromLocalFile(m_project->path() + "/sub/../best.md");
        const QList<ContextItem> items = WorkspaceContextBuilder::rankWorkspaceFiles(
            "harbor", QUrl::fromLocalFile(m_project->path()), active, 6);
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first().name, QStringLiteral("other.md"));
    }

    void limitKeepsTheBestInPathOrder()
    {
        for (const char *name : {"f.md", "e.md", "d.md", "c.md", "b.md", "a.md", "g.md"})
            write(name, "harbor");
        write("top.md", "harbor harbor");
        QStringList names;
        for (const ContextItem &item : rank("harbor", 6))
            names << item.name;
        // top.md scores 2 and the rest score 1. Among the tied files, path order keeps a.md to
        // e.md and drops f.md and g.md, even though f.md was written first.
        QCOMPARE(names, (QStringList{"top.md", "a.md", "b.md", "c.md", "d.md", "e.md"}));
        // A limit of zero or below gives nothing.
        QVERIFY(rank("harbor", 0).isEmpty());
        QVERIFY(rank("harbor", -1).isEmpty());
    }

    void skipsFoldersHiddenEntriesAndNonTextFiles()
    {
        write("build/hit.md", "harbor");
        write("node_modules/hit.md", "harbor");
        write(".git/hit.md", "harbor");
        write(".hidden.md", "harbor");
        write("Build/hit.md", "harbor");         // names compare exactly
        write("src/target/hit.md", "harbor");   // skipped at any depth
        write("binary.bin", QByteArray("harbor\0\0\0", 9));
        write("latin1.txt", "harbor caf\xe9");   // not UTF-8
        write("empty.md", "");
        QVERIFY(QFile::link(m_project->path() + "/Build/hit.md", m_project->path() + "/link.md"));
        QVERIFY(QFile::link(m_project->path(), m_project->path() + "/loop")); // a cycle through a link
        QVERIFY(QFile::link(m_project->path() + "/missing", m_project->path() + "/dangling.md"));
        QStringList names;
        for (const ContextItem &item : rank("harbor", 50))
            names << item.name;
        // Every other entry must be left out: excluded folder names at any depth, hidden entries,
        // a file with NUL bytes, non-UTF-8 text, an empty file and each symbolic link. link.md
        // points at a matching file, yet is still not returned.
        QCOMPARE(names, QStringList{"Build/hit.md"});
    }

    void fileSizeLimitIsInclusive()
    {
        QByteArray exact = "harbor" + QByteArray(400000 - 6, ' ');
        QByteArray over = "harbor" + QByteArray(400001 - 6, ' ');
        write("exact.md", exact);
        write("over.md", over);
        QStringList names;
        for (const ContextItem &item : rank("harbor", 6))
            names << item.name;
        // The limit is 400000 bytes inclusive: "exact.md" is kept and the 400001-byte file is
        // dropped.
        QCOMPARE(names, QStringList{"exact.md"});
    }

    void walkEndsAfter5000Entries()
    {
        // 4999 entries that are never scored (symbolic links: cheaper to make and remove than
        // folders), then the 5000th entry (looked at) and the 5001st (never looked at).
        write("a/nested.md", "harbor"); // folders count too
        for (int i = 0; i < 4997; ++i)
            QVERIFY(QFile::link("nowhere", m_project->path() + QStringLiteral("/d%1").arg(i, 4, 10, QLatin1Char('0'))));
        write("e.md", "harbor");
        write("f.md", "harbor");
        QStringList names;
        for (const ContextItem &item : rank("harbor", 6))
            names << item.name;
        QCOMPARE(names, (QStringList{"a/nested.md", "e.md"}));
    }

    void walkEndsAfter300ScoredFiles()
    {
        // Scored files count whatever their score.
        for (int i = 0; i < 300; ++i)
            write(QStringLiteral("a%1.md").arg(i, 3, 10, QLatin1Char('0')), "nothing");
        write("b.md", "harbor");
        // The 300 zero-score files use up every scoring place, so b.md, the 301st, is never
        // scored.
        QCOMPARE(scored("harbor").size(), 300);
        QVERIFY(rank("harbor", 6).isEmpty());
        QFile::remove(m_project->path() + "/a000.md");
        // With one file gone, b.md becomes the 300th and is scored.
        QCOMPARE(rank("harbor", 6).size(), 1);
    }

    void walkEndsOnceFourMillionBytesWereRead()
    {
        // Ten files of 399,999 bytes stay below the limit; the eleventh passes it; the twelfth
        // is never read. A skipped oversized file does not count.
        write("a-big.md", QByteArray(400001, 'x'));
        for (int i = 0; i < 11; ++i)
            write(QStringLiteral("b%1.md").arg(i, 2, 10, QLatin1Char('0')), "harbor" + QByteArray(399999 - 6, ' '));
        write("c.md", "harbor");
        QList<RankedFile> files = scored("harbor");
        QCOMPARE(files.size(), 11);
        QCOMPARE(files.last().path, QStringLiteral("b10.md"));
        QFile::remove(m_project->path() + "/b10.md");
        files = scored("harbor");
        QCOMPARE(files.size(), 11);
        // Without b10, the ten b files plus c.md make 11, and c.md is scored last.
        QCOMPARE(files.last().path, QStringLiteral("c.md"));
    }

    void buildRunsOffTheMainThreadAndNeedsAProject()
    {
        write("notes.md", "harbor");
        auto none = buildContextItems("harbor", std::nullopt, std::nullopt, 6);
        // Without a project the future is already finished, holding an empty list.
        QVERIFY(none.isFinished());
        QVERIFY(none.result().isEmpty());

        auto future = buildContextItems("harbor", ProjectReference{QUrl::fromLocalFile(m_project->path())}, std::nullopt, 6);
        // With a project the work runs asynchronously, so the result must be awaited.
        future.waitForFinished();
        QCOMPARE(future.result().size(), 1);
        QCOMPARE(future.result().first().name, QStringLiteral("notes.md"));
    }

    // Each build spreads its reads over the pool; builds running on every pool thread at once
    // must still finish (a build that waited for free pool threads never would).
    void buildsOnEveryPoolThreadFinish()
    {
        // Sixty-four matching files give every build reads to spread over the pool and more hits
        // than the limit of 6.
        for (int i = 0; i < 64; ++i)
            write(QStringLiteral("n%1.md").arg(i, 2, 10, QLatin1Char('0')), "harbor");
        const ProjectReference project{QUrl::fromLocalFile(m_project->path())};
        QList<QFuture<QList<ContextItem>>> builds;
        // Starting twice as many builds as the global pool has threads keeps every pool thread
        // busy with a build.
        for (int i = 0; i < QThreadPool::globalInstance()->maxThreadCount() * 2; ++i)
            builds.append(buildContextItems("harbor", project, std::nullopt, 6));
        for (auto &build : builds) {
            build.waitForFinished();
            QCOMPARE(build.result().size(), 6);
        }
    }

    void missingRootGivesNothing()
    {
        // A root that does not exist yields an empty list rather than an error.
        QVERIFY(WorkspaceContextBuilder::rankWorkspaceFiles("harbor", QUrl::fromLocalFile(m_project->path() + "/nope"),
                                                            std::nullopt, 6)
                    .isEmpty());
    }

private:
    void write(const QString &relative, const QByteArray &bytes)
    {
        // A failing QVERIFY only returns from this helper; the calling test records the failure
        // and carries on.
        QVERIFY(writeFile(m_project->path() + u'/' + relative, bytes));
    }
    QList<ContextItem> rank(const QString &prompt, int limit)
    {
        // Ranks the current test's project with no active file.
        return WorkspaceContextBuilder::rankWorkspaceFiles(prompt, QUrl::fromLocalFile(m_project->path()), std::nullopt,
                                                           limit);
    }
    QList<RankedFile> scored(const QString &prompt)
    {
        // Raw scores for the current project, before sorting and limiting.
        return scoreWorkspaceFiles(prompt, QUrl::fromLocalFile(m_project->path()), std::nullopt);
    }

    // Lives for the whole run, because initTestCase isolated the home into it.
    QTemporaryDir m_home;
    // Replaced in init() for every test.
    std::unique_ptr<QTemporaryDir> m_project;
};

QTEST_GUILESS_MAIN(TestWorkspaceContextBuilder)
#include "tst_workspacecontextbuilder.moc"
