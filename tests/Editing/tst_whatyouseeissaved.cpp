// The formatted editor saves what it shows: typed text, format commands, deletions, undo and redo
// give Markdown that cmark-gfm renders as the editor shows it and that a fresh load shows the same;
// and the file keeps its line endings and final line break through formatted edits.

#include "Documents/OpenDocument.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/NotificationCenter.h"
#include "Markdown/FormatCommands.h"
#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/MarkdownRichTextCodec.h"
#include "support/FormattedEditorTest.h"
#include "support/TestHome.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <QApplication>
#include <QRandomGenerator>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

// One block as a reader sees it: its kind and its text, white space as a browser shows it.
struct Shown {
    QString kind;
    QString text;
    bool operator==(const Shown &other) const { return kind == other.kind && text == other.text; }
};

QString normalised(QString text)
{
    QStringList lines = text.replace(QChar(0x2028), u'\n').split(u'\n');
    for (QString &line : lines)
        line = line.simplified();
    while (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    while (!lines.isEmpty() && lines.front().isEmpty())
        lines.removeFirst();
    return lines.join(u'\n');
}

QString describe(const QList<Shown> &blocks)
{
    QStringList out;
    for (const Shown &b : blocks)
        out << b.kind + QStringLiteral(": ") + QString(b.text).replace(u'\n', QStringLiteral("\\n"));
    return out.join(u'\n');
}

// --- What cmark-gfm renders ---

QString inlineText(cmark_node *node)
{
    QString out;
    for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        switch (cmark_node_get_type(child)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
            out += QString::fromUtf8(cmark_node_get_literal(child));
            break;
        case CMARK_NODE_SOFTBREAK:
            out += u' ';
            break;
        case CMARK_NODE_LINEBREAK:
            out += u'\n';
            break;
        case CMARK_NODE_IMAGE:
            out += QStringLiteral("\U0001F5BC ") + inlineText(child);
            break;
        case CMARK_NODE_LINK:
            out += inlineText(child);
            break;
        case CMARK_NODE_HTML_INLINE:
            // Markup the editor shows as text: never equal to it.
            out += QStringLiteral("<html:%1>").arg(QString::fromUtf8(cmark_node_get_literal(child)));
            break;
        default: // emphasis, strong, strikethrough: their text (the delimiters typed are gone)
            out += inlineText(child);
        }
    }
    return out;
}

void appendBlocks(cmark_node *parent, QList<Shown> &out, const QString &container = QString())
{
    for (cmark_node *node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) {
        const QString type = QString::fromUtf8(cmark_node_get_type_string(node));
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
            if (container == QLatin1String("quote")) {
                // The editor shows each line of a quote as a quote paragraph of its own, and
                // writes neighbouring ones on neighbouring lines, which cmark-gfm joins into one
                // paragraph: such lines are compared one by one (a difference left as it is).
                QString text;
                for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child))
                    if (cmark_node_get_type(child) == CMARK_NODE_SOFTBREAK)
                        cmark_node_set_type(child, CMARK_NODE_LINEBREAK);
                text = inlineText(node);
                for (const QString &line : text.replace(QChar(0x2028), u'\n').split(u'\n'))
                    if (!normalised(line).isEmpty())
                        out.append({container, normalised(line)});
                break;
            }
            // A paragraph of white space and line breaks shows as an empty line, as in the editor.
            if (!container.isEmpty() || !normalised(inlineText(node)).isEmpty())
                out.append({container.isEmpty() ? QStringLiteral("paragraph") : container, normalised(inlineText(node))});
            break;
        case CMARK_NODE_HEADING:
            out.append({container + QStringLiteral("heading:%1").arg(cmark_node_get_heading_level(node)),
                        normalised(inlineText(node))});
            break;
        case CMARK_NODE_BLOCK_QUOTE:
            appendBlocks(node, out, container + QStringLiteral("quote"));
            break;
        case CMARK_NODE_LIST:
            for (cmark_node *item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
                QString kind = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? QStringLiteral("numbered")
                                                                                    : QStringLiteral("bullet");
                if (QByteArray(cmark_node_get_type_string(item)) == "tasklist")
                    kind = cmark_gfm_extensions_get_tasklist_item_checked(item) ? QStringLiteral("task:1")
                                                                                : QStringLiteral("task:0");
                cmark_node *content = cmark_node_first_child(item);
                if (!content) {
                    out.append({container + kind, QString()});
                } else if (cmark_node_get_type(content) == CMARK_NODE_PARAGRAPH && !cmark_node_next(content)) {
                    out.append({container + kind, normalised(inlineText(content))});
                } else {
                    QList<Shown> inner;
                    appendBlocks(item, inner);
                    out.append({container + kind + QStringLiteral(" holding"), describe(inner)});
                }
            }
            break;
        case CMARK_NODE_CODE_BLOCK: {
            // A line separator in code shows as a line break, as in the editor.
            QString code = QString::fromUtf8(cmark_node_get_literal(node)).replace(QChar(0x2028), u'\n');
            if (code.endsWith(u'\n'))
                code.chop(1);
            for (const QString &line : code.split(u'\n'))
                out.append({container + QStringLiteral("code"), line});
            break;
        }
        case CMARK_NODE_THEMATIC_BREAK:
            out.append({container + QStringLiteral("horizontalRule"), QString()});
            break;
        default:
            if (type == QLatin1String("table")) {
                bool header = true;
                for (cmark_node *row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
                    QStringList cells;
                    for (cmark_node *cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
                        cells << normalised(inlineText(cell));
                    while (!cells.isEmpty() && cells.back().isEmpty())
                        cells.removeLast(); // a short row is padded with empty cells
                    out.append({container + (header ? QStringLiteral("tableHeader") : QStringLiteral("tableRow")),
                                cells.join(u'\t')});
                    header = false;
                }
            } else {
                out.append({container + type, QString::fromUtf8(cmark_node_get_literal(node))});
            }
        }
    }
}

