// The context panel and the settings form with real widgets against the real companion server.
#include "Assistant/AISettingsView.h"
#include "Assistant/AddContextPopover.h"
#include "Assistant/ContextCardSheet.h"
#include "Assistant/SessionContextView.h"
#include "Foundation/NotificationCenter.h"
#include "Services/tst_serviceharness.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QWheelEvent>
#include <QToolButton>

#include <sys/stat.h>

namespace {
// Builds a card with content "content of " followed by the name and no digest; for example,
// card("Ophelia") gives content "content of Ophelia" and no subtitle unless one is passed.
ContextItem card(const QString &name, const std::optional<QString> &subtitle = std::nullopt)
{
    return ContextItem{name, subtitle, QStringLiteral("content of ") + name, std::nullopt};
}

// Keeps the items' order, so comparisons against a QStringList check the order of the cards as
// well as which ones are attached.
QStringList names(const QList<ContextItem> &items)
{
    QStringList result;
    for (const ContextItem &item : items)
        result.append(item.name);
    return result;
}

// Returns the first shown QFileDialog among the top-level widgets, or nullptr while none is open,
// so callers poll it with QTRY_VERIFY until the dialog appears.
QFileDialog *findVisibleFileDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// Sends the enter event and then the drop event synchronously, as a real drag would, so the target
// accepts the drag before it sees the drop; the stack QMimeData outlives both because sendEvent
// returns only after handling.
void drop(QWidget *target, const QList<QUrl> &urls)
{
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}
} // namespace

// One service and server serve every test, while each test gets a new view from init() and loses
// it in cleanup(), so popovers, sheets and alerts never carry over between tests.
class TestSessionContextView : public QObject {
    Q_OBJECT
private:
    // Temporary home for the whole run: the documents and their session files are written under
    // it.
    QTemporaryDir m_home;
    // Started once in initTestCase and stopped in cleanupTestCase; every test reuses it, so init()
    // resets its contexts.
    std::unique_ptr<LocalAIService> m_service;
    std::unique_ptr<SessionContextView> m_view;
    // Two documents so that tests can switch the active file between them.
    QUrl m_docA;
    QUrl m_docB;

private slots:
    void initTestCase()
    {
        // The home is isolated before the service is made, so the service is created with the
        // temporary home already in place.
        isolateHome(m_home.path());
        m_service = makeService();
        // A failure here aborts every test, since none can run without the server.
        QVERIFY(startAndWait(*m_service));
        m_docA = writeDocument(m_home.path(), "a.md", "# A\n\nThe first document.\n");
        m_docB = writeDocument(m_home.path(), "b.md", "# B\n\nThe second document.\n");
    }

    void init()
    {
        // Waiting for the session of document A to finish loading comes before the clearing, so
        // the emptied lists apply to A's loaded session.
        m_service->setActiveFile(m_docA);
        QTRY_VERIFY(!m_service->isLoadingSession());
        m_service->setAttachedContexts({});
        m_service->setSuggestedContexts({});
        // Built after the service's lists are cleared, so the view starts with no cards and no
        // chips.
        m_view = std::make_unique<SessionContextView>(m_service.get());
        m_view->resize(380, 420);
        m_view->show();
        // Clicks and geometry checks need a mapped window, so the test waits until the window is
        // exposed.
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    }

    void cleanup() { m_view.reset(); }

    void cleanupTestCase() { m_service->stopServer(); }

    void emptyStateAndCards()
    {
        // The view starts empty because init() cleared the attached contexts.
        QVERIFY(m_view->cardWidgets().isEmpty());
        m_view->addContextItem(card("Hamlet", QStringLiteral("Concept")));
        QCOMPARE(names(m_service->attachedContexts()), QStringList{"Hamlet"});
        // The service's list changes at once, but the card widgets are only checked by polling
        // until they follow it.
        QTRY_COMPARE(m_view->cardWidgets().size(), 1);
        // Saved in the active document's session.
        const QString contexts = *SessionStore::sessionDirectory(m_docA) + "/contexts.json";
        // Polled, since the file in the session directory may be written only after some delay.
        QTRY_VERIFY(readAllOf(contexts).contains("Hamlet"));
    }

