/*
 * Shows the context cards attached to the active session, suggestion chips for more context, and
 * the ways to add cards: a popover for concepts, custom cards and files, and a sheet for writing
 * or editing a card. The service's attached-context list is the single source: every change builds
 * a new list, sets it on the service and saves the session, and the widgets are rebuilt from the
 * service's change signals. Additions pass a similar-name check that can hold one item back behind
 * a confirmation alert. Concept expansion, file reading and digesting are asynchronous and run
 * through QPointer guards, so a reply arriving after the view is destroyed is dropped.
 */
#include "SessionContextView.h"

#include "AddContextPopover.h"
#include "ContextCardSheet.h"
#include "WidgetKit/FlowLayout.h"

#include "Foundation/NotificationCenter.h"
#include "Services/ContextFileReader.h"
#include "Services/LocalAIService.h"
#include "Services/SessionContextRules.h"
#include "WidgetKit/Alert.h"
#include "WidgetKit/Color.h"
#include "WidgetKit/Header.h"
#include "WidgetKit/SymbolIcon.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

// Outside any namespace, as the resource initialiser requires.
static void initContextResources()
{
    // Registers the embedded resource named context so its assets can be loaded; called from each
    // view's constructor.
    Q_INIT_RESOURCE(context);
}

namespace {

// Writes one line to standard output in the local 8-bit encoding and flushes it, so it appears at
// once even when output is piped.
void printLine(const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Builds a style-sheet colour string whose alpha is a fraction, e.g. alpha 0.08 gives
// "rgba(r,g,b,0.08)".
QString rgba(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(alpha);
}

// One attached card: name and subtitle; a click opens the sheet.
class ContextCardWidget : public QFrame {
public:
    // Shows an attached card's name and, if present, its subtitle. The name is elided to fit, the
    // full name is kept for tooltip and resizing, and both labels ignore their preferred width so
    // long text never widens the column.
    ContextCardWidget(const ContextItem &item, std::function<void()> onClick, QWidget *parent)
        : QFrame(parent)
        , m_onClick(std::move(onClick))
    {
        setObjectName(QStringLiteral("contextCard"));
        setCursor(Qt::PointingHandCursor);
        setToolTip(item.name);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->setSpacing(4);
        auto *name = new QLabel(this);
        name->setObjectName(QStringLiteral("contextCardName"));
        QFont nameFont(QStringLiteral("Georgia"));
        nameFont.setStyleHint(QFont::Serif);
        nameFont.setPixelSize(15);
        nameFont.setBold(true);
        name->setFont(nameFont);
        name->setTextFormat(Qt::PlainText);
        // Elides to 260 pixels until the first resize gives the real width.
        name->setText(name->fontMetrics().elidedText(item.name, Qt::ElideRight, 260));
        name->setMinimumWidth(0);
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        m_fullName = item.name;
        m_name = name;
        layout->addWidget(name);
        if (item.subtitle) {
            auto *subtitle = new QLabel(*item.subtitle, this);
            subtitle->setObjectName(QStringLiteral("contextCardSubtitle"));
            subtitle->setTextFormat(Qt::PlainText);
            QFont font = subtitle->font();
            font.setPixelSize(12);
            font.setItalic(true);
            subtitle->setFont(font);
            subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            layout->addWidget(subtitle);
        }
    }

protected:
    // Re-elides the name to the card's width minus its 10-pixel margins on each side, but never
    // below 40 pixels: a 200-pixel card allows 180 pixels of name.
    void resizeEvent(QResizeEvent *event) override
    {
        QFrame::resizeEvent(event);
        m_name->setText(m_name->fontMetrics().elidedText(m_fullName, Qt::ElideRight, std::max(40, width() - 20)));
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Fires only when the left button is released inside the card, so pressing and dragging
        // off cancels the click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onClick)
            m_onClick();
    }

private:
    std::function<void()> m_onClick;
    QLabel *m_name = nullptr;
    QString m_fullName;
};

// The platform's file dialog, opened without blocking.
void chooseFilesInDialog(QWidget *parent, std::function<void(const QList<QUrl> &)> done)
{
    // The dialog is created on the heap and deleted on close; done runs only on accept, so a
    // cancelled dialog calls nothing.
    auto *dialog = new QFileDialog(parent, SessionContextView::tr("Attach Reference Files"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt's own dialog never emits urlsSelected; accepted comes from it and from native ones.
    QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, done] { done(dialog->selectedUrls()); });
    dialog->open();
}

} // namespace

SessionContextView::SessionContextView(LocalAIService *service, QWidget *parent)
    : QWidget(parent)
    , m_service(service)
    , m_plus(new QToolButton(this))
    , m_notice(new QLabel(this))
    , m_emptyState(new QWidget(this))
    , m_cardScroll(new QScrollArea(this))
    , m_cardLayout(nullptr)
    , m_suggestionsRow(new QWidget(this))
    , m_chipLayout(nullptr)
    , m_popover(new AddContextPopover(this))
    , m_sheet(new ContextCardSheet(this))
{
    // Resources are registered first, before any part of the panel could load assets from them.
    initContextResources();
    setObjectName(QStringLiteral("sessionContext"));
    setAcceptDrops(true);
    // File choosing goes through a replaceable function, set here to the platform dialog.
    m_fileChooser = chooseFilesInDialog;
    QWidget *header = buildHeader();
    buildEmptyState();
    m_notice->setObjectName(QStringLiteral("contextNotice"));
    m_notice->setWordWrap(true);
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->hide();
    buildCardList();
    buildSuggestionsRow();
    // Every part is built before the layout is assembled and before signals are connected.
    layOut(header);
    connectSignals();

    applyColours();
    // The first build shows whatever the service already holds, since its change signals only
    // report later changes.
    rebuildCards();
    rebuildSuggestions();
}

// The "Session Context" header with its "+" button.
QWidget *SessionContextView::buildHeader()
{
    m_plus->setObjectName(QStringLiteral("addContextButton"));
    m_plus->setToolTip(tr("Add Session Context"));
    m_plus->setFixedSize(24, 24);
    m_plus->setAutoRaise(true);
    m_plus->setCursor(Qt::PointingHandCursor);
    m_plus->setFocusPolicy(Qt::NoFocus);
    return new Header(tr("Session Context"), m_plus, this);
}

void SessionContextView::buildEmptyState()
{
    // The quiet notice, centred in all the room the cards would take.
    auto *alert = new Alert(tr("No Session Context"),
                            tr("Add reference files or custom topics to build your session context."), nullptr, m_emptyState);
    // The alert is fixed to 250 pixels wide so its text wraps at a known width.
    alert->setFixedWidth(250);
    // Centred with alignment, the notice is not given its wrapped height by the layout.
    alert->setFixedHeight(alert->layout()->heightForWidth(250));
    auto *emptyLayout = new QVBoxLayout(m_emptyState);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(alert, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
}

// The attached cards, in a scrolled column.
void SessionContextView::buildCardList()
{
    // The host has no parent here; setWidget below reparents it into the scroll area, which then
    // owns it.
    auto *cardHost = new QWidget;
    cardHost->setObjectName(QStringLiteral("contextCardHost"));
    m_cardLayout = new QVBoxLayout(cardHost);
    m_cardLayout->setContentsMargins(12, 0, 12, 12);
    m_cardLayout->setSpacing(8);
    // A trailing stretch keeps the cards at the top; rebuildCards inserts each card before it.
    m_cardLayout->addStretch(1);
    m_cardScroll->setWidget(cardHost);
    // The host follows the viewport width and horizontal scrolling is off, so names are elided
    // instead of scrolling sideways.
    m_cardScroll->setWidgetResizable(true);
    m_cardScroll->setFrameShape(QFrame::NoFrame);
    m_cardScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_cardScroll->viewport()->setAutoFillBackground(false);
    cardHost->setAutoFillBackground(false);
}

// "Suggestions:" and its chips, which wrap.
void SessionContextView::buildSuggestionsRow()
{
    auto *suggestionsLayout = new QHBoxLayout(m_suggestionsRow);
    suggestionsLayout->setContentsMargins(12, 0, 12, 8);
    suggestionsLayout->setSpacing(8);
    auto *suggestionsLabel = new QLabel(tr("Suggestions:"), m_suggestionsRow);
    suggestionsLabel->setObjectName(QStringLiteral("suggestionsLabel"));
    QFont labelFont = suggestionsLabel->font();
    labelFont.setPixelSize(12);
    labelFont.setWeight(QFont::DemiBold);
    suggestionsLabel->setFont(labelFont);
    suggestionsLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    suggestionsLabel->setContentsMargins(0, 5, 0, 0);
    auto *chipHost = new QWidget(m_suggestionsRow);
    // The chips wrap onto further rows with 8-pixel spacing instead of widening the panel.
    m_chipLayout = new FlowLayout(chipHost, 8);
    suggestionsLayout->addWidget(suggestionsLabel, 0, Qt::AlignTop);
    suggestionsLayout->addWidget(chipHost, 1);
}

void SessionContextView::layOut(QWidget *header)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *headerRow = new QWidget(this);
    auto *headerLayout = new QVBoxLayout(headerRow);
    headerLayout->setContentsMargins(12, 8, 12, 0);
    headerLayout->addWidget(header);
    layout->addWidget(headerRow);
    auto *noticeRow = new QHBoxLayout;
    noticeRow->setContentsMargins(12, 0, 12, 0);
    noticeRow->addWidget(m_notice);
    layout->addLayout(noticeRow);
    layout->addWidget(m_emptyState, 1);
    // The empty state and the card list share the same stretch; rebuildCards shows exactly one of
    // them.
    layout->addWidget(m_cardScroll, 1);
    layout->addWidget(m_suggestionsRow);
}

// The popover, the sheet and the service drive the panel.
void SessionContextView::connectSignals()
{
    connect(m_plus, &QToolButton::clicked, this, &SessionContextView::showAddContextPopover);
    connect(m_popover, &AddContextPopover::expandRequested, this, &SessionContextView::expandConcept);
    connect(m_popover, &AddContextPopover::optionChosen, this, &SessionContextView::chooseConceptOption);
    connect(m_popover, &AddContextPopover::attachRequested, this, [this] {
        m_popover->hide();
        attachReferenceFiles();
    });
    connect(m_popover, &AddContextPopover::customRequested, this, &SessionContextView::addCustomContext);
    connect(m_sheet, &ContextCardSheet::saveRequested, this, &SessionContextView::saveCard);
    connect(m_sheet, &ContextCardSheet::removeRequested, this, &SessionContextView::removeEditedItem);
    // Closing the sheet without saving drops the edit record, so a late save or remove signal
    // finds nothing to act on.
    connect(m_sheet, &QDialog::rejected, this, [this] { m_editing.reset(); });

    // Suggestions are rebuilt with the cards because the visible chips depend on what is attached;
    // an open duplicate alert is refreshed against the new list.
    connect(m_service, &LocalAIService::attachedContextsChanged, this, [this] {
        rebuildCards();
        rebuildSuggestions();
        if (m_duplicateAlert && m_duplicateAlert->isVisible())
            m_duplicateAlert->setInformativeText(SessionContextRules::duplicateAlertMessage(m_service->attachedContexts(), m_pending));
    });
    connect(m_service, &LocalAIService::suggestedContextsChanged, this, &SessionContextView::rebuildSuggestions);
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, this, &SessionContextView::handleNotification);
}

