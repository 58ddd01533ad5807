/*
 * Checks the path rules of ProjectReference: which file URLs a project root contains, the path
 * relative to that root, and how projectContaining chooses among several roots. File paths are
 * standardised before comparing, but the root is not (apart from a trailing slash), and no Unicode
 * normalisation takes place. The rows cover shared text prefixes, dot-dot segments, trailing
 * slashes and the filesystem root. Further tests pin down OpenFileReference equality, id and
 * hashing against its project, along with the standardizedPath and plainPath helpers.
 */
#include "Documents/OpenFileReference.h"
#include "Documents/ProjectReference.h"
#include "support/TestHome.h"

#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {
QUrl file(const QString &path)
{
    return QUrl::fromLocalFile(path);
}
} // namespace

class TestProjectReference : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
    }

    void pathRules_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("contained");
        QTest::addColumn<QString>("relative");
        QTest::newRow("file in root") << "/a/b" << "/a/b/c.md" << true << "c.md";
        QTest::newRow("nested") << "/a/b" << "/a/b/x/y.txt" << true << "x/y.txt";
        // '/a/bc' shares the text prefix '/a/b' but lies outside it, so containment is decided by
        // whole path components.
        QTest::newRow("sibling with common prefix") << "/a/b" << "/a/bc/d.md" << false << "";
        // A root contains itself, and its relative path is its own last component, 'b'.
        QTest::newRow("root itself") << "/a/b" << "/a/b" << true << "b";
        QTest::newRow("dot-dot resolved") << "/a/b" << "/a/b/../b/c.md" << true << "c.md";
        // Resolving dot-dot gives '/a/c.md', which lies outside '/a/b'.
        QTest::newRow("dot-dot leaving the root") << "/a/b" << "/a/b/../c.md" << false << "";
        QTest::newRow("file URL with trailing slash") << "/a/b" << "/a/b/x/" << true << "x";
        QTest::newRow("root with trailing slash") << "/a/b/" << "/a/b/c.md" << true << "c.md";
        QTest::newRow("filesystem root holds only itself") << "/" << "/etc/hosts" << false << "";
        QTest::newRow("filesystem root itself") << "/" << "/" << true << "/";
        // '/a/b/c.md' is not inside '/a/./b' because the root is compared without resolving its
        // '.' segment.
        QTest::newRow("root is not standardised") << "/a/./b" << "/a/b/c.md" << false << "";
        QTest::newRow("no Unicode normalisation")
            << QString("/caf\u00E9") << QString("/cafe\u0301/x.md") << false << "";
        QTest::newRow("spaces and non-ASCII") << "/home/u/My Notes" << "/home/u/My Notes/\u00E9t\u00E9.md" << true
                                             << "\u00E9t\u00E9.md";
    }
    void pathRules()
    {
        QFETCH(QString, root);
        QFETCH(QString, path);
        QFETCH(bool, contained);
        QFETCH(QString, relative);
        const ProjectReference project{file(root)};
        QCOMPARE(project.contains(file(path)), contained);
        const std::optional<QString> rel = project.relativePath(file(path));
        // relativePath has a value exactly when contains is true, checked on every row.
        QCOMPARE(rel.has_value(), contained);
        if (contained)
            QCOMPARE(*rel, relative);
    }

    void mostSpecificProject()
    {
        const ProjectReference outer{file("/a")};
        const ProjectReference inner{file("/a/b")};
        const QUrl target = file("/a/b/c.md");
        // The deeper root wins whichever order the list is in.
        QCOMPARE(ProjectReference::projectContaining(target, {outer, inner}), inner);
        QCOMPARE(ProjectReference::projectContaining(target, {inner, outer}), inner);
        QCOMPARE(ProjectReference::projectContaining(file("/a/x.md"), {inner, outer}), outer);
        QVERIFY(!ProjectReference::projectContaining(file("/z.md"), {inner, outer}));
        QVERIFY(!ProjectReference::projectContaining(target, {}));
        // Equal root paths: the earlier entry wins, even when the URLs differ.
        const ProjectReference slash{file("/a/b/")};
        // '/a/b/' and '/a/b' have the same path, so the one listed first is returned even though
        // the two URLs differ.
        QCOMPARE(ProjectReference::projectContaining(target, {slash, inner}), slash);
        QCOMPARE(ProjectReference::projectContaining(target, {inner, slash}), inner);
    }

    void equalityAndIdentity()
    {
        const ProjectReference p{file("/a")};
        const OpenFileReference alone{file("/a/x.md"), std::nullopt};
        const OpenFileReference inProject{file("/a/x.md"), p};
        // The project is part of equality but not of id: the same file with and without a project
        // gives equal ids but unequal references.
        QVERIFY(alone != inProject);
        QCOMPARE(alone.id(), inProject.id());
        QCOMPARE(inProject, (OpenFileReference{file("/a/x.md"), ProjectReference{file("/a")}}));
        QVERIFY(inProject != (OpenFileReference{file("/a/x.md"), ProjectReference{file("/b")}}));
        // The set keeps two entries: the repeated inProject collapses into one, and alone stays
        // separate.
        const QSet<OpenFileReference> set{alone, inProject, inProject};
        QCOMPARE(set.size(), 2);
        // URL equality, no path normalisation.
        QVERIFY(ProjectReference{file("/a")} != ProjectReference{file("/a/")});
        QCOMPARE(qHash(p), qHash(ProjectReference{file("/a")}));
    }

    void pathHelpers()
    {
        QCOMPARE(standardizedPath(file("/a/./b/../c/")), QString("/a/c"));
        QCOMPARE(standardizedPath(file("/")), QString("/"));
        // plainPath only drops the trailing slash and decodes percent escapes; it keeps '.'
        // segments as written.
        QCOMPARE(plainPath(file("/a/./b/")), QString("/a/./b"));
        QCOMPARE(plainPath(QUrl("file:///a%20b/c")), QString("/a b/c"));
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestProjectReference)
#include "tst_projectreference.moc"
