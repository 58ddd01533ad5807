/*
 * Runs a row of three buttons that act on the editor's current selection: rephrase, summarize and
 * explain. The selection arrives as an info map through NotificationCenter, and refresh derives
 * each button's state from that map, the document and the running-request flags. Rephrase and
 * summarize stream a completion from LocalAIService into a TokenAccumulator, then show the result
 * in a SelectionPopover under their button; explain sends a chat message instead. Accepting a
 * rephrasing finds the original text in the document it was asked for, replaces it, saves, and
 * posts FileDidUpdateExternally with the document's URL.
 */
#include "SelectionActionsView.h"

#include "EditorSelection.h"

#include "WidgetKit/SelectionPopover.h"
#include "Documents/OpenDocument.h"
#include "Foundation/NotificationCenter.h"
#include "Foundation/TokenAccumulator.h"
#include "Services/LocalAIService.h"
#include "Services/TextBlockLocator.h"
#include "WidgetKit/Color.h"
#include "WidgetKit/SymbolIcon.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>

// The spinner timer ticks every 50 ms and turns the arc by 30 degrees, so one full turn takes 12
// ticks (600 ms); setState(false, false) makes a new button start disabled with the hint tooltip.
SelectionActionButton::SelectionActionButton(const QString &symbol, const QString &label, const QString &help, QWidget *parent)
    : QToolButton(parent)
    , m_symbol(symbol)
    , m_help(help)
    , m_timer(new QTimer(this))
{
    setText(label);
    setCursor(Qt::PointingHandCursor);
    m_timer->setInterval(50);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
    setState(false, false);
}

// The button is enabled only with a selection and no request running; the tooltip prefers the
// loading text, then the help text, then the hint, and the spinner timer runs only while loading.
void SelectionActionButton::setState(bool hasSelection, bool loading)
{
    m_selected = hasSelection;
    m_loading = loading;
    setEnabled(hasSelection && !loading);
    if (loading)
        setToolTip(tr("Generating response..."));
    else if (hasSelection)
        setToolTip(m_help);
    else
        setToolTip(tr("Select text in the editor to use this tool"));
    if (loading)
        m_timer->start();
    else
        m_timer->stop();
    update();
}

// Width is margin 6 + icon 12 + gap 4 + caption + margin 6, so a 50 px caption gives 78 x 24; it
// always measures with DemiBold, the weight used when selected, so the hint does not change with
// the state.
QSize SelectionActionButton::sizeHint() const
{
    QFont font = this->font();
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    return QSize(6 + 12 + 4 + QFontMetrics(font).horizontalAdvance(text()) + 6, 24);
}

void SelectionActionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor gold = Color::accentGold();
    QColor content = m_selected ? gold : Color::secondary(palette());
    // Without a selection the icon and caption are drawn at 60% of the secondary colour's alpha.
    if (!m_selected)
        content.setAlphaF(content.alphaF() * 0.6f);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (m_selected) {
        QColor fill = gold;
        fill.setAlphaF(0.1f);
        QColor stroke = gold;
        stroke.setAlphaF(0.3f);
        painter.setPen(QPen(stroke, 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(frame, 4, 4);
    }
    // Below the hinted width the caption is dropped and the icon is centred, e.g. a 20 px wide
    // button puts it at x = 4.
    const bool withCaption = width() >= sizeHint().width();
    const int iconX = withCaption ? 6 : (width() - 12) / 2;
    const QRectF icon(iconX, (height() - 12) / 2.0, 12, 12);
    if (m_loading) {
        painter.setPen(QPen(content, 1.6, Qt::SolidLine, Qt::RoundCap));
        // QPainter angles are in sixteenths of a degree; a 100 degree arc whose start moves by
        // -m_angle turns as the timer advances.
        painter.drawArc(icon.adjusted(2, 2, -2, -2), -m_angle * 16, 100 * 16);
    } else {
        painter.drawPixmap(icon.topLeft(), SymbolIcon::pixmap(m_symbol, content, 12, devicePixelRatioF()));
    }
    if (withCaption) {
        QFont font = this->font();
        font.setPixelSize(11);
        font.setWeight(m_selected ? QFont::DemiBold : QFont::Medium);
        painter.setFont(font);
        painter.setPen(content);
        painter.drawText(QRectF(icon.right() + 4, 0, width() - icon.right() - 4, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
}

// ---------------------------------------------------------------------------------------------

SelectionActionsView::SelectionActionsView(QWidget *parent)
    : QWidget(parent)
    , m_rephrase(new SelectionActionButton(QStringLiteral("wand.and.stars"), tr("Rephrase"), tr("Rephrase selected text"), this))
    , m_summarize(new SelectionActionButton(QStringLiteral("text.alignleft"), tr("Summarize"), tr("Summarize selected text"), this))
    , m_explain(new SelectionActionButton(QStringLiteral("questionmark.circle"), tr("Explain"),
                                          tr("Explain concepts in selected text"), this))
    , m_popover(new SelectionPopover(this))
{
    setObjectName(QStringLiteral("selectionActions"));
    m_rephrase->setObjectName(QStringLiteral("rephraseButton"));
    m_summarize->setObjectName(QStringLiteral("summarizeButton"));
    m_explain->setObjectName(QStringLiteral("explainButton"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_rephrase);
    layout->addWidget(m_summarize);
    layout->addWidget(m_explain);

    connect(m_rephrase, &QToolButton::clicked, this, &SelectionActionsView::rephraseSelection);
    connect(m_summarize, &QToolButton::clicked, this, &SelectionActionsView::summarizeSelection);
    connect(m_explain, &QToolButton::clicked, this, &SelectionActionsView::explainSelection);
    connect(m_popover, &SelectionPopover::acceptClicked, this, &SelectionActionsView::acceptRephrase);
    // A ClearEditorTextSelection notification is handled like an empty selection, so this view's
    // buttons disable too.
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
            [this](const QString &name, const QVariantMap &info) {
                if (name == Notifications::EditorTextSelectionChanged)
                    onSelectionChanged(info);
                else if (name == Notifications::ClearEditorTextSelection)
                    onSelectionChanged({});
            });
    // No selection exists yet, so the buttons start disabled.
    refresh();
}

LocalAIService *SelectionActionsView::service() const
{
    // An assigned m_service takes precedence over the shared service.
    return m_service ? m_service : &LocalAIService::shared();
}

void SelectionActionsView::setDocumentModel(OpenDocument *document)
{
    // A selection belongs to the document it was made in: another document starts without one.
    if (document != m_document)
        clearSelection();
    m_document = document;
    refresh();
}

QString SelectionActionsView::selectedSourceText() const
{
    // With no stored selection this returns an empty string without asking EditorSelection.
    return m_selectionInfo.isEmpty() ? QString() : EditorSelection::sourceText(m_selectionInfo);
}

void SelectionActionsView::clearSelection()
{
    onSelectionChanged({});
}

QString SelectionActionsView::selectedText() const
{
    return m_selectionInfo.isEmpty() ? QString() : EditorSelection::text(m_selectionInfo);
}

void SelectionActionsView::onSelectionChanged(const QVariantMap &info)
{
    // The text itself is read when an action needs it: a selection may be the whole document.
    m_selectionInfo = EditorSelection::hasText(info) ? info : QVariantMap();
    refresh();
}

void SelectionActionsView::refresh()
{
    // Explain never shows a loading state, so it is always passed false.
    const bool usable = !m_selectionInfo.isEmpty() && m_document;
    m_rephrase->setState(usable, m_isRephrasing);
    m_summarize->setState(usable, m_isSummarizing);
    m_explain->setState(usable, false);
}

void SelectionActionsView::rephraseSelection()
{
    const QString original = selectedText();
    // A second click while a rephrasing runs is ignored, as is a click without text or document.
    if (original.isEmpty() || !m_document || m_isRephrasing)
        return;
    const QUrl url = m_document->url();
    const QString source = EditorSelection::sourceText(m_selectionInfo);
    // The source text is kept for locating the passage on accept; when it is empty the displayed
    // text stands in.
    m_rephraseSourceText = source.isEmpty() ? original : source;
    m_isRephrasing = true;
    m_popover->hide();
    // The prompt is the instruction, a blank line, then the selection; the whole document text
    // goes along as context when loaded, otherwise an empty string.
    const QString prompt = RephraseInstruction + QStringLiteral("\n\n") + original;
    const QString document = m_document->isLoaded() ? m_document->text() : QString();
    // This notification also clears this view's own selection, which is why the original text and
    // URL are captured before it.
    NotificationCenter::instance().post(Notifications::ClearEditorTextSelection);
    auto accumulator = std::make_shared<TokenAccumulator>();
    // The continuation is tied to this object; the original and URL are stored only once the
    // result arrives, for acceptRephrase to use.
    service()->streamCompletion(prompt, document, accumulator).then(this, [this, accumulator, original, url](const CompletionResult &result) {
        m_isRephrasing = false;
        refresh();
        m_rephraseOriginal = original;
        m_rephraseURL = url;
        if (!result.ok()) {
            m_popover->showRephrasing(original, tr("Error rephrasing: %1").arg(result.error->description), false);
        } else {
            const QString text = accumulator->text();
            // Accept is offered only for a non-blank result; a blank one shows a problem note in
            // the popover.
            m_popover->showRephrasing(original, text, !text.trimmed().isEmpty());
            if (text.trimmed().isEmpty())
                m_popover->showProblem(tr("The assistant gave no rephrasing."));
        }
        m_popover->popUpUnder(m_rephrase);
        emit resultShown();
    });
    // With m_isRephrasing now true the button shows the spinner and stays disabled until the
    // result arrives.
    refresh();
}

void SelectionActionsView::summarizeSelection()
{
    const QString selected = selectedText();
    if (selected.isEmpty() || !m_document || m_isSummarizing)
        return;
    m_isSummarizing = true;
    m_popover->hide();
    const QString prompt = SummarizeInstruction + QStringLiteral("\n\n") + selected;
    const QString document = m_document->isLoaded() ? m_document->text() : QString();
    NotificationCenter::instance().post(Notifications::ClearEditorTextSelection);
    auto accumulator = std::make_shared<TokenAccumulator>();
    // Summaries keep no state for later: the result or error text is shown and nothing can be
    // accepted.
    service()->streamCompletion(prompt, document, accumulator).then(this, [this, accumulator](const CompletionResult &result) {
        m_isSummarizing = false;
        refresh();
        if (!result.ok())
            m_popover->showSummary(tr("Error summarizing: %1").arg(result.error->description));
        else
            m_popover->showSummary(accumulator->text());
        m_popover->popUpUnder(m_summarize);
        emit resultShown();
    });
    refresh();
}

void SelectionActionsView::explainSelection()
{
    const QString selected = selectedText();
    if (selected.isEmpty() || !m_document)
        return;
    const QString prompt = ExplainInstruction + QStringLiteral("\n\n") + selected;
    const QString document = m_document->isLoaded() ? m_document->text() : QString();
    NotificationCenter::instance().post(Notifications::ClearEditorTextSelection);
    LocalAIService *assistant = service();
    // Explaining opens no popover and sets no flag; the prompt goes to the assistant's chat with
    // its attached contexts.
    assistant->sendMessage(prompt, document, assistant->attachedContexts(), {});
}

void SelectionActionsView::acceptRephrase()
{
    // Clicks during a save are ignored, as are clicks while the popover shows something other than
    // a rephrasing.
    if (m_accepting || m_popover->kind() != SelectionPopover::Kind::rephrase)
        return;
    // The source text is preferred as the search target; the displayed original is used when it is
    // empty.
    const QString target = m_rephraseSourceText.isEmpty() ? m_rephraseOriginal : m_rephraseSourceText;
    const QString replacement = m_popover->resultText();
    // The document the rephrasing was asked for, whichever is active now.
    OpenDocument *document = OpenDocument::existing(m_rephraseURL);
    if (!document || !document->isLoaded()) {
        m_popover->showProblem(tr("The document this rephrasing belongs to is no longer open."));
        emit acceptFinished(false);
        return;
    }
    // With no range found nothing is edited, and acceptFinished(false) reports it.
    const std::optional<TextRange> range = TextBlockLocator::locate(target, document->text());
    if (!range) {
        m_popover->showProblem(tr("The original text could not be found in the document (it was changed, or it occurs more than once)."));
        emit acceptFinished(false);
        return;
    }
    // m_accepting blocks a second accept until the save result comes back.
    m_accepting = true;
    document->replace(int(range->start), int(range->length), withLineEndsOf(replacement, document->text(), *range));
    const QUrl url = document->url();
    // An empty failure list means the save worked; m_accepting is cleared on both paths, and only
    // success hides the popover and announces the update.
    document->saveNow().then(this, [this, url](const QList<DocumentSaveFailure> &failures) {
        m_accepting = false;
        if (!failures.isEmpty()) {
            m_popover->showProblem(tr("The document could not be saved: %1").arg(failures.first().message));
            emit acceptFinished(false);
            return;
        }
        m_popover->hide();
        NotificationCenter::instance().post(Notifications::FileDidUpdateExternally, {{Notifications::Key::Url, url}});
        emit acceptFinished(true);
    });
}
