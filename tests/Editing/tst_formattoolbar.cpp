// The format toolbar: what its buttons post, when it is enabled, and the selection it keeps.

#include "Documents/OpenDocument.h"
#include "Editing/EditorSelection.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/SelectionActionsView.h"
#include "Foundation/NotificationCenter.h"
#include "support/TestHome.h"

#include <QAbstractButton>
#include <QApplication>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

// Checks the format toolbar against the shared NotificationCenter. Each button, and its Ctrl
// shortcut, must post exactly one InsertMarkdownFormat notification carrying only the button's
// type. The bar must stay disabled until its document has loaded, and hide for a plain-text
// document or none. Its SelectionActionsView keeps the latest EditorTextSelectionChanged info and
// calls lazy providers only when asked, and at most once. The loaded helper writes a fixture into
// m_dir and waits for it to load.
class FormatToolbarTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void buttonsPostTheirCommand();
    void disabledWhileNotLoadedAndHiddenForPlainText();
    void keepsTheSelection();
    void narrowBarScrollsWithTheWheel();

private:
    OpenDocument *loaded(const QString &name, const QByteArray &content);
    QTemporaryDir m_home;
    QTemporaryDir m_dir;
};

void FormatToolbarTest::initTestCase()
{
    // QTest calls initTestCase once, before the first test slot, so this takes effect for every
    // test below.
    isolateHome(m_home.path());
}

// Returns nullptr if the file cannot be written or the document does not report loaded within
// qWaitFor's default timeout; callers QVERIFY the result before use.
OpenDocument *FormatToolbarTest::loaded(const QString &name, const QByteArray &content)
{
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return nullptr;
    file.write(content);
    file.close();
    OpenDocument *document = OpenDocument::open(QUrl::fromLocalFile(file.fileName()));
    document->load();
    return QTest::qWaitFor([&] { return document->isLoaded(); }) ? document : nullptr;
}

void FormatToolbarTest::buttonsPostTheirCommand()
{
    OpenDocument *document = loaded(QStringLiteral("a.md"), "text");
    QVERIFY(document);
    FormatToolbarView toolbar;
    toolbar.setDocumentModel(document);
    toolbar.resize(300, toolbar.height()); // narrower than the bar: it scrolls
    toolbar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&toolbar));
    // Enabled only because loaded() waited for isLoaded; a pending document leaves the bar
    // disabled (see the next test).
    QVERIFY(toolbar.isEnabled());
    QVERIFY(toolbar.findChild<SelectionActionsView *>());

    QList<QVariantMap> posted;
    QObject listener;
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, &listener,
            [&](const QString &name, const QVariantMap &info) {
                if (name == Notifications::InsertMarkdownFormat)
                    posted.append(info);
            });
    const QStringList types = {"bold", "italic", "h1", "h2", "h3", "bullet", "numbered", "task", "quote",
                               "codeInline", "codeBlock", "link", "image", "table", "hr"};
    QCOMPARE(FormatToolbarView::commands().size(), types.size());
    for (const QString &type : types) {
        QAbstractButton *button = toolbar.button(type);
        QVERIFY2(button, qPrintable(type));
        QCOMPARE(button->focusPolicy(), Qt::NoFocus);
        QCOMPARE(button->size(), QSize(24, 24));
        QVERIFY2(button->toolTip().contains(QLatin1String("Ctrl+")), qPrintable(button->toolTip()));
        // Cleared per button so the count below covers only this click; a button that posted
        // twice, or posted another button's type, fails the next two checks.
        posted.clear();
        button->click();
        QCOMPARE(posted.size(), 1);
        // The info map must equal {"type": type} exactly; any extra key fails the comparison.
        QCOMPARE(posted.first(), QVariantMap({{QStringLiteral("type"), type}}));
    }
    QCOMPARE(toolbar.button(QStringLiteral("bold"))->toolTip(), QStringLiteral("Bold (Ctrl+B)"));

    // The shortcut posts the same command.
    posted.clear();
    // The key is sent to the toolbar itself, so the Ctrl+B shortcut must be reachable with the bar
    // as receiver.
    QTest::keyClick(&toolbar, Qt::Key_B, Qt::ControlModifier);
    QCOMPARE(posted.size(), 1);
    OpenDocument::close(document->url());
}

void FormatToolbarTest::disabledWhileNotLoadedAndHiddenForPlainText()
{
    FormatToolbarView toolbar;
    toolbar.show();
    // later.md is never written, so this document never finishes loading: the bar stays visible
    // but disabled.
    OpenDocument *pending = OpenDocument::open(QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("later.md"))));
    toolbar.setDocumentModel(pending);
    QVERIFY(toolbar.isVisible());
    QVERIFY(!toolbar.isEnabled());
    int count = 0;
    QObject listener;
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, &listener,
            [&](const QString &name, const QVariantMap &) { count += name == Notifications::InsertMarkdownFormat; });
    // Both a simulated mouse click and QAbstractButton::click() are tried; a disabled button
    // ignores both, so count stays 0.
    QTest::mouseClick(toolbar.button(QStringLiteral("bold")), Qt::LeftButton);
    toolbar.button(QStringLiteral("hr"))->click();
    QCOMPARE(count, 0);

    OpenDocument *plain = loaded(QStringLiteral("notes.txt"), "plain");
    QVERIFY(plain);
    toolbar.setDocumentModel(plain);
    // A loaded .txt document hides the bar, and clearing the model keeps it hidden.
    QVERIFY(!toolbar.isVisible());
    toolbar.setDocumentModel(nullptr);
    QVERIFY(!toolbar.isVisible());
    OpenDocument::close(pending->url());
    OpenDocument::close(plain->url());
}

