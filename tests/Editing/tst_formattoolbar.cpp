// The format toolbar: what its buttons post, when it is enabled, and the selection it keeps.

#include "Documents/OpenDocument.h"
#include "Editing/EditorSelection.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/SelectionActionsView.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/NotificationCenter.h"
#include "support/TestHome.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

class FormatToolbarTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void buttonsPostTheirCommand();
    void disabledWhileNotLoadedAndHiddenForPlainText();
    void keepsTheSelection();
    void narrowBarMovesButtonsIntoTheOverflowMenu_data();
    void narrowBarMovesButtonsIntoTheOverflowMenu();
    void overflowCommandReachesTheFocusedEditor_data();
    void overflowCommandReachesTheFocusedEditor();

private:
    OpenDocument *loaded(const QString &name, const QByteArray &content);
    QTemporaryDir m_home;
    QTemporaryDir m_dir;
};

void FormatToolbarTest::initTestCase()
{
    isolateHome(m_home.path());
}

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
    toolbar.resize(toolbar.sizeHint());
    toolbar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&toolbar));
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
        posted.clear();
        button->click();
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted.first(), QVariantMap({{QStringLiteral("type"), type}}));
    }
    QCOMPARE(toolbar.button(QStringLiteral("bold"))->toolTip(), QStringLiteral("Bold (Ctrl+B)"));

    // The shortcut posts the same command.
    posted.clear();
    QTest::keyClick(&toolbar, Qt::Key_B, Qt::ControlModifier);
    QCOMPARE(posted.size(), 1);
    OpenDocument::close(document->url());
}

void FormatToolbarTest::disabledWhileNotLoadedAndHiddenForPlainText()
{
    FormatToolbarView toolbar;
    toolbar.show();
    OpenDocument *pending = OpenDocument::open(QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("later.md"))));
    toolbar.setDocumentModel(pending);
    QVERIFY(toolbar.isVisible());
    QVERIFY(!toolbar.isEnabled());
    toolbar.resize(toolbar.minimumSizeHint());
    QVERIFY(toolbar.overflowButton()->isVisible());
    QVERIFY(!toolbar.overflowButton()->isEnabled()); // its menu cannot open either
    int count = 0;
    QObject listener;
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, &listener,
            [&](const QString &name, const QVariantMap &) { count += name == Notifications::InsertMarkdownFormat; });
    QTest::mouseClick(toolbar.button(QStringLiteral("bold")), Qt::LeftButton);
    toolbar.button(QStringLiteral("hr"))->click();
    QCOMPARE(count, 0);

    OpenDocument *plain = loaded(QStringLiteral("notes.txt"), "plain");
    QVERIFY(plain);
    toolbar.setDocumentModel(plain);
    QVERIFY(!toolbar.isVisible());
    toolbar.setDocumentModel(nullptr);
    QVERIFY(!toolbar.isVisible());
    OpenDocument::close(pending->url());
    OpenDocument::close(plain->url());
}

void FormatToolbarTest::keepsTheSelection()
{
    FormatToolbarView toolbar;
    auto post = [](const QVariantMap &info) {
        NotificationCenter::instance().post(Notifications::EditorTextSelectionChanged, info);
    };
    post({{QStringLiteral("text"), QStringLiteral("abc")}});
    QCOMPARE(toolbar.selectedText(), QStringLiteral("abc"));
    QCOMPARE(toolbar.selectedSourceText(), QStringLiteral("abc"));
    post({{QStringLiteral("text"), QStringLiteral("abc")}, {QStringLiteral("sourceText"), QStringLiteral("**abc**")}});
    QCOMPARE(toolbar.selectedSourceText(), QStringLiteral("**abc**"));
    // A provider is asked only when the source is wanted.
    int asked = 0;
    post(EditorSelection::userInfo(QStringLiteral("big"), [&] {
        ++asked;
        return QStringLiteral("*big*");
    }));
    QCOMPARE(asked, 0);
    QCOMPARE(toolbar.selectedSourceText(), QStringLiteral("*big*"));
    QCOMPARE(asked, 1);
    post({});
    QCOMPARE(toolbar.selectedText(), QString());
    QCOMPARE(toolbar.selectedSourceText(), QString());
    post({{QStringLiteral("text"), 5}});
    QCOMPARE(toolbar.selectedText(), QString());
}