// --- Cards -----------------------------------------------------------------------------------

void SessionContextView::addContextItem(const ContextItem &item)
{
    // Only one item can wait for confirmation: a second similar item arriving while the alert is
    // open replaces the first.
    if (SessionContextRules::findSimilarItem(m_service->attachedContexts(), item.name)) {
        m_pending = item;
        showDuplicateAlert();
        return;
    }
    appendAndSave(item);
}

void SessionContextView::appendAndSave(const ContextItem &item)
{
    // The list is copied, extended and set back whole.
    QList<ContextItem> items = m_service->attachedContexts();
    items.append(item);
    m_service->setAttachedContexts(items);
    saveActiveSession();
}

void SessionContextView::saveActiveSession()
{
    // Without an active file there is no session to save, and the change is only held by the
    // service.
    if (const auto url = m_service->activeFileURL())
        m_service->saveSession(*url);
}

void SessionContextView::showDuplicateAlert()
{
    // The alert is built once and reused, so its buttons are connected only once.
    if (!m_duplicateAlert) {
        m_duplicateAlert = new QMessageBox(QMessageBox::NoIcon, tr("Likely Duplicate Detected"), QString(),
                                           QMessageBox::NoButton, this);
        m_duplicateAlert->setTextFormat(Qt::RichText);
        m_duplicateAlert->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 360px; }"));
        m_duplicateAlert->setText(QStringLiteral("<b>%1</b>").arg(tr("Likely Duplicate Detected").toHtmlEscaped()));
        m_duplicateAlert->setObjectName(QStringLiteral("duplicateAlert"));
        QPushButton *addAnyway = m_duplicateAlert->addButton(tr("Add Anyway"), QMessageBox::AcceptRole);
        QPushButton *cancel = m_duplicateAlert->addButton(tr("Cancel"), QMessageBox::RejectRole);
        // Enter adds the item anyway; Escape cancels.
        m_duplicateAlert->setDefaultButton(addAnyway);
        m_duplicateAlert->setEscapeButton(cancel);
        connect(addAnyway, &QPushButton::clicked, this, &SessionContextView::confirmDuplicateAdd);
        connect(cancel, &QPushButton::clicked, this, &SessionContextView::cancelDuplicateAdd);
    }
    m_duplicateAlert->setInformativeText(SessionContextRules::duplicateAlertMessage(m_service->attachedContexts(), m_pending));
    // open() does not block and is skipped when the alert is already shown, so a repeat only
    // refreshes the message.
    if (!m_duplicateAlert->isVisible())
        m_duplicateAlert->open();
}