void FormatToolbarTest::keepsTheSelection()
{
    // The toolbar is never shown; posted selection notifications still reach its
    // SelectionActionsView.
    FormatToolbarView toolbar;
    auto post = [](const QVariantMap &info) {
        NotificationCenter::instance().post(Notifications::EditorTextSelectionChanged, info);
    };
    // With no "sourceText" key, the source text falls back to the plain text, "abc".
    post({{QStringLiteral("text"), QStringLiteral("abc")}});
    QCOMPARE(toolbar.selectionActions()->selectedText(), QStringLiteral("abc"));
    QCOMPARE(toolbar.selectionActions()->selectedSourceText(), QStringLiteral("abc"));
    post({{QStringLiteral("text"), QStringLiteral("abc")}, {QStringLiteral("sourceText"), QStringLiteral("**abc**")}});
    QCOMPARE(toolbar.selectionActions()->selectedSourceText(), QStringLiteral("**abc**"));
    // A provider is asked only when the source is wanted.
    int asked = 0;
    post(EditorSelection::userInfo(QStringLiteral("big"), [&] {
        ++asked;
        return QStringLiteral("*big*");
    }));
    QCOMPARE(asked, 0);
    QCOMPARE(toolbar.selectionActions()->selectedSourceText(), QStringLiteral("*big*"));
    QCOMPARE(asked, 1);
    // A selection of a whole document: neither its text nor its Markdown is read until wanted,
    // each at most once.
    int textAsked = 0;
    int sourceAsked = 0;
    post(EditorSelection::lazyUserInfo(
        [&] {
            ++textAsked;
            return QStringLiteral("all");
        },
        [&] {
            ++sourceAsked;
            return QStringLiteral("**all**");
        }));
    QCOMPARE(textAsked, 0);
    QCOMPARE(toolbar.selectionActions()->selectedText(), QStringLiteral("all"));
    QCOMPARE(toolbar.selectionActions()->selectedText(), QStringLiteral("all"));
    QCOMPARE(toolbar.selectionActions()->selectedSourceText(), QStringLiteral("**all**"));
    QCOMPARE(toolbar.selectionActions()->selectedSourceText(), QStringLiteral("**all**"));
    QCOMPARE(textAsked, 1);
    QCOMPARE(sourceAsked, 1);
    // Empty info clears both texts instead of keeping the previous "all".
    post({});
    QCOMPARE(toolbar.selectionActions()->selectedText(), QString());
    QCOMPARE(toolbar.selectionActions()->selectedSourceText(), QString());
    // The value is not converted: an int 5 gives an empty text, not "5".
    post({{QStringLiteral("text"), 5}});
    QCOMPARE(toolbar.selectionActions()->selectedText(), QString());
}

void FormatToolbarTest::narrowBarScrollsWithTheWheel()
{
    // A narrow column scrolls the bar; a plain mouse wheel must reach the buttons at its end.
    QWidget window;
    FormatToolbarView toolbar(&window);
    toolbar.resize(320, toolbar.height());
    window.resize(320, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QWidget *last = toolbar.findChild<SelectionActionsView *>();
    QVERIFY(last);
    auto visibleInBar = [&] {
        // Maps the child's origin into toolbar coordinates and requires its whole rectangle to fit
        // inside the bar.
        const QRect inBar(last->mapTo(&toolbar, QPoint(0, 0)), last->size());
        return toolbar.rect().contains(inBar);
    };
    QVERIFY(!visibleInBar());
    const QPoint at = toolbar.rect().center();
    // Each pass sends one downward wheel notch (-120); at most 40 passes, stopping as soon as the
    // last child is fully visible.
    for (int i = 0; i < 40 && !visibleInBar(); ++i) {
        // A real wheel over a button travels up to the bar's viewport; a sent one does not travel.
        QWidget *target = toolbar.findChild<QScrollArea *>()->viewport();
        // The delta is purely vertical, so the bar must turn a vertical wheel into sideways
        // scrolling.
        QWheelEvent wheel(target->mapFrom(&toolbar, QPointF(at)), toolbar.mapToGlobal(QPointF(at)), QPoint(),
                          QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
    }
    QVERIFY(visibleInBar());
}

// QTEST_MAIN supplies main() with a QApplication; the .moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_MAIN(FormatToolbarTest)
#include "tst_formattoolbar.moc"