QList<Shown> cmarkShows(const QString &markdown)
{
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser *parser = cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES);
    for (const char *name : {"autolink", "strikethrough", "tagfilter", "tasklist", "table"})
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    const QByteArray utf8 = markdown.toUtf8();
    cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
    cmark_node *document = cmark_parser_finish(parser);
    QList<Shown> out;
    appendBlocks(document, out);
    cmark_node_free(document);
    cmark_parser_free(parser);
    return out;
}

// --- What the formatted editor shows ---

QList<Shown> editorShows(const QTextDocument *document)
{
    QList<Shown> out;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QString style = FormatCommands::blockStyleAt(document, block.position());
        const QString text =
            FormatCommands::visibleText(document, block.position(), block.position() + block.length() - 1);
        if (style.startsWith(QLatin1String("numbered:")))
            style = QStringLiteral("numbered");
        else if (style.startsWith(QLatin1String("code:")))
            style = QStringLiteral("code");
        else if (style.startsWith(QLatin1String("heading:")))
            style = QStringLiteral("heading:%1").arg(std::clamp(QStringView(style).mid(8).toInt(), 1, 6));
        if (style == QLatin1String("code")) {
            for (const QString &line : text.split(u'\n'))
                out.append({style, line});
        } else if (style == QLatin1String("horizontalRule")) {
            out.append({style, QString()});
        } else if (style == QLatin1String("quote")) {
            for (const QString &line : text.split(u'\n'))
                if (!normalised(line).isEmpty())
                    out.append({style, normalised(line)});
        } else if (style == QLatin1String("tableRow")
                   && (out.isEmpty() || !out.back().kind.startsWith(QLatin1String("table")))) {
            // A row without a header (its header was made a heading) is a line of text.
            if (!normalised(text).isEmpty())
                out.append({QStringLiteral("paragraph"), normalised(QString(text).replace(u'\t', u' '))});
        } else if (style == QLatin1String("tableHeader") || style == QLatin1String("tableRow")) {
            QStringList cells = text.split(u'\t');
            for (QString &cell : cells)
                cell = normalised(cell);
            while (!cells.isEmpty() && cells.back().isEmpty())
                cells.removeLast();
            out.append({style, cells.join(u'\t')});
        } else if (style != QLatin1String("paragraph") || !normalised(text).isEmpty()) {
            out.append({style, normalised(text)});
        }
    }
    return out;
}

const QStringList letters{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("x"), QStringLiteral("y"),
                          QStringLiteral("z"), QStringLiteral("ok"), QStringLiteral("Q")};
const QString punctuation = QStringLiteral("*_~`#>-+=|[]()<>!&\\");

} // namespace