void SessionContextView::confirmDuplicateAdd()
{
    // The pending item is taken and cleared before it is added, so a repeated confirm finds
    // nothing to add.
    if (m_pending) {
        const ContextItem item = *m_pending;
        m_pending.reset();
        appendAndSave(item);
    }
    if (m_duplicateAlert)
        m_duplicateAlert->hide();
}

void SessionContextView::cancelDuplicateAdd()
{
    m_pending.reset();
    if (m_duplicateAlert)
        m_duplicateAlert->hide();
}

void SessionContextView::rebuildCards()
{
    // Deletion is deferred, as a card's own click can lead here while that card is still handling
    // the event.
    for (QWidget *card : std::as_const(m_cards))
        card->deleteLater();
    m_cards.clear();
    const QList<ContextItem> items = m_service->attachedContexts();
    for (qsizetype i = 0; i < items.size(); ++i) {
        // Each card captures only its position; editItem reads the item afresh from the service's
        // list.
        auto *card = new ContextCardWidget(items.at(i), [this, i] { editItem(i); }, m_cardScroll->widget());
        // Inserting at the card's index keeps cards in list order, ahead of the trailing stretch.
        m_cardLayout->insertWidget(int(i), card);
        m_cards.append(card);
    }
    m_emptyState->setVisible(items.isEmpty());
    m_cardScroll->setVisible(!items.isEmpty());
    // New cards have no style yet, so colours are applied after every rebuild.
    applyColours();
}