void FormatToolbarTest::narrowBarMovesButtonsIntoTheOverflowMenu_data()
{
    QTest::addColumn<int>("width"); // 0: the bar's preferred width, -1: its minimum, -2: one pixel less than preferred
    QTest::addColumn<bool>("captions");
    QTest::addColumn<QStringList>("overflow");
    const QStringList all = {"bold", "italic", "h1", "h2", "h3", "bullet", "numbered", "task", "quote",
                             "codeInline", "codeBlock", "link", "image", "table", "hr"};
    QTest::newRow("wide") << 0 << true << QStringList();
    QTest::newRow("captions give way first") << -2 << false << QStringList();
    // The editor pane's narrowest: whole groups and part of one move out, from the end.
    QTest::newRow("pane minimum") << 520 << false << QStringList{"codeBlock", "link", "image", "table", "hr"};
    QTest::newRow("narrower") << 420 << false
                              << QStringList{"task", "quote", "codeInline", "codeBlock", "link", "image", "table", "hr"};
    QTest::newRow("narrowest") << -1 << false << all;
}

void FormatToolbarTest::narrowBarMovesButtonsIntoTheOverflowMenu()
{
    QFETCH(int, width);
    QFETCH(bool, captions);
    QFETCH(QStringList, overflow);
    OpenDocument *document = loaded(QStringLiteral("narrow.md"), "text");
    QVERIFY(document);
    FormatToolbarView toolbar;
    toolbar.setDocumentModel(document);
    const int preferred = toolbar.sizeHint().width();
    toolbar.resize(width == 0 ? preferred : width == -1 ? toolbar.minimumSizeHint().width()
                   : width == -2                         ? preferred - 1
                                                         : width,
                   toolbar.height());
    toolbar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&toolbar));
    QVERIFY(!toolbar.findChild<QScrollArea *>());
    QVERIFY(toolbar.minimumSizeHint().width() <= 520);

    QCOMPARE(toolbar.overflowCommands(), overflow);
    QCOMPARE(toolbar.overflowButton()->isVisible(), !overflow.isEmpty());
    QCOMPARE(toolbar.overflowButton()->focusPolicy(), Qt::NoFocus);
    SelectionActionsView *actions = toolbar.selectionActions();
    QCOMPARE(actions->isCompact(), !captions);
    for (QWidget *button : {static_cast<QWidget *>(actions->rephraseButton()), static_cast<QWidget *>(actions->summarizeButton()),
                            static_cast<QWidget *>(actions->explainButton())}) {
        QVERIFY(button->isVisible());
        QCOMPARE(button->width() >= button->sizeHint().width(), captions);
        QVERIFY(button->width() >= 24);
    }

    // What is shown fits inside the bar, left to right, without overlapping.
    QList<QWidget *> shown;
    for (QWidget *child : toolbar.findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (child->isVisible())
            shown.append(child);
    }
    std::sort(shown.begin(), shown.end(), [](QWidget *a, QWidget *b) { return a->x() < b->x(); });
    for (qsizetype i = 0; i < shown.size(); ++i) {
        QVERIFY2(toolbar.rect().contains(shown[i]->geometry()), qPrintable(shown[i]->objectName()));
        if (i > 0)
            QVERIFY2(shown[i - 1]->geometry().right() < shown[i]->x(), qPrintable(shown[i]->objectName()));
    }
    for (const FormatToolbarView::Command &command : FormatToolbarView::commands())
        QCOMPARE(toolbar.button(command.type)->isVisible(), !overflow.contains(command.type));
    if (overflow.isEmpty()) {
        OpenDocument::close(document->url());
        return;
    }
    QCOMPARE(shown.last(), toolbar.overflowButton());

    // The menu offers exactly the missing commands, with the buttons' tooltips and shortcuts.
    QMenu *menu = toolbar.overflowMenu();
    menu->popup(toolbar.mapToGlobal(QPoint(0, toolbar.height())));
    QStringList listed;
    for (QAction *action : menu->actions()) {
        if (action->isSeparator())
            continue;
        const QString type = action->objectName().mid(QStringLiteral("overflow_").size());
        listed.append(type);
        QAbstractButton *button = toolbar.button(type);
        QCOMPARE(action->toolTip(), button->toolTip());
        QVERIFY(action->isEnabled()); // like the buttons; a disabled bar cannot open the menu at all
        QVERIFY2(action->text().endsWith(QLatin1Char('\t') + button->toolTip().section('(', 1).chopped(1)),
                 qPrintable(action->text()));
    }
    QCOMPARE(listed, overflow);
    menu->hide();
    OpenDocument::close(document->url());
}