class WhatYouSeeIsSavedTest : public FormattedEditorTest {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void lineEndingsSurviveFormattedEdits_data();
    void lineEndingsSurviveFormattedEdits();
    void typedTextIsSavedAsShown_data();
    void typedTextIsSavedAsShown();
    void randomEditingSavesWhatIsShown_data();
    void randomEditingSavesWhatIsShown();
    void numberedItemsShowTheNumbersMarkdownCounts();
    void emptyLineBetweenListItemsKeepsTheListTight_data();
    void emptyLineBetweenListItemsKeepsTheListTight();
    void emptyLineLeftAfterAnItemByAnEdit();
    void firstKeyAfterOpeningSavesTheCodecForm_data();
    void firstKeyAfterOpeningSavesTheCodecForm();

private:
    void placeCaret(int position);
    // Empty when the editor, cmark-gfm's rendering of the saved text and a fresh load agree.
    QString disagreement(OpenDocument *document);
};

void WhatYouSeeIsSavedTest::initTestCase()
{
    setUpOnce();
}

void WhatYouSeeIsSavedTest::init()
{
    useNewFile();
}

void WhatYouSeeIsSavedTest::cleanup()
{
    closeEditor();
}

void WhatYouSeeIsSavedTest::placeCaret(int position)
{
    QTextCursor cursor(m_editor->document());
    cursor.setPosition(position);
    m_editor->setTextCursor(cursor);
}

QString WhatYouSeeIsSavedTest::disagreement(OpenDocument *document)
{
    const QString saved = document->text();
    const QList<Shown> shown = editorShows(m_editor->document());
    const QList<Shown> rendered = cmarkShows(saved);
    if (rendered != shown)
        return QStringLiteral("cmark-gfm renders the saved Markdown otherwise\n--- saved\n%1\n--- editor\n%2\n--- cmark-gfm\n%3")
            .arg(saved, describe(shown), describe(rendered));
    QTextDocument fresh;
    const MarkdownRichTextCodec codec(17);
    FormattedDocumentBridge bridge(&fresh, &codec);
    bridge.load(saved);
    const QList<Shown> reloaded = editorShows(&fresh);
    if (reloaded != shown)
        return QStringLiteral("a fresh load shows the saved Markdown otherwise\n--- saved\n%1\n--- editor\n%2\n--- loaded\n%3")
            .arg(saved, describe(shown), describe(reloaded));
    return QString();
}

void WhatYouSeeIsSavedTest::lineEndingsSurviveFormattedEdits_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("final");
    QTest::addColumn<bool>("withSource");
    for (const char *ending : {"\n", "\r\n"})
        for (bool final : {false, true})
            for (bool withSource : {false, true})
                QTest::addRow("%s, %s, %s", *ending == '\n' ? "LF" : "CR LF", final ? "final line break" : "none at the end",
                              withSource ? "source parts" : "codec parts only")
                    << QString::fromLatin1(ending) << final << withSource;
}

// A formatted edit keeps the file's line endings, in its source parts too, and its final line break.
void WhatYouSeeIsSavedTest::lineEndingsSurviveFormattedEdits()
{
    QFETCH(QString, ending);
    QFETCH(bool, final);
    QFETCH(bool, withSource);
    // In the codec's form already, but for the parts kept as source (a setext heading, a nested
    // list), so that only the typed letter changes.
    QStringList lines = withSource
        ? QStringList{"Title", "=====", "", "Some text.", "", "* one", "  - nested", "", "- a", "- b"}
        : QStringList{"# Title", "", "Some text.", "", "- a", "- b"};
    const QString original = lines.join(ending) + (final ? ending : QString());
    OpenDocument *document = openDocument(original.toUtf8());
    QVERIFY(document);
    QVERIFY(showEditor(document));
    const int at = m_editor->document()->toRawText().indexOf(QStringLiteral("Some text.")) + 10;
    placeCaret(at);
    QTest::keyClicks(m_editor, QStringLiteral("x"));
    const QByteArray expected = QString(original).replace(QStringLiteral("Some text."), QStringLiteral("Some text.x")).toUtf8();
    QTRY_COMPARE_WITH_TIMEOUT(fileBytes(), expected, 10000);
    // A new line takes the file's ending too.
    QTest::keyClick(m_editor, Qt::Key_Return);
    QTest::keyClicks(m_editor, QStringLiteral("y"));
    const QByteArray more = QString(original)
                                .replace(QStringLiteral("Some text."), QStringLiteral("Some text.x") + ending + ending + "y")
                                .toUtf8();
    QTRY_COMPARE_WITH_TIMEOUT(fileBytes(), more, 10000);
}