// --- Suggestions -----------------------------------------------------------------------------

QStringList SessionContextView::visibleSuggestions() const
{
    return SessionContextRules::visibleSuggestions(m_service->suggestedContexts(), m_service->attachedContexts());
}

void SessionContextView::rebuildSuggestions()
{
    for (QWidget *chip : std::as_const(m_chips)) {
        // Removed from the layout at once so the new chips flow without the old ones, which are
        // deleted only later.
        m_chipLayout->removeWidget(chip);
        chip->deleteLater();
    }
    m_chips.clear();
    const QStringList chips = visibleSuggestions();
    for (const QString &text : chips) {
        auto *chip = new QPushButton(text, m_chipLayout->parentWidget());
        chip->setObjectName(QStringLiteral("suggestionChip"));
        chip->setCursor(Qt::PointingHandCursor);
        chip->setFocusPolicy(Qt::NoFocus);
        QFont font = chip->font();
        font.setPixelSize(12);
        font.setWeight(QFont::Medium);
        chip->setFont(font);
        chip->setIconSize(QSize(10, 10));
        connect(chip, &QPushButton::clicked, this, [this, text] { expandSuggestion(text); });
        m_chipLayout->addWidget(chip);
        m_chips.append(chip);
    }
    m_suggestionsRow->setVisible(!chips.isEmpty());
    applyColours();
}

