// The decisions behind the context panel and the settings form, and the reader of attached files.
#include "Services/AISettingsRules.h"
#include "Services/ContextFileReader.h"
#include "Services/SessionContextRules.h"
#include "support/TestHome.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {
// Gives every item the same fixed third field and no fourth field, so the items in these rows
// differ only by name and subtitle.
ContextItem item(const QString &name, const std::optional<QString> &subtitle = std::nullopt)
{
    return ContextItem{name, subtitle, QStringLiteral("c"), std::nullopt};
}
// The constant is 64-bit so that products such as 48 * GiB (about 5.2e10) stay exact; 32-bit
// arithmetic would overflow past 4 GiB.
constexpr quint64 GiB = quint64(1) << 30;
} // namespace

// Each slot feeds fixed inputs to a pure rule function and compares the result with an exact
// expectation. fileReader is the exception, because it builds real files in a temporary directory
// and waits on a future.
class TestSessionContextRules : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the attached names, a candidate name and the index findSimilarItem should
    // report, with -1 meaning none. Together the rows pin down a trimmed, case-insensitive
    // containment test that works both ways. A blank name on either side never matches, and the
    // earliest matching index wins.
    void similarity_data()
    {
        QTest::addColumn<QStringList>("attached");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("found");
        const QStringList hamlet{QStringLiteral("Hamlet")};
        QTest::newRow("other case") << hamlet << "hamlet" << 0;
        QTest::newRow("contains attached") << hamlet << "Prince Hamlet" << 0;
        QTest::newRow("contained in attached") << hamlet << "Ham" << 0;
        QTest::newRow("unrelated") << hamlet << "Ophelia" << -1;
        QTest::newRow("blank name") << hamlet << "   " << -1;
        // A blank attached name, once trimmed, would be contained in every name; the expected
        // index 1 shows that it is skipped, not reported as index 0.
        QTest::newRow("blank attached never similar") << QStringList{"  ", "Hamlet"} << "hamlet" << 1;
        QTest::newRow("trimmed") << hamlet << "  HAMLET\n" << 0;
        QTest::newRow("first of several") << QStringList{"Ophelia", "Hamlet", "Hamlet"} << "hamlet" << 1;
    }
    void similarity()
    {
        QFETCH(QStringList, attached);
        QFETCH(QString, name);
        QFETCH(int, found);
        QList<ContextItem> items;
        for (const QString &n : attached)
            items.append(item(n));
        // findSimilarItem returns an optional index; mapping "none" to -1 lets a single int column
        // cover both outcomes.
        const auto index = SessionContextRules::findSimilarItem(items, name);
        QCOMPARE(index ? int(*index) : -1, found);
    }

    // The message quotes the attached card's own spelling and subtitle next to the pending item's
    // spelling, so the alert shows 'Hamlet' (Concept) against 'hamlet'.
    void duplicateMessage()
    {
        const QList<ContextItem> attached{item("Hamlet", QStringLiteral("Concept")), item("Notes")};
        QCOMPARE(SessionContextRules::duplicateAlertMessage(attached, item("hamlet")),
                 QStringLiteral("A similar item 'Hamlet' (Concept) is already attached. Do you still want to add 'hamlet'?"));
        // No subtitle reads as a file card.
        QCOMPARE(SessionContextRules::duplicateAlertMessage(attached, item("notes")),
                 QStringLiteral("A similar item 'Notes' (Local File) is already attached. Do you still want to add 'notes'?"));
        // The similar card is gone, or nothing is pending.
        const QString fallback = QStringLiteral("A similar context item is already attached. Do you still want to add it?");
        QCOMPARE(SessionContextRules::duplicateAlertMessage({}, item("hamlet")), fallback);
        QCOMPARE(SessionContextRules::duplicateAlertMessage(attached, std::nullopt), fallback);
    }

    // The expected chips show how suggestions are filtered. " Hamlet" and "hamlet" compare equal
    // after trimming and lower-casing, so only the first survives, still with its leading space.
    // The empty entry is dropped, and "Denmark" is hidden because it is already attached.
    void suggestions()
    {
        const QStringList suggested{" Hamlet", "hamlet", "", "Ophelia", "Denmark"};
        const QList<ContextItem> attached{item("Denmark")};
        const QStringList chips = SessionContextRules::visibleSuggestions(suggested, attached);
        QCOMPARE(chips, (QStringList{" Hamlet", "Ophelia"}));
        // Removing the first chip keeps "hamlet": its lower-cased text has no blank.
        const QStringList left = SessionContextRules::removeSuggestion(suggested, chips.first());
        QCOMPARE(left, (QStringList{"hamlet", "", "Ophelia", "Denmark"}));
        // Once " Hamlet" is gone, "hamlet" is the first of its group, so it now shows as a chip
        // itself.
        QCOMPARE(SessionContextRules::visibleSuggestions(left, attached), (QStringList{"hamlet", "Ophelia"}));
    }

    // A "success" status with a card adds that card, and its title "Hamlet" replaces the typed
    // "hamlet". "ambiguous" always asks the user to choose, even with no options. Anything else
    // falls back to a generic Concept card, and the status match is case-sensitive.
    void expansionOutcomes()
    {
        using Kind = SessionContextRules::ExpansionOutcome::Kind;
        const ConceptCard card{"Hamlet", "Play", "A tragedy"};
        auto outcome = SessionContextRules::expansionOutcome(ConceptExpansionResponse{"success", card, std::nullopt}, "hamlet");
        QCOMPARE(outcome.kind, Kind::addCard);
        QCOMPARE(outcome.item, (ContextItem{"Hamlet", QStringLiteral("Play"), "A tragedy", std::nullopt}));

        outcome = SessionContextRules::expansionOutcome(
            ConceptExpansionResponse{"ambiguous", std::nullopt, QList<ConceptCard>{}}, "bank");
        QCOMPARE(outcome.kind, Kind::chooseAmong);
        QVERIFY(outcome.options.isEmpty());

        // The fallback card is built only from the requested name: the subtitle is "Concept" and
        // the body is "Reference card for " followed by the name.
        const ContextItem fallback{"Hamlet", QStringLiteral("Concept"), "Reference card for Hamlet", std::nullopt};
        // Another status falls back even with a card; so does no answer, and success without a card.
        QCOMPARE(SessionContextRules::expansionOutcome(ConceptExpansionResponse{"not_found", card, std::nullopt}, "Hamlet").item,
                 fallback);
        QCOMPARE(SessionContextRules::expansionOutcome(std::nullopt, "Hamlet").item, fallback);
        QCOMPARE(SessionContextRules::expansionOutcome(ConceptExpansionResponse{"success", std::nullopt, std::nullopt}, "Hamlet").item,
                 fallback);
        QCOMPARE(SessionContextRules::expansionOutcome(ConceptExpansionResponse{"Success", card, std::nullopt}, "Hamlet").item,
                 fallback);
    }

    // Every field from the sheet is trimmed. A blank title gives no card at all, and a blank
    // subtitle becomes no subtitle.
    void sheetCard()
    {
        QVERIFY(!SessionContextRules::cardFromSheet("  \n", "x", "y"));
        QCOMPARE(*SessionContextRules::cardFromSheet(" Title ", "  ", " body \n"),
                 (ContextItem{"Title", std::nullopt, "body", std::nullopt}));
        // An empty body still yields a card, so the title is the only required field.
        QCOMPARE(SessionContextRules::cardFromSheet("T", " Sub ", "").value().subtitle, std::optional<QString>("Sub"));
    }

    // The settings form at three memory sizes: the automatic row, the memory line, the warnings.
    void settingsRows_data()
    {
        QTest::addColumn<quint64>("memory");
        QTest::addColumn<QString>("automaticId");
        QTest::addColumn<QString>("memoryLine");
        QTest::addColumn<QStringList>("warned"); // ids that show the memory warning
        const QStringList ids{AIModelOption::catalog().at(0).id, AIModelOption::catalog().at(1).id,
                              AIModelOption::catalog().at(2).id};
        // Each row expects the automatic choice to be the largest of the first three catalog
        // entries that fits the memory size. Every larger entry is expected to warn. The memory
        // line reports whole gibibytes as "GB".
        QTest::newRow("8 GiB") << 8 * GiB << ids.at(0) << "8 GB memory" << QStringList{ids.at(1), ids.at(2)};
        QTest::newRow("16 GiB") << 16 * GiB << ids.at(1) << "16 GB memory" << QStringList{ids.at(2)};
        QTest::newRow("48 GiB") << 48 * GiB << ids.at(2) << "48 GB memory" << QStringList{};
    }
    void settingsRows()
    {
        QFETCH(quint64, memory);
        QFETCH(QString, automaticId);
        QFETCH(QString, memoryLine);
        QFETCH(QStringList, warned);
        const auto rows = AISettingsRules::pickerRows(memory);
        // The picker always has one automatic row ahead of one row per catalog entry.
        QCOMPARE(rows.size(), AIModelOption::catalog().size() + 1);
        QCOMPARE(rows.first().tag, kAutomaticModelSelection);
        QCOMPARE(AISettingsRules::resolvedSelection(kAutomaticModelSelection, memory).id, automaticId);
        // The automatic label names the model the automatic choice resolves to, so the label
        // itself changes with the memory size.
        QCOMPARE(rows.first().label, QStringLiteral("Automatic \u2014 ") +
                                         AISettingsRules::resolvedSelection(kAutomaticModelSelection, memory).displayName);
        const AIModelOption &first = AIModelOption::catalog().first();
        QCOMPARE(rows.at(1).label, first.displayName + QStringLiteral(" \u2014 ") + first.downloadSize);
        QCOMPARE(AISettingsRules::memoryLine(memory), memoryLine);
        for (const AIModelOption &option : AIModelOption::catalog()) {
            const auto warning = AISettingsRules::memoryWarning(option, memory);
            QCOMPARE(warning.has_value(), warned.contains(option.id));
            if (warning)
                QCOMPARE(*warning, QStringLiteral("This model expects at least %1 GB of memory.").arg(option.minimumMemoryGB));
        }
        // The automatic choice never warns: one memory figure everywhere.
        QVERIFY(!AISettingsRules::memoryWarning(AISettingsRules::resolvedSelection(kAutomaticModelSelection, memory), memory));
        // An unknown stored value is treated as automatic.
        QCOMPARE(AISettingsRules::resolvedSelection("gone-model", memory).id, automaticId);
    }

    // The cases treat the arguments as: whether an answer is being generated, whether the server
    // is running, the chosen model and the running model. Apply is blocked only while generating,
    // or when the running server already has the chosen model.
    void applyRule()
    {
        const AIModelOption a = AIModelOption::catalog().at(0);
        const AIModelOption b = AIModelOption::catalog().at(1);
        QVERIFY(!AISettingsRules::applyEnabled(true, false, b, a));  // an answer is being written
        QVERIFY(!AISettingsRules::applyEnabled(false, true, a, a)); // already running the choice
        QVERIFY(AISettingsRules::applyEnabled(false, false, a, a));  // not running: restart allowed
        QVERIFY(AISettingsRules::applyEnabled(false, true, b, a));  // another model chosen
        // The context size is formatted with the given locale, so a value of 32768 would read
        // "32,768" in English.
        QCOMPARE(AISettingsRules::detailsLine(a, QLocale(QLocale::English)),
                 a.parameterLabel + QStringLiteral(" \u00b7 ") + QLocale(QLocale::English).toString(a.contextTokens) +
                     QStringLiteral(" token context"));
    }

    void engineLine()
    {
        const AIModelOption a = AIModelOption::catalog().at(0);
        // A default-constructed QProcessEnvironment is empty, so the first check cannot be
        // affected by variables set in the real environment.
        QProcessEnvironment environment;
        QCOMPARE(AISettingsRules::engineLine(AISettingsRules::engine(environment, a)), QStringLiteral("Built-in offline assistant"));
        environment.insert("INKWRIGHT_UPSTREAM_URL", "http://127.0.0.1:8080/v1");
        // With only INKWRIGHT_UPSTREAM_URL set, the model name reported is the catalog entry's id;
        // INKWRIGHT_UPSTREAM_MODEL then overrides it.
        QCOMPARE(AISettingsRules::engineLine(AISettingsRules::engine(environment, a)),
                 QStringLiteral("Model server at http://127.0.0.1:8080/v1 (model \u201c%1\u201d)").arg(a.id));
        environment.insert("INKWRIGHT_UPSTREAM_MODEL", "qwen");
        QCOMPARE(AISettingsRules::engine(environment, a).model, QStringLiteral("qwen"));
    }

    // Attached files: regular, strict UTF-8, at most 1 MB; read off the calling thread.
    void fileReader_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("ok");
        QTest::newRow("good") << "good" << true;
        // 2 MiB of 'a' is over the 1 MB limit; this row also checks the exact error text at the
        // end of the slot.
        QTest::newRow("2 MB") << "big" << false;
        // A FIFO exists on disk but is not a regular file, so it has to be refused.
        QTest::newRow("FIFO") << "fifo" << false;
        // A lone 0xE9 byte is not valid UTF-8, so strict decoding rejects the file.
        QTest::newRow("invalid UTF-8") << "latin1" << false;
        QTest::newRow("folder") << "folder" << false;
    }
    void fileReader()
    {
        QFETCH(QString, kind);
        QFETCH(bool, ok);
        // Each row gets its own directory, which is removed when the row ends, so the kinds never
        // see each other's files.
        QTemporaryDir dir;
        const QString path = dir.filePath(kind);
        if (kind == "good")
            QVERIFY(writeFile(path, "Notes \xe2\x80\x94 fine\n"));
        else if (kind == "big")
            QVERIFY(writeFile(path, QByteArray(2 * 1024 * 1024, 'a')));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "latin1")
            QVERIFY(writeFile(path, "caf\xe9\n"));
        else
            QVERIFY(QDir().mkpath(path));
        // The read runs asynchronously; QTRY_VERIFY_WITH_TIMEOUT processes events for up to 5
        // seconds until the future finishes, and only then is the result taken.
        QFuture<ContextFileReader::Result> future = ContextFileReader::read(QUrl::fromLocalFile(path));
        QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 5000);
        const ContextFileReader::Result result = future.result();
        QCOMPARE(result.ok, ok);
        if (ok)
            QCOMPARE(result.text, QStringLiteral("Notes \u2014 fine\n"));
        else
            QVERIFY2(!result.error.isEmpty(), qPrintable(kind));
        if (kind == "big")
            QCOMPARE(result.error, QStringLiteral("The file is larger than 1 MB."));
    }
};

// The test needs no GUI, so this main runs the slots under a QCoreApplication.
QTEST_GUILESS_MAIN(TestSessionContextRules)
#include "tst_sessioncontextrules.moc"
