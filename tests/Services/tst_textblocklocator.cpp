/*
 * Checks TextBlockLocator's three tools: the unique search in exact and case-folded modes, the
 * normaliser that replaces quotes, dashes and line ends while keeping a map back to original
 * offsets, and locate, which tries these stages in turn. Each result is compared with a
 * deliberately plain Reference model built on Qt grapheme boundaries and Unicode normalisation.
 * The comparison runs on fixed rows and on 3000 random texts drawn from a fixed seed. Ranges are
 * compared through render, so a failure prints as a half-open [start,end) interval.
 */
#include "Services/TextBlockLocator.h"
#include "support/TestHome.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBoundaryFinder>

#include <memory>

using namespace TextBlockLocator;

// -1 start means "none".
using Expected = QPair<qsizetype, qsizetype>;
// Registering these types lets them serve as QTest data columns in locate_data and
// findUniqueRange_data.
Q_DECLARE_METATYPE(Expected)
Q_DECLARE_METATYPE(TextBlockLocator::SearchResult::Kind)

namespace {

// A deliberately plain model of the matching rules: whole-text grapheme segmentation, one
// canonical key per cluster, and a search at every cluster boundary. The locator's fast paths
// must agree with it on any text.
struct Reference {
    // Returns every cluster boundary, including 0 and the text length. For "a\r\nb" it returns
    // {0,1,3,4}, because CR LF forms one cluster. The loop accepts only positive positions, so
    // empty text yields just {0}.
    static QList<qsizetype> boundaries(const QString &text)
    {
        QList<qsizetype> result{0};
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        for (qsizetype b = finder.toNextBoundary(); b > 0; b = finder.toNextBoundary())
            result.append(b);
        return result;
    }
    // With folding, the cluster is decomposed, case-folded and recomposed, so "É" and "E" plus
    // U+0301 both become "é". Without folding only NFC is applied, which is still enough to make
    // U+212B equal U+00C5.
    static QString key(const QString &cluster, bool fold)
    {
        if (fold)
            return cluster.normalized(QString::NormalizationForm_D).toCaseFolded().normalized(QString::NormalizationForm_C);
        return cluster.normalized(QString::NormalizationForm_C);
    }
    // Normalising cluster by cluster, not the whole string at once, keeps each key aligned with
    // one cluster of the source.
    static QString keys(const QString &text, bool fold)
    {
        const QList<qsizetype> b = boundaries(text);
        QString result;
        for (qsizetype i = 0; i + 1 < b.size(); ++i)
            result += key(text.mid(b[i], b[i + 1] - b[i]), fold);
        return result;
    }
    // Returns a default-constructed result when either text is empty. Otherwise it reports the
    // first occurrence and whether a second one exists.
    static SearchResult find(const QString &needle, const QString &haystack, bool fold)
    {
        SearchResult result;
        if (needle.isEmpty() || haystack.isEmpty())
            return result;
        const QString n = keys(needle, fold);
        const QList<qsizetype> b = boundaries(haystack);
        QList<QString> k;
        for (qsizetype i = 0; i + 1 < b.size(); ++i)
            k.append(key(haystack.mid(b[i], b[i + 1] - b[i]), fold));
        // Occurrences as (first cluster, end cluster), non-overlapping from the left.
        QList<QPair<qsizetype, qsizetype>> hits;
        for (qsizetype i = 0; i < k.size(); ++i) {
            QString joined;
            for (qsizetype j = i; j < k.size() && joined.size() < n.size(); ++j) {
                joined += k[j];
                if (joined == n) {
                    hits.append({i, j + 1});
                    // Together with the loop's ++i, the next search begins at cluster j+1. For
                    // "aa" in "aaa" the first hit is clusters [0,2), and the one cluster left
                    // cannot hold a second hit.
                    i = j; // the next search starts at the end of this one
                    break;
                }
            }
            // Two hits are enough to know the result is ambiguous, so the scan stops there.
            if (hits.size() == 2)
                break;
        }
        if (hits.isEmpty())
            return result;
        result.kind = hits.size() > 1 ? SearchResult::Kind::ambiguous : SearchResult::Kind::found;
        // Cluster indices are turned back into UTF-16 offsets. The range is that of the first hit,
        // even when the result is ambiguous.
        result.range = {b[hits[0].first], b[hits[0].second] - b[hits[0].first]};
        return result;
    }
    // Replaces whole clusters only. The positions list holds one original offset per output unit,
    // plus a final entry for the text length. If a replacement keeps the cluster's length, each
    // unit maps to its own offset; otherwise every unit maps to the cluster start. For example,
    // "\r\nb" becomes "\nb" with positions {0,2,3}.
    static Normalized normalize(const QString &text)
    {
        Normalized result;
        const QList<qsizetype> b = boundaries(text);
        for (qsizetype i = 0; i + 1 < b.size(); ++i) {
            const QString c = text.mid(b[i], b[i + 1] - b[i]);
            QString out = c;
            // The replacements are compared against whole clusters, so a quote carrying a
            // combining mark forms a different cluster and is left unchanged.
            if (c == "\u201C" || c == "\u201D")
                out = "\"";
            else if (c == "\u2018" || c == "\u2019")
                out = "'";
            else if (c == "\u2014")
                out = "-";
            else if (c == "\r" || c == "\r\n")
                out = "\n";
            for (qsizetype u = 0; u < out.size(); ++u)
                result.positions.append(out.size() == c.size() ? b[i] + u : b[i]);
            result.text += out;
        }
        result.positions.append(text.size());
        return result;
    }
    // Only clusters that are a single whitespace unit are stripped. Because this runs on
    // normalised text, any CR LF has already become one "\n" unit.
    static QString trimmed(const QString &text)
    {
        const QList<qsizetype> b = boundaries(text);
        qsizetype first = 0, last = b.size() - 1;
        auto space = [&](qsizetype i) { return b[i + 1] - b[i] == 1 && text.at(b[i]).isSpace(); };
        while (first < last && space(first))
            ++first;
        while (last > first && space(last - 1))
            --last;
        // When every cluster is blank, first meets last and the result is empty.
        return text.mid(b[first], b[last] - b[first]);
    }
    // The stages run in order: exact search, then case-folded search, then a folded search in the
    // normalised texts, then the same search with a trimmed normalised block. Ambiguity in either
    // of the first two stages ends the search. In the normalised stage it only moves on to the
    // trimmed block.
    static std::optional<TextRange> locate(const QString &block, const QString &document)
    {
        if (block.isEmpty())
            return std::nullopt;
        for (bool fold : {false, true}) {
            const SearchResult r = find(block, document, fold);
            if (r.kind == SearchResult::Kind::found)
                return r.range;
            if (r.kind == SearchResult::Kind::ambiguous)
                return std::nullopt;
        }
        const Normalized doc = normalize(document);
        const QString nb = normalize(block).text;
        // The end offset comes from positions[end()], so a match ending on a normalised CR LF
        // covers both original units. For "one\ntwo\n" in "zero\r\none\r\ntwo\r\nend", normalised
        // range [5,13) maps back to [6,16).
        auto back = [&](const SearchResult &r) {
            const qsizetype s = doc.positions[r.range.start];
            return TextRange{s, doc.positions[r.range.end()] - s};
        };
        SearchResult r = find(nb, doc.text, true);
        if (r.kind == SearchResult::Kind::found)
            return back(r);
        const QString t = trimmed(nb);
        // Trimming is tried only when it both changes the block and leaves something to search
        // for.
        if (t.isEmpty() || t == nb)
            return std::nullopt;
        r = find(t, doc.text, true);
        if (r.kind == SearchResult::Kind::found)
            return back(r);
        return std::nullopt;
    }
};

// Turns both "no range" and a range into text, so QCOMPARE prints readable values on failure.
QString render(const std::optional<TextRange> &r)
{
    return r ? QStringLiteral("[%1,%2)").arg(r->start).arg(r->end()) : QStringLiteral("none");
}

} // namespace