// The chip's text becomes the concept being expanded, and the chip is then taken out of the
// service's suggestions.
void SessionContextView::expandSuggestion(const QString &chip)
{
    m_popover->setConceptText(chip);
    showAddContextPopover();
    expandConcept();
    m_service->setSuggestedContexts(SessionContextRules::removeSuggestion(m_service->suggestedContexts(), chip));
}

// --- Popover ---------------------------------------------------------------------------------

QString SessionContextView::conceptInput() const
{
    return m_popover->conceptText();
}

void SessionContextView::showAddContextPopover()
{
    // The popover opens only while the panel is visible and not already open.
    if (!m_popover->isVisible() && isVisible())
        m_popover->popUp(m_plus);
}

void SessionContextView::expandConcept()
{
    // A blank or whitespace-only concept starts nothing.
    const QString conceptName = m_popover->conceptText().trimmed();
    if (conceptName.isEmpty())
        return;
    // Earlier options are cleared and the progress row shown while the answer is awaited.
    ++m_expandingCount;
    m_ambiguousOptions.clear();
    m_popover->setOptions({});
    m_popover->setExpanding(true);
    QPointer<SessionContextView> self(this);
    // The concept name is captured so the answer is applied to the name that was asked about, even
    // if the field has changed since.
    m_service->expandConcept(conceptName).then(this, [self, conceptName](const std::optional<ConceptExpansionResponse> &response) {
        if (self)
            self->applyExpansion(conceptName, response);
    });
}

void SessionContextView::applyExpansion(const QString &conceptName, const std::optional<ConceptExpansionResponse> &response)
{
    // The first answer ends the progress row, as other expansions may still be running.
    m_expandingCount = 0;
    m_popover->setExpanding(false);
    const SessionContextRules::ExpansionOutcome outcome = SessionContextRules::expansionOutcome(response, conceptName);
    // An ambiguous answer leaves the popover open with its options; a chosen option arrives later
    // through chooseConceptOption.
    if (outcome.kind == SessionContextRules::ExpansionOutcome::Kind::chooseAmong) {
        m_ambiguousOptions = outcome.options;
        m_popover->setOptions(outcome.options);
        return;
    }
    // A direct answer goes through the duplicate check and then clears the popover.
    addContextItem(outcome.item);
    resetConceptPopover();
}

void SessionContextView::chooseConceptOption(const ConceptCard &card)
{
    addContextItem(SessionContextRules::itemFromCard(card));
    resetConceptPopover();
}

// Empties the field, options and progress and closes the popover, ready for the next concept.
void SessionContextView::resetConceptPopover()
{
    m_popover->setConceptText(QString());
    m_ambiguousOptions.clear();
    m_popover->setOptions({});
    m_expandingCount = 0;
    m_popover->setExpanding(false);
    m_popover->hide();
}

void SessionContextView::handleNotification(const QString &name, const QVariantMap &info)
{
    // Only this notification with a string concept is handled; any other name or value type is
    // ignored.
    if (name != Notifications::AddContextConceptTriggered)
        return;
    const QVariant conceptName = info.value(Notifications::Key::Concept);
    if (conceptName.typeId() != QMetaType::QString)
        return;
    m_popover->setConceptText(conceptName.toString());
    showAddContextPopover();
    expandConcept();
}

// --- Files -----------------------------------------------------------------------------------

void SessionContextView::attachReferenceFiles()
{
    QPointer<SessionContextView> self(this);
    // The window is passed as the dialog's parent; the guard covers the view being destroyed while
    // the dialog is open.
    m_fileChooser(window(), [self](const QList<QUrl> &urls) {
        if (self)
            self->attachFiles(urls, false);
    });
}