void FormatToolbarTest::overflowCommandReachesTheFocusedEditor_data()
{
    QTest::addColumn<bool>("formatted");
    QTest::newRow("raw") << false;
    QTest::newRow("formatted") << true;
}

void FormatToolbarTest::overflowCommandReachesTheFocusedEditor()
{
    QFETCH(bool, formatted);
    OpenDocument *document = loaded(formatted ? QStringLiteral("menu-f.md") : QStringLiteral("menu-r.md"), "one two\n");
    QVERIFY(document);
    QWidget window;
    auto *toolbar = new FormatToolbarView(&window);
    toolbar->setDocumentModel(document);
    QWidget *editorWidget = nullptr;
    if (formatted) {
        auto *editor = new WYSIWYGEditor(&window);
        editor->setDocumentModel(document);
        editorWidget = editor;
    } else {
        auto *editor = new MarkdownEditor(&window);
        editor->setDocumentModel(document);
        editorWidget = editor;
    }
    // So narrow that even Bold is in the menu.
    toolbar->setGeometry(0, 0, toolbar->minimumSizeHint().width(), toolbar->height());
    editorWidget->setGeometry(0, toolbar->height(), 500, 300);
    window.resize(500, 400);
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    editorWidget->setFocus();
    QVERIFY(QTest::qWaitFor([&] { return QApplication::focusWidget() == editorWidget; }));
    QVERIFY(toolbar->overflowCommands().contains(QStringLiteral("bold")));
    auto *text = qobject_cast<QTextEdit *>(editorWidget);
    auto *plain = qobject_cast<QPlainTextEdit *>(editorWidget);
    QTRY_VERIFY((text ? text->document() : plain->document())->toPlainText().startsWith(QStringLiteral("one")));
    QTRY_VERIFY(!(text ? text->isReadOnly() : plain->isReadOnly()));
    QTest::keyClick(editorWidget, Qt::Key_Home, Qt::ControlModifier);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(editorWidget, Qt::Key_Right, Qt::ShiftModifier);

    // A real click opens the menu (modal while it is up); the chosen command then runs.
    bool clicked = false;
    QTimer::singleShot(0, &window, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions()) {
            if (action->objectName() == QLatin1String("overflow_bold")) {
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                clicked = true;
            }
        }
    });
    QTest::mouseClick(toolbar->overflowButton(), Qt::LeftButton);
    QTRY_VERIFY(clicked);
    QTRY_VERIFY2(document->text().startsWith(QStringLiteral("**one**")), qPrintable(document->text()));
    // The editor acted, so it had the focus while the menu was up; it keeps it in its window (the
    // offscreen platform does not hand window activation back after a popup, X11 does).
    QCOMPARE(window.focusWidget(), editorWidget);
    OpenDocument::close(document->url());
}

QTEST_MAIN(FormatToolbarTest)
#include "tst_formattoolbar.moc"