class TestTextBlockLocator : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The temporary directory has to exist before it is used as the home. It lives as long as
        // the test object, so every slot sees it.
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
    }

    void locate_data()
    {
        QTest::addColumn<QString>("block");
        QTest::addColumn<QString>("document");
        QTest::addColumn<Expected>("expected");
        const Expected none{-1, 0};
        QTest::newRow("exact") << "brown fox" << "The quick brown fox." << Expected{10, 9};
        QTest::newRow("twice letter for letter") << "fox" << "fox and fox" << none;
        // The exact stage finds "Fox" only once, at 9, so the folded stage, which would see two
        // occurrences, is never reached.
        QTest::newRow("once alike, once in other case") << "Fox" << "fox then Fox" << Expected{9, 3};
        QTest::newRow("twice, both in other case") << "FOX" << "fox then Fox" << none;
        QTest::newRow("ignoring case") << "QUICK" << "The quick fox" << Expected{4, 5};
        QTest::newRow("curly block, straight document")
            << "\u201Chello\u201D" << "say \"hello\" now" << Expected{4, 7};
        QTest::newRow("straight block, curly document")
            << "it's \"done\"" << "So it\u2019s \u201Cdone\u201D." << Expected{3, 11};
        QTest::newRow("em dash") << "a - b" << "x a \u2014 b y" << Expected{2, 5};
        QTest::newRow("CR LF block, LF document") << "one\r\ntwo" << "zero\none\ntwo\n" << Expected{5, 7};
        QTest::newRow("LF block, CR LF document covers the whole pair")
            << "one\ntwo\n" << "zero\r\none\r\ntwo\r\nend" << Expected{6, 10};
        QTest::newRow("lone CR matches LF") << "a\nb" << "a\rb" << Expected{0, 3};
        QTest::newRow("trimmed stage") << "  brown fox\n" << "The quick brown fox." << Expected{10, 9};
        QTest::newRow("only blanks and line breaks") << " \n\t " << "a \n b" << none;
        QTest::newRow("not found after normalising, ambiguous trimmed")
            << " \u201Cx\u201D " << "\u201Cx\u201D and \"x\"" << none;
        QTest::newRow("ambiguous after normalising still tries trimmed")
            << "\u201Cx\u201D\n" << "\u201Cx\u201D y \"x\" y" << none;
        // "ab" occurs twice letter for letter, and that ambiguity ends the search before any later
        // stage runs.
        QTest::newRow("ambiguity in exact stage stops even when trimmed would be unique")
            << "ab" << "ab ab" << none;
        QTest::newRow("overlapping second occurrence is not seen") << "aa" << "aaa" << Expected{0, 2};
        QTest::newRow("empty block") << "" << "text" << none;
        QTest::newRow("empty document") << "text" << "" << none;
        QTest::newRow("not found") << "zebra" << "The quick brown fox." << none;
        QTest::newRow("precomposed block, decomposed document")
            << "caf\u00E9" << "a cafe\u0301 b" << Expected{2, 5};
        QTest::newRow("decomposed block, precomposed document")
            << "cafe\u0301" << "a caf\u00E9 b" << Expected{2, 4};
        // The final "e" of the document is joined to U+0301 in one cluster, so a block ending in a
        // bare "e" cannot stop inside it.
        QTest::newRow("no match inside a cluster") << "cafe" << "a cafe\u0301 b" << none;
        QTest::newRow("case and accents together") << "\u00C9T\u00C9" << "l'e\u0301te\u0301 x" << Expected{2, 5};
        // The ZWJ sequence is a single cluster of five UTF-16 units: two surrogate pairs joined by
        // U+200D. So only the whole sequence matches, at [2,7).
        QTest::newRow("emoji ZWJ sequence is one character")
            << "\U0001F469" << "x \U0001F469\u200D\U0001F4BB y" << none;
        QTest::newRow("whole emoji sequence") << "\U0001F469\u200D\U0001F4BB" << "x \U0001F469\u200D\U0001F4BB y"
                                              << Expected{2, 5};
        QTest::newRow("quote carrying a mark is not normalised") << "\"a" << "\u201C\u0301a" << none;
        // Under NFC the jamo pair composes to U+AC00, so the two-unit block matches a one-unit
        // syllable.
        QTest::newRow("Hangul jamo match the syllable") << "\u1100\u1161" << "x \uAC00 y" << Expected{2, 1};
        QTest::newRow("Devanagari conjuncts") << "\u0915\u094D\u0937\u093F"
                                              << "\u0928\u092E \u0915\u094D\u0937\u093F\u0924\u093F" << Expected{3, 4};
        QTest::newRow("Devanagari: no match on a bare consonant") << "\u0915" << "\u0928 \u0915\u094D\u0937" << none;
        // Searching for "\n" reaches the normalised stage, where the CR LF cluster became "\n",
        // and maps back over both units, [1,3).
        QTest::newRow("CR LF is one character") << "\n" << "a\r\nb" << Expected{1, 2};
        QTest::newRow("no match between CR and LF") << "\nb" << "a\r\nb" << Expected{1, 3};
    }
    void locate()
    {
        QFETCH(QString, block);
        QFETCH(QString, document);
        QFETCH(Expected, expected);
        const std::optional<TextRange> range = TextBlockLocator::locate(block, document);
        const std::optional<TextRange> want =
            expected.first < 0 ? std::nullopt : std::optional<TextRange>(TextRange{expected.first, expected.second});
        QCOMPARE(render(range), render(want));
        // Checking the Reference on the same rows keeps the plain model honest, so it can be
        // trusted as the oracle in the random comparison.
        QCOMPARE(render(Reference::locate(block, document)), render(want));
    }

    void findUniqueRange_data()
    {
        QTest::addColumn<QString>("needle");
        QTest::addColumn<QString>("haystack");
        QTest::addColumn<bool>("ignoringCase");
        QTest::addColumn<SearchResult::Kind>("kind");
        QTest::addColumn<qsizetype>("start");
        using K = SearchResult::Kind;
        // The start is compared only when something is found; the notFound rows carry 0 as filler.
        QTest::newRow("empty needle") << "" << "abc" << false << K::notFound << qsizetype(0);
        QTest::newRow("empty haystack") << "a" << "" << false << K::notFound << qsizetype(0);
        QTest::newRow("at the end") << "c" << "abc" << false << K::found << qsizetype(2);
        QTest::newRow("case differs, exact") << "B" << "abc" << false << K::notFound << qsizetype(0);
        QTest::newRow("case differs, ignoring") << "B" << "abc" << true << K::found << qsizetype(1);
        QTest::newRow("ambiguous ignoring case") << "b" << "abcB" << true << K::ambiguous << qsizetype(1);
        // The row expects U+0130 to match "i" followed by U+0307 without any locale-specific rule.
        QTest::newRow("locale-free: dotted I") << "\u0130" << "xi\u0307x" << true << K::found << qsizetype(1);
        QTest::newRow("sharp s folds without locale") << "STRASSE" << "strasse" << true << K::found << qsizetype(0);
        // Even exact mode compares under canonical equivalence, so the angstrom sign matches Å.
        QTest::newRow("angstrom sign equals A ring") << "\u212B" << "x\u00C5" << false << K::found << qsizetype(1);
    }
    void findUniqueRange()
    {
        QFETCH(QString, needle);
        QFETCH(QString, haystack);
        QFETCH(bool, ignoringCase);
        QFETCH(SearchResult::Kind, kind);
        QFETCH(qsizetype, start);
        const SearchResult r = TextBlockLocator::findUniqueRange(needle, haystack,
                                                                 ignoringCase ? SearchMode::ignoringCase : SearchMode::exact);
        QCOMPARE(r.kind, kind);
        if (kind != SearchResult::Kind::notFound)
            QCOMPARE(r.range.start, start);
    }

    void normalizeMapsEveryCharacter()
    {
        // Mixes each character that normalize replaces with lookalikes it leaves alone: en dash,
        // no-break space, tab and ellipsis.
        const QString input = "\u201CA\u201D\r\nb\u2018c\u2019\rd\u2014e\u2013f\u00A0\t\u2026";
        const Normalized n = TextBlockLocator::normalize(input);
        QCOMPARE(n.text, QString("\"A\"\nb'c'\nd-e\u2013f\u00A0\t\u2026"));
        // The CR LF at 3–4 becomes a single "\n" that maps to 3, so offset 4 never appears. The
        // list holds 18 entries: 17 output units plus the input length.
        QCOMPARE(n.positions, (QList<qsizetype>{0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
    }

    // The fast paths (tables, stretches around marks and surrogates) against the plain model,
    // on random texts built from the characters that make matching hard. Indic letters stay out:
    // Qt tailors their segmentation by script run, which splits a stray mark after a blank or a
    // dash inside Devanagari text where extended grapheme clusters (and the locator) keep it.
    void agreesWithPlainModelOnRandomText()
    {
        // Each entry is chosen because it breaks one of the easy assumptions: combining marks, CR
        // and LF, quotes and dashes, ZWJ, letters whose folding changes length, jamo, surrogate
        // pairs and a prepended sign.
        const QStringList alphabet{"a",       "A",      "e",      "E",      "\u0301", "\u0323", "\u00E9", "\u00C9",
                                   "\r",      "\n",     " ",      "\t",     "\u201C", "\u201D", "\"",     "'",
                                   "\u2019",  "\u2014", "-",      "\u200D", "\u0130", "i",      "\u00DF", "ss",
                                   "\u212B",  "\u00C5", "\u1100", "\u1161", "\u11A8", "\uAC00", "\uAC01",
                                   "\U0001F469", "\U0001F4BB", "\U0001F1E9", "\u0600"};
        // A fixed seed makes every run draw the same 3000 cases, so any failure can be reproduced.
        QRandomGenerator rng(20240611);
        auto randomText = [&](int maxLength) {
            QString s;
            const int length = int(rng.bounded(maxLength + 1));
            for (int i = 0; i < length; ++i)
                s += alphabet.at(rng.bounded(int(alphabet.size())));
            return s;
        };
        for (int round = 0; round < 3000; ++round) {
            const QString document = randomText(24);
            QString block;
            // The four block shapes are: random text, a slice of the document, an upper-cased
            // slice that exercises folding, and a slice wrapped in a blank and CR LF that reaches
            // the normalising and trimming stages. Slices may be empty or may cut through a
            // cluster or surrogate pair.
            switch (rng.bounded(4)) {
            case 0:
                block = randomText(4);
                break;
            case 1:
                block = document.mid(rng.bounded(int(document.size()) + 1), rng.bounded(8));
                break;
            case 2:
                block = document.mid(rng.bounded(int(document.size()) + 1), rng.bounded(8)).toUpper();
                break;
            default:
                block = " " + document.mid(rng.bounded(int(document.size()) + 1), rng.bounded(8)) + "\r\n";
                break;
            }
            const auto context = [&] {
                // QTest::toPrettyUnicode returns a new[] buffer, which unique_ptr<char[]> frees.
                // Its escaped form keeps the failure message readable.
                std::unique_ptr<char[]> b(QTest::toPrettyUnicode(block));
                std::unique_ptr<char[]> d(QTest::toPrettyUnicode(document));
                return QStringLiteral("block %1, document %2").arg(QString::fromLatin1(b.get()), QString::fromLatin1(d.get()));
            };
            QVERIFY2(render(TextBlockLocator::locate(block, document)) == render(Reference::locate(block, document)),
                     qPrintable(context()));
            for (bool fold : {false, true}) {
                const SearchResult fast = TextBlockLocator::findUniqueRange(
                    block, document, fold ? SearchMode::ignoringCase : SearchMode::exact);
                const SearchResult plain = Reference::find(block, document, fold);
                // The range is compared only when a match was reported, because a notFound range
                // carries no meaning.
                QVERIFY2(fast.kind == plain.kind
                             && (fast.kind == SearchResult::Kind::notFound || fast.range == plain.range),
                         qPrintable(context()));
            }
            const Normalized fast = TextBlockLocator::normalize(document);
            const Normalized plain = Reference::normalize(document);
            // The whole position map is compared, not only the text, because locate relies on it
            // to map matches back.
            QVERIFY2(fast.text == plain.text && fast.positions == plain.positions, qPrintable(context()));
        }
    }

    void locatesInALargeDocument()
    {
        QString document;
        for (int i = 0; i < 20000; ++i)
            document += QStringLiteral("Line %1 says \u201Cca\u0301fe\u0301\u201D \u2014 fine.\r\n").arg(i);
        const QString block = QStringLiteral("  line 12345 says \"CA\u0301FE\u0301\" - fine.\n\n");
        const auto range = TextBlockLocator::locate(block, document);
        QVERIFY(range);
        // The block's trailing "\n\n" was trimmed away, so the mapped range stops before the
        // line's CR LF.
        QCOMPARE(document.mid(range->start, range->length),
                 QStringLiteral("Line 12345 says \u201Cca\u0301fe\u0301\u201D \u2014 fine."));
    }

    void replacingRange()
    {
        const QString text = "one two three";
        const auto range = TextBlockLocator::locate("TWO", text);
        QVERIFY(range);
        // The :: qualifier reaches the free function, which this slot's own name would otherwise
        // hide.
        QCOMPARE(::replacingRange(text, *range, "2"), QString("one 2 three"));
        // A zero-length range at the text's end inserts rather than replaces, so it appends.
        QCOMPARE(::replacingRange(text, TextRange{13, 0}, "!"), QString("one two three!"));
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestTextBlockLocator)
#include "tst_textblocklocator.moc"