    void duplicateAlert()
    {
        m_view->addContextItem(card("Hamlet", QStringLiteral("Concept")));
        m_view->addContextItem(card("Ophelia"));
        // "hamlet" differs from "Hamlet" only in case, so it is held back, and the alert names the
        // existing item with its subtitle in parentheses.
        m_view->addContextItem(card("hamlet"));
        QVERIFY(m_view->duplicateAlert() && m_view->duplicateAlert()->isVisible());
        QCOMPARE(m_view->duplicateAlert()->informativeText(),
                 QStringLiteral("A similar item 'Hamlet' (Concept) is already attached. Do you still want to add 'hamlet'?"));
        // The held-back item is not attached yet: only the two earlier cards are.
        QCOMPARE(names(m_service->attachedContexts()), (QStringList{"Hamlet", "Ophelia"}));
        // A second held-back add replaces the first; Add Anyway appends only it.
        m_view->addContextItem(card("Prince Hamlet"));
        // The alert's first button is Add Anyway; it appends only "Prince Hamlet", which replaced
        // "hamlet" as the pending item.
        QTest::mouseClick(m_view->duplicateAlert()->buttons().first(), Qt::LeftButton);
        QCOMPARE(names(m_service->attachedContexts()), (QStringList{"Hamlet", "Ophelia", "Prince Hamlet"}));
        QVERIFY(!m_view->pendingContextItem());
        // "Ham" is held back too; cancelling drops it, so the count stays at 3.
        m_view->addContextItem(card("Ham"));
        m_view->cancelDuplicateAdd();
        QCOMPARE(m_service->attachedContexts().size(), 3);
    }

    // Create through the popover and the sheet, edit in place, remove only the card opened.
    void sheetCreateEditRemove()
    {
        QTest::mouseClick(m_view->plusButton(), Qt::LeftButton);
        QTRY_VERIFY(m_view->popover()->isVisible());
        // The popover's custom button opens the sheet in create mode.
        QTest::mouseClick(m_view->popover()->customButton(), Qt::LeftButton);
        ContextCardSheet *sheet = m_view->sheet();
        QTRY_VERIFY(sheet->isVisible());
        QCOMPARE(sheet->heading(), QStringLiteral("Add Custom Session Context"));
        // isVisibleTo checks the button relative to the sheet, so the check holds whatever the
        // sheet's own visibility is. Create mode hides Remove.
        QVERIFY(!sheet->removeButton()->isVisibleTo(sheet));
        QCOMPARE(sheet->subtitleText(), QStringLiteral("Custom Context"));
        // Save stays disabled while the title field is empty.
        QVERIFY(!sheet->saveButton()->isEnabled());
        // The surrounding spaces are trimmed on save, giving "Style guide" with the default
        // subtitle "Custom Context".
        QTest::keyClicks(sheet->titleField(), "  Style guide ");
        QTest::keyClicks(sheet->contentField(), "Short sentences.");
        QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!sheet->isVisible());
        QCOMPARE(m_service->attachedContexts(),
                 (QList<ContextItem>{{"Style guide", QStringLiteral("Custom Context"), "Short sentences.", std::nullopt}}));

