/*
 * Checks the model catalogue and how a model is picked. automaticChoice maps a memory size in
 * bytes to one catalogue entry. resolveSelection turns an optional stored value plus a memory size
 * into an entry, and resolveStoredSelection does the same from the shared Settings using the
 * installed physical memory. Data-driven rows sit on both sides of every boundary, and
 * initTestCase hands the temporary directory to isolateHome before any setting is touched.
 */
#include "Services/AIModelOption.h"
#include "Foundation/Settings.h"
#include "tst_serviceharness.h"

#include <QTest>

class TestAIModelOption : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // QTemporaryDir creates its directory on construction, and isValid stops the run early if
        // that failed, before its path is handed to isolateHome.
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
    }

    void catalogueHasTheThreeModelsInOrder()
    {
        // Each entry is compared whole with operator==, so a change to any field fails here. The
        // order matters too: the memory-driven rows expect index 0 for the least memory and index
        // 2 for the most.
        const auto &catalog = AIModelOption::catalog();
        QCOMPARE(catalog.size(), 3);
        QCOMPARE(catalog.at(0), (AIModelOption{"llama-3.2-3b-q4", "Llama 3.2 Compact", "3B \u00b7 Q4_K_M", "2.0 GB", 8, 8192,
                                               "Fastest responses and the lowest memory use. Best for shorter edits."}));
        QCOMPARE(catalog.at(1), (AIModelOption{"llama-3.1-8b-q4", "Llama 3.1 Balanced", "8B \u00b7 Q4_K_M", "4.9 GB", 16, 16384,
                                               "The default balance of writing quality, context, and speed."}));
        QCOMPARE(catalog.at(2),
                 (AIModelOption{"qwen-2.5-14b-q4", "Qwen 2.5 High Quality", "14B \u00b7 Q4_K_M", "9.0 GB", 32, 32768,
                                "Stronger analysis and drafting for computers with plenty of memory (32 GB or more)."}));
    }

    // Anything below 16 GiB gives the first entry. From 16 GiB up to one byte under 48 GiB gives
    // the second, and 48 GiB or more gives the third. The rows 0 and the largest quint64 check
    // both ends of the range.
    void automaticChoiceFollowsMemory_data()
    {
        QTest::addColumn<quint64>("memory");
        QTest::addColumn<QString>("id");
        // gib is 1073741824 bytes, so 16 * gib - 1 is 17179869183, one byte under the first
        // boundary.
        constexpr quint64 gib = quint64(1) << 30;
        QTest::newRow("0") << quint64(0) << "llama-3.2-3b-q4";
        QTest::newRow("16 GiB - 1") << 16 * gib - 1 << "llama-3.2-3b-q4";
        QTest::newRow("16 GiB") << 16 * gib << "llama-3.1-8b-q4";
        QTest::newRow("32 GiB") << 32 * gib << "llama-3.1-8b-q4";
        QTest::newRow("48 GiB - 1") << 48 * gib - 1 << "llama-3.1-8b-q4";
        QTest::newRow("48 GiB") << 48 * gib << "qwen-2.5-14b-q4";
        QTest::newRow("max") << ~quint64(0) << "qwen-2.5-14b-q4";
    }
    void automaticChoiceFollowsMemory()
    {
        QFETCH(quint64, memory);
        QFETCH(QString, id);
        QCOMPARE(AIModelOption::automaticChoice(memory).id, id);
    }

    // A stored catalogue id wins whatever the memory, for example the 14B entry on 4 GiB. An
    // absent value, the exact text automatic, an unknown id or an id in other letter case fall
    // back to automaticChoice for that memory. The last row gives the same id whether Automatic
    // counts as automatic or as an unknown id, since both paths reach the automatic pick for 48
    // GiB.
    void storedSelectionResolves_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid: key absent
        QTest::addColumn<quint64>("memory");
        QTest::addColumn<QString>("id");
        constexpr quint64 gib = quint64(1) << 30;
        QTest::newRow("absent, 8 GiB") << QVariant() << 8 * gib << "llama-3.2-3b-q4";
        QTest::newRow("absent, 64 GiB") << QVariant() << 64 * gib << "qwen-2.5-14b-q4";
        QTest::newRow("automatic") << QVariant("automatic") << 16 * gib << "llama-3.1-8b-q4";
        QTest::newRow("catalogue id on a small machine") << QVariant("qwen-2.5-14b-q4") << 4 * gib << "qwen-2.5-14b-q4";
        QTest::newRow("first entry") << QVariant("llama-3.2-3b-q4") << 64 * gib << "llama-3.2-3b-q4";
        QTest::newRow("unknown id") << QVariant("gpt-x") << 16 * gib << "llama-3.1-8b-q4";
        // Ids match case-sensitively, so with 8 GiB the fallback is the 3B entry, not the stored
        // 14B one.
        QTest::newRow("differs in case") << QVariant("Qwen-2.5-14b-q4") << 8 * gib << "llama-3.2-3b-q4";
        QTest::newRow("Automatic in other case") << QVariant("Automatic") << 48 * gib << "qwen-2.5-14b-q4";
    }
    void storedSelectionResolves()
    {
        QFETCH(QVariant, stored);
        QFETCH(quint64, memory);
        QFETCH(QString, id);
        // An invalid QVariant marks an absent settings key and becomes std::nullopt; a valid one
        // is passed on as its string.
        const std::optional<QString> value = stored.isValid() ? std::optional(stored.toString()) : std::nullopt;
        QCOMPARE(AIModelOption::resolveSelection(value, memory).id, id);
    }

    void resolveStoredSelectionReadsTheSettings()
    {
        // The expected value uses the real installed memory, so the test holds on any machine. The
        // steps run in order on the shared settings and leave the key set to automatic.
        const AIModelOption automatic = AIModelOption::automaticChoice(AIModelOption::installedPhysicalMemory());
        Settings::shared().remove(kAIModelSelectionKey);
        QCOMPARE(AIModelOption::resolveStoredSelection(Settings::shared()), automatic);
        Settings::shared().setValue(kAIModelSelectionKey, QStringLiteral("qwen-2.5-14b-q4"));
        QCOMPARE(AIModelOption::resolveStoredSelection(Settings::shared()).id, QStringLiteral("qwen-2.5-14b-q4"));
        Settings::shared().setValue(kAIModelSelectionKey, QStringLiteral("automatic"));
        QCOMPARE(AIModelOption::resolveStoredSelection(Settings::shared()), automatic);
    }

    void installedMemoryIsWholeGibibytes()
    {
        const quint64 memory = AIModelOption::installedPhysicalMemory();
        QVERIFY(memory > 0);
        // A byte count that is not a whole number of GiB leaves a remainder here; 17179869184,
        // which is 16 GiB, gives 0.
        QCOMPARE(memory % (quint64(1) << 30), quint64(0));
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestAIModelOption)
#include "tst_aimodeloption.moc"