void SessionContextView::attachFiles(const QList<QUrl> &urls, bool dropped)
{
    for (const QUrl &url : urls) {
        // Only local files are read; other URLs, including those from a drop, are skipped.
        if (!url.isLocalFile())
            continue;
        QPointer<SessionContextView> self(this);
        // Each file is read on its own and its result may arrive in any order; dropped and chosen
        // files differ only in the logged text.
        ContextFileReader::read(url).then(this, [self, dropped](const ContextFileReader::Result &result) {
            if (!self)
                return;
            const QString name = QFileInfo(result.url.toLocalFile()).fileName();
            if (!result.ok) {
                printLine((dropped ? QStringLiteral("Failed to read dropped context file ")
                                   : QStringLiteral("Failed to read context file ")) +
                          result.url.toLocalFile() + QStringLiteral(": ") + result.error);
                // A refused file is logged, shown in the notice and announced to listeners;
                // nothing is attached.
                self->showNotice(tr("Couldn\u2019t attach \u201c%1\u201d: %2").arg(name, result.error));
                emit self->fileRefused(result.url, result.error);
                return;
            }
            const QString text = result.text;
            // After a successful read the text is digested, and only then added, with the digest
            // if the service returned one.
            self->m_service->digestFile(name, text).then(self.data(), [self, name, text](const std::optional<QString> &digest) {
                if (self)
                    self->addContextItem(ContextItem{name, QStringLiteral("Local File"), text, digest});
            });
        });
    }
}

void SessionContextView::dragEnterEvent(QDragEnterEvent *event)
{
    // Any drag with URLs is accepted; attachFiles filters out non-local ones after the drop.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void SessionContextView::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void SessionContextView::dropEvent(QDropEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    attachFiles(event->mimeData()->urls(), true);
}

QString SessionContextView::noticeText() const
{
    // Reports the notice text while it is meant to be shown, even when the panel itself is not
    // visible, and an empty string after it has been hidden.
    return m_notice->isVisible() || !m_notice->isHidden() ? m_notice->text() : QString();
}

void SessionContextView::showNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->show();
    QPointer<QLabel> notice(m_notice);
    // The timer hides the notice only if it still shows this text, so a newer notice keeps its own
    // full 8 seconds.
    const QString shown = text;
    QTimer::singleShot(8000, m_notice, [notice, shown] {
        if (notice && notice->text() == shown)
            notice->hide();
    });
}

// --- Sheet -----------------------------------------------------------------------------------

void SessionContextView::editItem(qsizetype index)
{
    const QList<ContextItem> items = m_service->attachedContexts();
    // An index that no longer fits the list, e.g. from a stale card, opens nothing.
    if (index < 0 || index >= items.size())
        return;
    const ContextItem item = items.at(index);
    // A card with an empty name opens as a new card, as it cannot be told from one.
    m_editing = Editing{item, item.name.isEmpty() ? std::nullopt : std::optional<qsizetype>(index),
                        m_service->activeFileURL()};
    m_sheet->present(item);
}

void SessionContextView::addCustomContext()
{
    m_popover->hide();
    // A new custom card starts with an empty name and a preset subtitle; having no index, its save
    // adds rather than replaces.
    const ContextItem item{QString(), QStringLiteral("Custom Context"), QString(), std::nullopt};
    m_editing = Editing{item, std::nullopt, m_service->activeFileURL()};
    m_sheet->present(item);
}

void SessionContextView::saveCard()
{
    if (!m_editing)
        return;
    const std::optional<ContextItem> card =
        SessionContextRules::cardFromSheet(m_sheet->titleText(), m_sheet->subtitleText(), m_sheet->contentText());
    // A refused sheet keeps the dialog open and the edit record alive, so the user can correct the
    // fields.
    if (!card)
        return;
    const Editing editing = *m_editing;
    m_editing.reset();
    // The record is cleared before accept() closes the sheet.
    m_sheet->accept();
    if (!editing.index) {
        // New cards pass through the duplicate check like any other addition.
        addContextItem(*card);
        return;
    }
    // The card is changed only where it was opened: same document, same place, same card.
    if (m_service->activeFileURL() != editing.document)
        return;
    QList<ContextItem> items = m_service->attachedContexts();
    qsizetype index = *editing.index;
    // If cards moved, the card is looked up by its recorded value: a card opened at index 2, after
    // the card above it is removed, is found at 1.
    if (index >= items.size() || items.at(index) != editing.item)
        index = items.indexOf(editing.item);
    // A card that was removed or changed meanwhile is not found, and the edit is dropped.
    if (index < 0)
        return;
    items[index] = *card;
    m_service->setAttachedContexts(items);
    saveActiveSession();
}