        // Two cards with one name: editing the second changes the second only.
        m_view->addContextItem(card("Notes"));
        m_view->addContextItem(card("Notes"));
        // The second "Notes" is an exact duplicate, so it waits behind the alert until
        // confirmDuplicateAdd appends it.
        QVERIFY(m_view->duplicateAlert()->isVisible());
        m_view->confirmDuplicateAdd();
        QList<ContextItem> items = m_service->attachedContexts();
        // The two "Notes" cards are given different content, so the check at the end can tell
        // which one the edit reached.
        items[2].content = QStringLiteral("second");
        m_service->setAttachedContexts(items);
        QTRY_COMPARE(m_view->cardWidgets().size(), 3);
        // Opens the sheet on index 2, the second "Notes", and switches the heading to edit mode.
        m_view->editItem(2);
        QCOMPARE(sheet->heading(), QStringLiteral("Edit Session Context"));
        // A subtitle of only spaces is stored as no subtitle, as the check on the subtitle below
        // confirms.
        sheet->subtitleField()->setText(QStringLiteral("  "));
        sheet->titleField()->setText(QStringLiteral("Notes 2"));
        QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
        QCOMPARE(names(m_service->attachedContexts()), (QStringList{"Style guide", "Notes", "Notes 2"}));
        QCOMPARE(m_service->attachedContexts().at(2).subtitle, std::nullopt);
        // Only the title and subtitle were edited, so the content "second" is kept.
        QCOMPARE(m_service->attachedContexts().at(2).content, QStringLiteral("second"));

