// Keys typed into the formatted editor over a long document reach the file: the text is held in
// pieces, and edits at its start, in its middle and at its end, a continued list and deletions
// must all come out as the bytes the autosave writes.

#include "Documents/OpenDocument.h"
#include "Editing/WYSIWYGEditor.h"
#include "Markdown/FormattedDocumentBridge.h"
#include "support/TestHome.h"

#include <QApplication>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

class LargeTypingTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void keysAtSeveralPlacesAreSaved();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_dir;
};

namespace {
QString paragraph(int n)
{
    return QStringLiteral("Paragraph %1: caf\u00E9 \u201Cquoted\u201D words go here.").arg(n);
}

// About 2.5 MB of Markdown (UTF-16 units) in the form the editor writes, so that the first edit changes nothing
// else; a list after every tenth paragraph.
QString document(int paragraphs)
{
    QString text;
    for (int n = 0; n < paragraphs; ++n) {
        text += paragraph(n) + QStringLiteral("\n\n");
        if (n % 10 == 5)
            text += QStringLiteral("- item %1 a\n- item %1 b\n\n").arg(n);
    }
    return text + QStringLiteral("The end.\n");
}

// The end of the block that shows text (a list item shows its marker before it).
int endOf(QTextDocument *doc, const QString &text)
{
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        if (b.text().endsWith(text))
            return b.position() + b.length() - 1;
    return -1;
}

void typeText(QWidget *editor, const QString &text)
{
    for (const QChar c : text)
        QTest::keyClick(editor, c.toLatin1());
}
} // namespace

void LargeTypingTest::initTestCase()
{
    isolateHome(m_home.path());
    QApplication::setPalette(QApplication::style()->standardPalette());
}

void LargeTypingTest::keysAtSeveralPlacesAreSaved()
{
    const int count = 50000;
    const QString original = document(count);
    QVERIFY(original.size() > 2'000'000);
    const QString path = m_dir.filePath(QStringLiteral("long.md"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(original.toUtf8());
    }
    OpenDocument *model = OpenDocument::open(QUrl::fromLocalFile(path));
    model->load();
    QTRY_VERIFY_WITH_TIMEOUT(model->isLoaded(), 20000);

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *editor = new WYSIWYGEditor(&window);
    layout->addWidget(editor);
    editor->setDocumentModel(model);
    window.resize(800, 600);
    window.show();
    QApplication::setActiveWindow(&window);
    editor->setFocus();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(!editor->isReadOnly(), 60000);
    QTextDocument *doc = editor->document();
    const auto caretTo = [&](int position) {
        QTextCursor cursor(doc);
        cursor.setPosition(std::max(position, 0));
        editor->setTextCursor(cursor);
        return position >= 0;
    };

    QString expected = original;
    const auto insertAfter = [&](const QString &line, const QString &text) {
        const qsizetype at = expected.indexOf(line + u'\n');
        QVERIFY(at >= 0);
        expected.insert(at + line.size(), text);
    };
    // Near the start, in the middle, at the end, and again in the middle after the others.
    for (const int n : {3, count / 2, count - 1, count / 2 + 1}) {
        QVERIFY(caretTo(endOf(doc, paragraph(n))));
        typeText(editor, QStringLiteral(" typed"));
        QTest::keyClick(editor, Qt::Key_Backspace);
        insertAfter(paragraph(n), QStringLiteral(" type"));
    }
    // Return in a list item continues the list.
    QVERIFY(caretTo(endOf(doc, QStringLiteral("item %1 b").arg(count / 2 + 5))));
    QTest::keyClick(editor, Qt::Key_Return);
    typeText(editor, QStringLiteral("new item"));
    insertAfter(QStringLiteral("- item %1 b").arg(count / 2 + 5), QStringLiteral("\n- new item"));
    // Backspace over the end of another paragraph.
    QVERIFY(caretTo(endOf(doc, paragraph(count / 4))));
    for (int i = 0; i < 12; ++i)
        QTest::keyClick(editor, Qt::Key_Backspace);
    {
        const QString line = paragraph(count / 4);
        const qsizetype at = expected.indexOf(line + u'\n');
        QVERIFY(at >= 0);
        expected.remove(at + line.size() - 12, 12);
    }

    QCOMPARE(model->length(), expected.size());
    QVERIFY(model->content() == expected);
    QTRY_VERIFY_WITH_TIMEOUT(!model->hasUnsavedEdits(), 20000);
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    QVERIFY2(bytes == expected.toUtf8(), "the file holds other bytes than the text typed");
    // The editor shows what a fresh load of the file shows.
    QCOMPARE(FormattedDocumentBridge::referenceMarkdown(MarkdownRichTextCodec(17), doc, MarkdownFileForm::of(expected)),
             expected);
    OpenDocument::close(QUrl::fromLocalFile(path));
}

QTEST_MAIN(LargeTypingTest)
#include "tst_largetyping.moc"
