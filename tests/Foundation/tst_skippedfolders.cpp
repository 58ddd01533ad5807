/*
 * Checks the two folder name lists in SkippedFolders, one per Walk: each data row gives a name and
 * whether the project-tree walk and the context-search walk each skip it, and a second test fixes
 * each list's length and first entry.
 */
#include "Foundation/SkippedFolders.h"

#include <QTest>

using SkippedFolders::Walk;

class TestSkippedFolders : public QObject {
    Q_OBJECT
private slots:
    void eachWalkHasItsOwnList_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tree");
        QTest::addColumn<bool>("context");
        QTest::newRow("build") << "build" << true << true;
        // Neither "Build" nor "builds" matches, so a lookup compares whole names with case. It is
        // not a prefix or case-folded match.
        QTest::newRow("names compare exactly") << "Build" << false << false;
        QTest::newRow("version control") << ".git" << true << true;
        QTest::newRow("only the trees") << ".gradle" << true << false;
        QTest::newRow("only the context search") << "xcuserdata" << false << true;
        QTest::newRow("a longer name") << "builds" << false << false;
    }
    void eachWalkHasItsOwnList()
    {
        QFETCH(QString, name);
        QFETCH(bool, tree);
        QFETCH(bool, context);
        QCOMPARE(SkippedFolders::contains(Walk::projectTree, name), tree);
        QCOMPARE(SkippedFolders::contains(Walk::contextSearch, name), context);
    }

    void listsKeepTheirOrder()
    {
        // These sizes and first entries are fixed, so adding, removing or reordering a name in
        // either list means changing these numbers.
        QCOMPARE(SkippedFolders::names(Walk::projectTree).size(), 9);
        QCOMPARE(SkippedFolders::names(Walk::projectTree).first(), QStringLiteral("node_modules"));
        QCOMPARE(SkippedFolders::names(Walk::contextSearch).size(), 8);
        QCOMPARE(SkippedFolders::names(Walk::contextSearch).first(), QStringLiteral(".git"));
    }
};

QTEST_GUILESS_MAIN(TestSkippedFolders)
#include "tst_skippedfolders.moc"