        // A duplicate "Notes 2" goes to index 3; removing through the sheet opened on index 3
        // leaves the card with the same name at index 2.
        m_view->addContextItem(card("Notes 2"));
        m_view->confirmDuplicateAdd();
        m_view->editItem(3);
        QTest::mouseClick(sheet->removeButton(), Qt::LeftButton);
        QCOMPARE(names(m_service->attachedContexts()), (QStringList{"Style guide", "Notes", "Notes 2"}));
    }

    // A sheet opened on document A never changes document B's cards.
    void sheetAcrossDocumentSwitch()
    {
        m_view->addContextItem(card("Shared"));
        // The sheet is opened on document A's card at index 0, and then the active file changes
        // underneath it.
        m_view->editItem(0);
        m_service->setActiveFile(m_docB);
        QTRY_VERIFY(!m_service->isLoadingSession());
        QTRY_COMPARE(m_service->activeFileURL(), std::optional<QUrl>(m_docB));
        // Document B gets a card with the same name at the same index, so a sheet matched only by
        // index or by name would hit it.
        m_service->setAttachedContexts({card("Shared")});
        m_view->sheet()->titleField()->setText(QStringLiteral("Changed"));
        QTest::mouseClick(m_view->sheet()->saveButton(), Qt::LeftButton);
        // Saving after the switch leaves B's card as it was.
        QCOMPARE(names(m_service->attachedContexts()), QStringList{"Shared"});
        // The same case the other way round: a sheet opened on B and a removal after switching
        // back to A.
        m_view->editItem(0);
        m_service->setActiveFile(m_docA);
        QTRY_VERIFY(!m_service->isLoadingSession());
        m_service->setAttachedContexts({card("Shared")});
        QTest::mouseClick(m_view->sheet()->removeButton(), Qt::LeftButton);
        QCOMPARE(names(m_service->attachedContexts()), QStringList{"Shared"});
    }

    // Each row gives the typed text, the expected name (empty when the server chooses it) and
    // whether the concept has several readings. The "not found" row expects the trimmed input as
    // the name of a fallback card.
    void conceptExpansion_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expectedName");
        QTest::addColumn<bool>("ambiguous");
        QTest::newRow("success") << "  photosynthesis " << "" << false;
        QTest::newRow("ambiguous") << "bank" << "" << true;
        QTest::newRow("not found") << " qwzzxv " << "qwzzxv" << false;
    }
    void conceptExpansion()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expectedName);
        QFETCH(bool, ambiguous);
        QTest::mouseClick(m_view->plusButton(), Qt::LeftButton);
        AddContextPopover *popover = m_view->popover();
        QTRY_VERIFY(popover->isVisible());
        // Add stays disabled while the concept field is empty.
        QVERIFY(!popover->addButton()->isEnabled());
        QTest::keyClicks(popover->conceptField(), typed);
        QTest::keyClick(popover->conceptField(), Qt::Key_Return);
        // Right after Return, the expansion is running and the popover shows page 0.
        QVERIFY(m_view->isExpandingConcept());
        QCOMPARE(popover->actionPage(), 0);
        // Allows up to 20 seconds for the companion server to answer.
        QTRY_VERIFY_WITH_TIMEOUT(!m_view->isExpandingConcept(), 20000);
        if (ambiguous) {
            // With an ambiguous concept, page 2 lists at least two options and keeps the typed
            // input; clicking the second option attaches exactly that card's title, subtitle and
            // content.
            QVERIFY(m_view->ambiguousOptions().size() >= 2);
            QCOMPARE(popover->actionPage(), 2);
            QCOMPARE(m_view->conceptInput(), typed);
            const ConceptCard second = m_view->ambiguousOptions().at(1);
            QTest::mouseClick(popover->optionButtons().at(1), Qt::LeftButton);
            QCOMPARE(m_service->attachedContexts().value(0), (ContextItem{second.title, second.subtitle, second.content, std::nullopt}));
        } else if (expectedName.isEmpty()) {
            QCOMPARE(m_service->attachedContexts().size(), 1);
            // The server may return its own capitalisation, but the subtitle must not be
            // "Concept", which would mean the fallback card.
            QCOMPARE(m_service->attachedContexts().at(0).name.toLower(), QStringLiteral("photosynthesis"));
            QVERIFY(m_service->attachedContexts().at(0).subtitle != QStringLiteral("Concept"));
        } else {
            // The fallback card: subtitle "Concept" and content "Reference card for " followed by
            // the trimmed name; for example, " qwzzxv " becomes "qwzzxv".
            QCOMPARE(m_service->attachedContexts(),
                     (QList<ContextItem>{{expectedName, QStringLiteral("Concept"), "Reference card for " + expectedName, std::nullopt}}));
        }
        // Every added card resets and closes the popover.
        QVERIFY(!popover->isVisible());
        QVERIFY(m_view->conceptInput().isEmpty());
    }

    void linkAndChipExpand()
    {
        // A notification carrying a string concept expands it like typed text; "qwzzxv" is
        // unknown, so it becomes a fallback card.
        NotificationCenter::instance().post(Notifications::AddContextConceptTriggered, {{"concept", "qwzzxv"}});
        QTRY_COMPARE_WITH_TIMEOUT(names(m_service->attachedContexts()), QStringList{"qwzzxv"}, 20000);
        // Without a string concept nothing happens.
        NotificationCenter::instance().post(Notifications::AddContextConceptTriggered, {{"concept", 3}});
        // Checked at once: an expansion that had started would already show as running, as it does
        // right after Return in conceptExpansion.
        QVERIFY(!m_view->isExpandingConcept());

        m_service->setSuggestedContexts({"zzqqyy", "Qwzzxv"});
        // Two suggestions give one chip, because "Qwzzxv" matches the attached "qwzzxv" apart from
        // case, leaving only "zzqqyy" with a chip.
        QTRY_COMPARE(m_view->chipWidgets().size(), 1);
        QTest::mouseClick(static_cast<QPushButton *>(m_view->chipWidgets().first()), Qt::LeftButton);
        // Clicking the chip removes only its own suggestion from the service's list.
        QVERIFY(m_service->suggestedContexts() == QStringList{"Qwzzxv"});
        QTRY_COMPARE_WITH_TIMEOUT(names(m_service->attachedContexts()), (QStringList{"qwzzxv", "zzqqyy"}), 20000);
    }

    void fileDrop()
    {
        QTemporaryDir dir;
        // Four files: a good one, one of 2 MiB, one with a Latin-1 byte, and a FIFO with no
        // writer. Only the first is expected to be attached.
        writeFile(dir.filePath("good.md"), "# Outline\n\nThe harbor chapter comes first.\n");
        writeFile(dir.filePath("big.txt"), QByteArray(2 * 1024 * 1024, 'x'));
        writeFile(dir.filePath("latin1.txt"), "caf\xe9\n");
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
        // Captures standard output for the failure lines; it is restored before the text is read.
        StdoutCapture out;
        QSignalSpy refused(m_view.get(), &SessionContextView::fileRefused);
        // Nothing is read on the main thread: opening the pipe there would never return.
        drop(m_view.get(), {QUrl::fromLocalFile(dir.filePath("good.md")), QUrl::fromLocalFile(dir.filePath("big.txt")),
                            QUrl::fromLocalFile(dir.filePath("pipe")), QUrl::fromLocalFile(dir.filePath("latin1.txt"))});
        QTRY_COMPARE_WITH_TIMEOUT(m_service->attachedContexts().size(), 1, 20000);
        const ContextItem attached = m_service->attachedContexts().first();
        QCOMPARE(attached.name, QStringLiteral("good.md"));
        QCOMPARE(attached.subtitle, std::optional<QString>(QStringLiteral("Local File")));
        QCOMPARE(attached.content, QStringLiteral("# Outline\n\nThe harbor chapter comes first.\n"));
        // File cards carry a non-empty digest, unlike the ones card() builds.
        QVERIFY(attached.digest && !attached.digest->isEmpty());
        QTRY_COMPARE(refused.size(), 3);
        out.restore();
        const QString printed = out.text();
        // Each refused path is printed after the same prefix and followed by ": ".
        for (const char *name : {"big.txt", "pipe", "latin1.txt"})
            QVERIFY2(printed.contains(QStringLiteral("Failed to read dropped context file ") + dir.filePath(name) + ": "),
                     qPrintable(printed));
        // The notice quotes with a left curly quotation mark.
        QVERIFY(m_view->noticeText().contains(QStringLiteral("\u201c")));
    }

    void chosenFiles()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("one.txt"), "one\n");
        writeFile(dir.filePath("two.txt"), "two\n");
        // The chooser is replaced by one that answers at once with two files, so no dialog is
        // shown.
        m_view->setFileChooser([&](QWidget *, std::function<void(const QList<QUrl> &)> done) {
            done({QUrl::fromLocalFile(dir.filePath("one.txt")), QUrl::fromLocalFile(dir.filePath("two.txt"))});
        });
        QTest::mouseClick(m_view->plusButton(), Qt::LeftButton);
        QTRY_VERIFY(m_view->popover()->isVisible());
        QTest::mouseClick(m_view->popover()->attachButton(), Qt::LeftButton);
        // The popover closes as soon as Attach is clicked, before the files are read.
        QVERIFY(!m_view->popover()->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(m_service->attachedContexts().size(), 2, 20000);
        QStringList got = names(m_service->attachedContexts());
        // Sorted because the two files may be attached in either order.
        got.sort();
        QCOMPARE(got, (QStringList{"one.txt", "two.txt"}));
    }

    // "Attach Reference File…" through Qt's own file dialog: the chosen file becomes a card.
    void attachThroughTheFileDialog()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("reference.txt"), "Reference notes about the harbor.\n");
        QTest::mouseClick(m_view->plusButton(), Qt::LeftButton);
        QTRY_VERIFY(m_view->popover()->isVisible());
        QTest::mouseClick(m_view->popover()->attachButton(), Qt::LeftButton);
        QFileDialog *dialog = nullptr;
        // The assignment inside the polled condition keeps the dialog once it appears.
        QTRY_VERIFY((dialog = findVisibleFileDialog()) != nullptr);
        dialog->setDirectory(dir.path());
        // Children are found by the object names Qt gives the widget-based dialog; the QVERIFY
        // fails if the dialog has no such child.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QStringLiteral("reference.txt"));
        auto *box = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        QVERIFY(box && box->button(QDialogButtonBox::Open));
        // Open may become enabled only after the dialog handles the new name, so it is polled.
        QTRY_VERIFY(box->button(QDialogButtonBox::Open)->isEnabled());
        QTest::mouseClick(box->button(QDialogButtonBox::Open), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(names(m_service->attachedContexts()), QStringList{"reference.txt"}, 20000);
        QCOMPARE(m_service->attachedContexts().first().content, QStringLiteral("Reference notes about the harbor.\n"));
    }

    // The memory line of this machine: the memory the kernel reports, whole GiB rounded down.
    void memoryLineRoundsDown()
    {
        AISettingsView form(m_service.get());
        // Shifting right by 30 divides by 2^30 and rounds down; for example, 17,930,000,000 bytes
        // gives 16, since 17 GiB would be 18,253,611,008 bytes.
        QCOMPARE(form.memoryText(), QStringLiteral("%1 GB memory").arg(AIModelOption::reportedPhysicalMemory() >> 30));
    }

    // Every interpretation of an ambiguous concept is shown whole, however long.
    void ambiguousConceptsShowWhole()
    {
        AddContextPopover *popover = m_view->popover();
        // A long subtitle forces word wrapping inside the option button.
        const QString longSubtitle = QStringLiteral("A Danish prince of a tragedy by an English playwright, who feigns "
                                                    "madness, stages a play and broods at length on death and revenge");
        QTest::mouseClick(m_view->plusButton(), Qt::LeftButton);
        QTRY_VERIFY(popover->isVisible());
        // As when the server's answer names several candidates.
        popover->setOptions({ConceptCard{QStringLiteral("Hamlet (play)"), longSubtitle, QStringLiteral("x")},
                             ConceptCard{QStringLiteral("Hamlet (settlement)"), QStringLiteral("A small village"), QStringLiteral("y")}});
        // Lets the layout settle before the geometry is measured.
        QApplication::processEvents();
        const QList<QPushButton *> options = popover->findChildren<QPushButton *>(QStringLiteral("conceptOption"));
        QCOMPARE(options.size(), 2);
        for (QPushButton *option : options) {
            QVERIFY(option->isVisible());
            for (QLabel *label : option->findChildren<QLabel *>()) {
                // A wrapping label must be tall enough for its width, and a non-wrapping label
                // must fit its size hint into its width; either way it lies inside its option, and
                // the option lies inside the popover.
                QVERIFY2(label->height() >= label->heightForWidth(label->width()) || !label->wordWrap(), qPrintable(label->text()));
                QVERIFY2(label->wordWrap() || label->sizeHint().width() <= label->width(), qPrintable(label->text()));
                QVERIFY(option->rect().contains(label->geometry()));
            }
            QVERIFY(popover->rect().contains(QRect(option->mapTo(popover, QPoint(0, 0)), option->size())));
        }
    }

    // A concept with more interpretations than the screen holds: none is drawn over another,
    // and the last one is scrolled to with the wheel and chosen with a click.
    void manyInterpretationsScrollInsteadOfOverlapping()
    {
        AddContextPopover *popover = m_view->popover();
        QTest::mouseClick(m_view->plusButton(), Qt::LeftButton);
        QTRY_VERIFY(popover->isVisible());
        // "trip" is expected to have at least eight readings on the server, more than fit
        // unscrolled.
        QTest::keyClicks(popover->conceptField(), QStringLiteral("trip"));
        QTest::keyClick(popover->conceptField(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!m_view->isExpandingConcept(), 20000);
        QApplication::processEvents();
        const QList<QPushButton *> options = popover->optionButtons();
        QVERIFY(options.size() >= 8);
        // Each button's bottom lies strictly above the next one's top, so no two buttons overlap.
        for (qsizetype i = 0; i + 1 < options.size(); ++i)
            QVERIFY2(options[i]->geometry().bottom() < options[i + 1]->geometry().top(), qPrintable(QString::number(i)));
        // The popover never grows taller than the screen's available height.
        QVERIFY(popover->frameGeometry().height() <= popover->screen()->availableGeometry().height());

        auto *scroll = popover->findChild<QScrollArea *>();
        QVERIFY(scroll && scroll->isVisible());
        QPushButton *last = options.last();
        // Maps the last button into viewport coordinates and checks that its whole rectangle is
        // shown.
        const auto lastInView = [&] {
            const QRect shown(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
            return scroll->viewport()->rect().contains(shown);
        };
        // The last option starts out of view; otherwise the wheel scrolling below would test
        // nothing.
        QVERIFY(!lastInView());
        // Sends up to 60 downward wheel notches of -120 each to the viewport, stopping once the
        // last option is in view.
        for (int turn = 0; turn < 60 && !lastInView(); ++turn) {
            const QPointF at(20, 20);
            QWheelEvent wheel(at, scroll->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(scroll->viewport(), &wheel);
        }
        QVERIFY(lastInView());
        // Read before the click, which adds the card and resets the popover.
        const ConceptCard chosen = m_view->ambiguousOptions().last();
        QTest::mouseClick(last, Qt::LeftButton);
        QCOMPARE(m_service->attachedContexts().value(0).name, chosen.title);
        QVERIFY(!popover->isVisible());
    }

    // The settings form: rows, warnings and the apply rule; a restart never blocks the window.
    void settingsForm()
    {
        // Starting from automatic selection means the form shows no warning at first.
        Settings::shared().setValue(kAIModelSelectionKey, kAutomaticModelSelection);
        AISettingsView form(m_service.get());
        // Memory is fixed at 8 GiB, so the automatic row and the memory line can be predicted.
        form.setPhysicalMemoryProvider([] { return quint64(8) << 30; });
        form.show();
        QCOMPARE(form.picker()->itemText(0),
                 QStringLiteral("Automatic \u2014 ") + AIModelOption::automaticChoice(quint64(8) << 30).displayName);
        QCOMPARE(form.memoryText(), QStringLiteral("8 GB memory"));
        QCOMPARE(form.engineText(), QStringLiteral("Built-in offline assistant"));
        QVERIFY(form.warningText().isEmpty());
        // Catalog entry 2 is expected to need more than 8 GB, so selecting it shows a warning with
        // its minimum.
        const AIModelOption large = AIModelOption::catalog().at(2);
        form.setSelection(large.id);
        // The selection is saved to the settings as soon as it is made.
        QCOMPARE(Settings::shared().string(kAIModelSelectionKey), large.id);
        QCOMPARE(form.warningText(), QStringLiteral("This model expects at least %1 GB of memory.").arg(large.minimumMemoryGB));

        // The running model chosen again: nothing to apply.
        form.setSelection(m_service->activeModel().id);
        QVERIFY(m_service->isServerRunning());
        // Selecting the model that is already running leaves nothing to apply.
        QVERIFY(!form.applyButton()->isEnabled());
        // Takes entry 0 unless it is the running model, and entry 1 if it is, so the choice always
        // differs from the active model.
        const AIModelOption other = AIModelOption::catalog().at(m_service->activeModel().id == AIModelOption::catalog().at(0).id ? 1 : 0);
        form.setSelection(other.id);
        QVERIFY(form.applyButton()->isEnabled());

        QTest::mouseClick(form.applyButton(), Qt::LeftButton);
        // The click returned while the old server is still being stopped: nothing waited for it.
        QCOMPARE(m_service->serverStatus(), QStringLiteral("Stopping\u2026"));
        QVERIFY(!m_service->isServerRunning());
        // The server comes back with the chosen model, and Apply is disabled again.
        QTRY_VERIFY_WITH_TIMEOUT(m_service->isServerRunning(), 20000);
        QCOMPARE(m_service->activeModel().id, other.id);
        QTRY_VERIFY(!form.applyButton()->isEnabled());
    }
};

// QTEST_MAIN creates a QApplication, which the widgets need.
QTEST_MAIN(TestSessionContextView)
#include "tst_sessioncontextview.moc"