void WhatYouSeeIsSavedTest::typedTextIsSavedAsShown_data()
{
    QTest::addColumn<QStringList>("lines"); // typed, each followed by Return; "\u2028" is Shift+Return
    QTest::newRow("emphasis inside words") << QStringList{"x_y_z and __init__"};
    QTest::newRow("html") << QStringList{"<b>not html</b>"};
    QTest::newRow("four spaces") << QStringList{"    code?"};
    QTest::newRow("setext underline") << QStringList{"line1\u2028==="};
    QTest::newRow("entity") << QStringList{"&amp; &#42;"};
    QTest::newRow("block starts") << QStringList{"# not a heading", "> not a quote", "- not a list", "1. no",
                                                 "---", "```", "~~~", "+ plus", "| a | b |\u2028|---|---|"};
    QTest::newRow("strikethrough") << QStringList{"~~gone~~ a~b~"};
    QTest::newRow("link and image syntax") << QStringList{"[t](u) ![i](p) <x@y.z>"};
}

// The examples, typed into the real editor one line each.
void WhatYouSeeIsSavedTest::typedTextIsSavedAsShown()
{
    QFETCH(QStringList, lines);
    OpenDocument *document = openDocument("Start");
    QVERIFY(document);
    QVERIFY(showEditor(document));
    m_editor->moveCursor(QTextCursor::End);
    for (const QString &line : lines) {
        QTest::keyClick(m_editor, Qt::Key_Return);
        const QStringList pieces = line.split(QChar(0x2028));
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                QTest::keyClick(m_editor, Qt::Key_Return, Qt::ShiftModifier);
            QTest::keyClicks(m_editor, pieces[i]);
        }
    }
    const QString problem = disagreement(document);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QTRY_COMPARE_WITH_TIMEOUT(fileBytes(), document->text().toUtf8(), 10000);
}

// Random typing, format commands, deletions, undo and redo in the real editor; after each step
// the saved Markdown renders as shown and loads as shown.
void WhatYouSeeIsSavedTest::randomEditingSavesWhatIsShown_data()
{
    QTest::addColumn<quint32>("seed");
    // Fixed seeds keep CI repeatable; INKWRIGHT_TEST_SEED runs another.
    if (qEnvironmentVariableIsSet("INKWRIGHT_TEST_SEED")) {
        const quint32 seed = quint32(qEnvironmentVariableIntValue("INKWRIGHT_TEST_SEED"));
        QTest::addRow("seed %u", seed) << seed;
        return;
    }
    for (quint32 seed = 1; seed <= 24; ++seed)
        QTest::addRow("seed %u", seed) << seed;
}