void SessionContextView::removeEditedItem()
{
    if (!m_editing)
        return;
    const Editing editing = *m_editing;
    m_editing.reset();
    m_sheet->accept();
    // New cards and cards from another document cannot be removed from here.
    if (!editing.index || m_service->activeFileURL() != editing.document)
        return;
    QList<ContextItem> items = m_service->attachedContexts();
    qsizetype index = *editing.index;
    if (index >= items.size() || items.at(index) != editing.item)
        index = items.indexOf(editing.item);
    if (index >= 0) {
        items.removeAt(index);
        m_service->setAttachedContexts(items);
    }
    // The session is saved even when the card was no longer found.
    saveActiveSession();
}

// --- Look ------------------------------------------------------------------------------------

void SessionContextView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Every style here is derived from the palette, so a palette change repaints all of it.
    if (event->type() == QEvent::PaletteChange)
        applyColours();
}

// Restyles the button, notice, every card and every chip from the current palette; the rebuilds
// call it too, as new widgets start unstyled.
void SessionContextView::applyColours()
{
    const QPalette p = palette();
    const QColor accent = Color::accentGold();
    const QColor secondary = Color::secondary(p);
    m_plus->setIcon(SymbolIcon::icon(QStringLiteral("plus"), accent, 11));
    m_plus->setIconSize(QSize(11, 11));
    m_plus->setStyleSheet(QStringLiteral("QToolButton#addContextButton { background: %1; border: 1px solid %2;"
                                         " border-radius: 6px; }"
                                         "QToolButton#addContextButton:hover { background: %3; }")
                              .arg(rgba(accent, 0.08), rgba(accent, 0.4), rgba(accent, 0.16)));
    m_notice->setStyleSheet(QStringLiteral("color: #d93025; font-size: 12px;"));
    // In dark palettes the card background is lifted from the base colour so cards stand out.
    const QColor control = Color::isDark(p) ? p.color(QPalette::Base).lighter(130) : p.color(QPalette::Base);
    for (QWidget *card : std::as_const(m_cards)) {
        card->setStyleSheet(QStringLiteral("QFrame#contextCard { background: %1; border: 1px solid %2; border-radius: 8px; }"
                                           "QLabel#contextCardName { color: %3; background: transparent; border: none; }"
                                           "QLabel#contextCardSubtitle { color: %4; background: transparent; border: none; }")
                                .arg(control.name(), rgba(secondary, 0.15), accent.name(), secondary.name()));
    }
    // Gold on a pale tint needs a deeper gold to read on a light background.
    const QColor chipText = Color::isDark(p) ? accent : accent.darker(135);
    for (QWidget *chip : std::as_const(m_chips)) {
        static_cast<QPushButton *>(chip)->setIcon(SymbolIcon::icon(QStringLiteral("plus"), chipText, 10));
        chip->setStyleSheet(QStringLiteral("QPushButton#suggestionChip { background: %1; color: %2; border: none;"
                                           " border-radius: 12px; padding: 6px 12px; }"
                                           "QPushButton#suggestionChip:hover { background: %3; }")
                                .arg(rgba(accent, 0.14), chipText.name(), rgba(accent, 0.24)));
    }
    // The label is not kept in a member, so it is found by its object name.
    if (QLabel *label = m_suggestionsRow->findChild<QLabel *>(QStringLiteral("suggestionsLabel"))) {
        QPalette lp = label->palette();
        lp.setColor(QPalette::WindowText, secondary);
        label->setPalette(lp);
    }
}