void WhatYouSeeIsSavedTest::randomEditingSavesWhatIsShown()
{
    QFETCH(quint32, seed);
    const int steps = qEnvironmentVariableIsSet("INKWRIGHT_TEST_STEPS") ? qEnvironmentVariableIntValue("INKWRIGHT_TEST_STEPS")
                                                                        : 300;
    QRandomGenerator random(seed);
    const auto pick = [&](int n) { return int(random.bounded(n)); };
    OpenDocument *document = openDocument("Start here.\n");
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTextDocument *doc = m_editor->document();
    // A caret never stands inside a surrogate pair (the image placeholder's picture is one).
    const auto at = [&](int position) {
        return position > 0 && doc->characterAt(position).isLowSurrogate() ? position - 1 : position;
    };
    // Emphasis is applied to whole words, as with a double click: at a boundary between
    // punctuation inside and a letter outside, cmark-gfm cannot read emphasis at all.
    const auto wordStart = [&](int position) {
        while (position > 0 && !doc->characterAt(position - 1).isSpace() && doc->characterAt(position - 1) != QChar(0x2029))
            --position;
        return position;
    };
    const auto wordEnd = [&](int position) {
        while (position < doc->characterCount() - 1 && !doc->characterAt(position).isSpace()
               && doc->characterAt(position) != QChar(0x2029))
            ++position;
        return position;
    };
    QStringList log;
    for (int step = 0; step < steps; ++step) {
        const int length = doc->characterCount() - 1;
        QString action;
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3: { // typing
            QString typed;
            for (int i = 0, n = 1 + pick(8); i < n; ++i) {
                const int kind = pick(10);
                typed += kind < 4 ? letters[pick(int(letters.size()))]
                    : kind < 6    ? QStringLiteral(" ")
                                  : QString(punctuation[pick(int(punctuation.size()))]);
            }
            action = QStringLiteral("type \"%1\"").arg(typed);
            QTest::keyClicks(m_editor, typed);
            break;
        }
        case 4: { // a line break
            const bool hard = pick(2) == 0;
            action = hard ? QStringLiteral("Shift+Return") : QStringLiteral("Return");
            QTest::keyClick(m_editor, Qt::Key_Return, hard ? Qt::ShiftModifier : Qt::NoModifier);
            break;
        }
        case 5: { // a toolbar command on a selection or at the caret
            static const QStringList commands{"bold",      "italic", "h1",   "h2",     "h3",       "bullet",
                                              "numbered",  "task",   "quote", "codeInline", "codeBlock",
                                              "link",      "image",  "table", "hr"};
            const QString type = commands[pick(int(commands.size()))];
            int a = at(pick(length + 1)), b = pick(2) ? a : at(pick(length + 1));
            if (type == QLatin1String("bold") || type == QLatin1String("italic")) {
                const int from = std::min(a, b), to = std::max(a, b);
                a = wordStart(from);
                b = wordEnd(to);
            }
            QTextCursor cursor(doc);
            cursor.setPosition(a);
            cursor.setPosition(b, QTextCursor::KeepAnchor);
            m_editor->setTextCursor(cursor);
            action = QStringLiteral("%1 over %2..%3").arg(type).arg(std::min(a, b)).arg(std::max(a, b));
            NotificationCenter::instance().post(Notifications::InsertMarkdownFormat,
                                                {{Notifications::Key::Type, type}});
            break;
        }
        case 6: { // delete a selection, across whatever it holds
            const int a = at(pick(length + 1)), b = at(std::min(length, a + pick(6)));
            QTextCursor cursor(doc);
            cursor.setPosition(a);
            cursor.setPosition(b, QTextCursor::KeepAnchor);
            m_editor->setTextCursor(cursor);
            action = QStringLiteral("delete %1..%2").arg(a).arg(b);
            QTest::keyClick(m_editor, pick(2) ? Qt::Key_Backspace : Qt::Key_Delete);
            break;
        }
        case 7: // undo
            action = QStringLiteral("undo");
            QTest::keyClick(m_editor, Qt::Key_Z, Qt::ControlModifier);
            break;
        case 8: // redo
            action = QStringLiteral("redo");
            QTest::keyClick(m_editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
            break;
        default: { // the caret elsewhere
            const int to = at(pick(length + 1));
            action = QStringLiteral("caret to %1").arg(to);
            placeCaret(to);
            break;
        }
        }
        log << action;
        const QString problem = disagreement(document);
        if (!problem.isEmpty()) {
            const QString steps = log.mid(std::max<qsizetype>(0, log.size() - 12)).join(QStringLiteral("\n  "));
            QFAIL(qPrintable(QStringLiteral("seed %1 (INKWRIGHT_TEST_SEED), step %2\nlast steps:\n  %3\n%4")
                                 .arg(seed)
                                 .arg(step)
                                 .arg(steps, problem)));
        }
    }
    // What is on disk is what was checked.
    QTRY_COMPARE_WITH_TIMEOUT(fileBytes(), document->text().toUtf8(), 10000);
}

// "1. a" then "1. b" shows 1 and 2, as Markdown counts them; an edit saves the same list.
void WhatYouSeeIsSavedTest::numberedItemsShowTheNumbersMarkdownCounts()
{
    OpenDocument *document = openDocument("1. a\n1. b\n");
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTextDocument *doc = m_editor->document();
    QCOMPARE(doc->firstBlock().text(), MarkdownRichTextCodec::numberMarker(1) + "a");
    QCOMPARE(doc->firstBlock().next().text(), MarkdownRichTextCodec::numberMarker(2) + "b");
    m_editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(m_editor, QStringLiteral("x"));
    QTRY_COMPARE_WITH_TIMEOUT(fileBytes(), QByteArray("1. a\n2. bx\n"), 10000);
    const QString problem = disagreement(document);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void WhatYouSeeIsSavedTest::emptyLineBetweenListItemsKeepsTheListTight_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("command"); // the toolbar command that makes the new line a paragraph
    QTest::newRow("bullets") << "- a\n- b\n" << "bullet";
    QTest::newRow("numbered") << "1. a\n2. b\n" << "numbered";
    QTest::newRow("quote lines") << "> a\n> b\n" << "quote";
}

// An empty line made between two items shows nothing in Markdown: the blank lines it would
// write would make the list loose (two quotes of one), which a fresh load could only show as
// source.
void WhatYouSeeIsSavedTest::emptyLineBetweenListItemsKeepsTheListTight()
{
    QFETCH(QString, markdown);
    QFETCH(QString, command);
    OpenDocument *document = openDocument(markdown.toUtf8());
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTextDocument *doc = m_editor->document();
    placeCaret(doc->firstBlock().position() + doc->firstBlock().length() - 1);
    QTest::keyClick(m_editor, Qt::Key_Return);
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat, {{Notifications::Key::Type, command}});
    QTest::keyClicks(m_editor, QStringLiteral(" "));
    QCOMPARE(doc->blockCount(), 3);
    QCOMPARE(FormatCommands::blockStyleAt(doc, doc->firstBlock().next().position()), QStringLiteral("paragraph"));
    const QString problem = disagreement(document);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QTRY_COMPARE_WITH_TIMEOUT(fileBytes(), markdown.toUtf8(), 10000);
}

// The same when an edit elsewhere brings an empty line next to an item: a paragraph joined to
// the item before it by Backspace.
void WhatYouSeeIsSavedTest::emptyLineLeftAfterAnItemByAnEdit()
{
    OpenDocument *document = openDocument("- a\n\nb\n\n- c\n");
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTextDocument *doc = m_editor->document();
    const QTextBlock b = doc->firstBlock().next();
    placeCaret(b.position() + b.length() - 1);
    QTest::keyClick(m_editor, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(fileBytes(), QByteArray("- a\n\nb\n\n\n\n- c\n"), 10000);
    placeCaret(doc->firstBlock().next().position());
    QTest::keyClick(m_editor, Qt::Key_Backspace);
    QCOMPARE(doc->blockCount(), 3);
    const QString problem = disagreement(document);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QTRY_COMPARE_WITH_TIMEOUT(fileBytes(), QByteArray("- ab\n- c\n"), 10000);
}

void WhatYouSeeIsSavedTest::firstKeyAfterOpeningSavesTheCodecForm_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<double>("where"); // of the shown text
    // Files whose codec form differs from them in several places, far from each other.
    const QString lists = QStringLiteral("* a\n* b\n\nText _em_ here.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n* c\n* d\n");
    const QMap<QString, QString> files{
        {QStringLiteral("lists and a table"), lists},
        {QStringLiteral("CR LF, no final line break"), QString(lists).replace(u'\n', QStringLiteral("\r\n")).chopped(2)},
        {QStringLiteral("definitions before and after their use"),
         QStringLiteral("[r]: https://e.com/1\n\nPara [one][r] end.\n\n* a\n* b\n\nPara [two][s] end.\n\n[s]: https://e.com/2\n")},
        {QStringLiteral("setext heading"), QStringLiteral("Title\n=====\n\n* a\n\nbody _e_ x")},
    };
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        for (const double where : {0.0, 0.5, 1.0})
            QTest::addRow("%s, at %.1f", qPrintable(it.key()), where) << it.value() << where;
}

// One key typed after opening: the file on disk becomes what the editor shows, in the codec's form.
void WhatYouSeeIsSavedTest::firstKeyAfterOpeningSavesTheCodecForm()
{
    QFETCH(QString, file);
    QFETCH(double, where);
    OpenDocument *document = openDocument(file.toUtf8());
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTRY_VERIFY_WITH_TIMEOUT(!m_editor->isReadOnly(), 10000);
    placeCaret(int(where * (m_editor->document()->characterCount() - 1)));
    QTest::keyClicks(m_editor, QStringLiteral("x"));
    const MarkdownRichTextCodec codec(17);
    const QString expected =
        FormattedDocumentBridge::referenceMarkdown(codec, m_editor->document(), MarkdownFileForm::of(file));
    QVERIFY(expected != file);
    QCOMPARE(document->text(), expected);
    QTRY_COMPARE_WITH_TIMEOUT(fileBytes(), expected.toUtf8(), 10000);
}

#include "tst_whatyouseeissaved.moc"

QTEST_MAIN(WhatYouSeeIsSavedTest)
