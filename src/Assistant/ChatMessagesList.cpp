#include "ChatMessagesList.h"

#include "AssistantLinks.h"
#include "ChatBubbleDelegate.h"
#include "ChatContent.h"
#include "ChatTranscriptModel.h"
#include "ProposalController.h"
#include "RemoteImageLoader.h"
#include "Services/LocalAIService.h"
#include "WidgetKit/Color.h"

#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStackedLayout>
#include <QSvgRenderer>
#include <QVBoxLayout>

static void initAssistantResources()
{
    Q_INIT_RESOURCE(assistant);
}

namespace {
void ensureResources()
{
    static const bool done = [] {
        initAssistantResources();
        return true;
    }();
    Q_UNUSED(done);
}

// The logo in an 80 x 80 rounded square.
class LogoView : public QWidget {
public:
    explicit LogoView(QWidget *parent)
        : QWidget(parent)
    {
        ensureResources();
        setFixedSize(80, 80);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 16, 16);
        painter.setClipPath(clip);
        QSvgRenderer renderer(QStringLiteral(":/images/Logo"));
        renderer.render(&painter, QRectF(rect()));
    }
};
} // namespace

// ---------------------------------------------------------------------------------------------

// Qt's raster engine hands a fill of 96 spans or more (a span is a run of pixels of one coverage
// on one line; an antialiased shape has several per line, and a rounded corner one per pixel) to
// a pool of threads and waits until they are done. On a busy machine those threads wait for a
// core, and the main thread waits with them: a scroll step took three times its own work.
// Painted in bands of fewer lines, every fill stays on the painting thread and draws the same
// pixels. A bubble's outlined rounded box still went to the pool in bands of 30 lines.
static QList<QRect> paintBands(const QRect &area)
{
    constexpr int bandHeight = 20;
    QList<QRect> bands;
    for (int top = area.top(); top <= area.bottom(); top += bandHeight)
        bands.append(QRect(area.left(), top, area.width(), std::min(bandHeight, area.bottom() + 1 - top)));
    return bands;
}

namespace {
// The scroll bar is as tall as the view, and its style fills it whole. It is drawn a band at a
// time into a small picture, for the same reason as the rows: a clip would not do, as the style
// sets clips of its own.
class BandedScrollBarStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget) const override
    {
        if (control != CC_ScrollBar || painter->transform().type() > QTransform::TxTranslate) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        for (const QRect &band : paintBands(option->rect)) {
            QImage picture((QSizeF(band.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
            picture.setDevicePixelRatio(ratio);
            picture.fill(Qt::transparent);
            {
                QPainter bandPainter(&picture);
                bandPainter.translate(-band.topLeft());
                QProxyStyle::drawComplexControl(control, option, &bandPainter, widget);
            }
            painter->drawImage(band.topLeft(), picture);
        }
    }
};
} // namespace

ChatTranscriptView::ChatTranscriptView(QWidget *parent)
    : QListView(parent)
{
    setObjectName(QStringLiteral("chatTranscript"));
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A click takes the keyboard, so that Select All and Copy act on the messages, not on the
    // prompt being typed.
    setFocusPolicy(Qt::ClickFocus);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    // An opaque viewport that paints the pane's colour itself: scrolling then moves the pixels
    // already drawn and repaints only the strip that came into view.
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(24);
    m_scrollBarStyle = new BandedScrollBarStyle(QApplication::style()->name());
    m_scrollBarStyle->setParent(this);
    verticalScrollBar()->setStyle(m_scrollBarStyle);

    m_settle.setSingleShot(true);
    m_settle.setInterval(0);
    connect(&m_settle, &QTimer::timeout, this, &ChatTranscriptView::settleVisibleRows);
    m_warm.setSingleShot(true);
    m_warm.setInterval(0);
    connect(&m_warm, &QTimer::timeout, this, &ChatTranscriptView::warmUp);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        m_pinnedToBottom = value >= verticalScrollBar()->maximum() - 2;
        // The rows scrolled into view are laid out now, before they are painted: painting
        // then only draws, and draws them at their own height rather than a guess.
        if (!m_settling)
            settleVisibleRows();
    });
}

ChatTranscriptView::~ChatTranscriptView()
{
    // The scroll bar is deleted after its style, a child of this view.
    verticalScrollBar()->setStyle(nullptr);
}

void ChatTranscriptView::setBubbleDelegate(ChatBubbleDelegate *delegate)
{
    m_delegate = delegate;
    setItemDelegate(delegate);
}

QRect ChatTranscriptView::rowRect(int row) const
{
    return visualRect(model()->index(row, 0));
}

void ChatTranscriptView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    const QColor background = Color::chromeBackground(palette());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const int rows = model() ? model()->rowCount() : 0;
    for (const QRect &band : paintBands(event->rect())) {
        painter.setClipRect(band);
        painter.fillRect(band, background);
        const QModelIndex first = indexAt(QPoint(1, band.top()));
        for (int row = first.isValid() ? first.row() : rows; row < rows; ++row) {
            const QModelIndex index = model()->index(row, 0);
            option.rect = visualRect(index);
            if (option.rect.top() > band.bottom())
                break;
            option.state.setFlag(QStyle::State_Selected, selectionModel() && selectionModel()->isSelected(index));
            if (option.rect.bottom() >= band.top())
                itemDelegateForIndex(index)->paint(&painter, option, index);
        }
    }
    // Rows drawn for the first time may have other heights than their estimate.
    if (!m_settle.isActive())
        m_settle.start();
}

void ChatTranscriptView::doItemsLayout()
{
    // A row's height is also asked between layouts (to draw it, to hit-test it); remembered as
    // the one the list placed it with, a row that grew after this layout had the rows under it
    // drawn over its foot until some other change laid the list out again.
    if (m_delegate)
        m_delegate->setRecordingHeights(true);
    QListView::doItemsLayout();
    if (m_delegate)
        m_delegate->setRecordingHeights(false);
}

void ChatTranscriptView::settleVisibleRows()
{
    if (!model() || !m_delegate || model()->rowCount() == 0 || m_settling)
        return;
    const QScopedValueRollback<bool> settling(m_settling, true);
    const int width = m_delegate->rowWidth();
    const QModelIndex first = indexAt(QPoint(1, 0));
    int row = first.isValid() ? first.row() : 0;
    bool changed = false;
    for (; row < model()->rowCount(); ++row) {
        const QModelIndex index = model()->index(row, 0);
        const QRect rect = visualRect(index);
        if (rect.top() > viewport()->height())
            break;
        changed |= m_delegate->ensureLaidOut(index, width, palette());
    }
    if (changed)
        relayoutKeepingPlace();
}

void ChatTranscriptView::restartWarmUp()
{
    m_warmRow = model() ? model()->rowCount() - 1 : -1;
    if (m_warmRow >= 0)
        m_warm.start();
}

void ChatTranscriptView::relayoutKeepingPlace(bool followEnd)
{
    const bool pinned = followEnd && m_pinnedToBottom;
    const QModelIndex anchor = indexAt(QPoint(1, 1));
    const int offset = anchor.isValid() ? visualRect(anchor).top() : 0;
    doItemsLayout();
    if (pinned) {
        scrollToBottom();
    } else if (anchor.isValid()) {
        const int now = visualRect(anchor).top();
        verticalScrollBar()->setValue(verticalScrollBar()->value() + (now - offset));
    }
    // Growing at the end moves the end without moving the scroll bar's value.
    m_pinnedToBottom = verticalScrollBar()->value() >= verticalScrollBar()->maximum() - 2;
    viewport()->update();
}

void ChatTranscriptView::warmUp()
{
    // Lays out rows from the end upwards for a few milliseconds at a time, so that heights
    // are exact before the user scrolls to them.
    if (!model() || !m_delegate || m_warmRow < 0)
        return;
    QElapsedTimer clock;
    clock.start();
    const int width = m_delegate->rowWidth();
    bool changed = false;
    while (m_warmRow >= 0 && clock.elapsed() < 6) {
        if (m_warmRow < model()->rowCount())
            changed |= m_delegate->ensureLaidOut(model()->index(m_warmRow, 0), width, palette());
        --m_warmRow;
    }
    if (changed)
        relayoutKeepingPlace();
    if (m_warmRow >= 0)
        m_warm.start();
}

void ChatTranscriptView::scrollToLastMessage()
{
    if (!model() || model()->rowCount() == 0)
        return;
    m_pinnedToBottom = true;
    settleVisibleRows();
    scrollToBottom();
    restartWarmUp();
}

void ChatTranscriptView::resizeEvent(QResizeEvent *event)
{
    // A list that showed its end keeps showing it when it gets shorter (a status line under it
    // grew to two lines, say).
    const bool pinned = m_pinnedToBottom;
    const bool widthChanged = m_delegate && m_delegate->rowWidth() != viewport()->width();
    if (widthChanged) {
        m_delegate->setRowWidth(viewport()->width());
        doItemsLayout();
        restartWarmUp();
    }
    QListView::resizeEvent(event);
    // Only when the rows keep their width: scrolling to the end at once would lay out every row
    // at a new width on the spot.
    if (pinned && !widthChanged)
        scrollToBottom();
    m_settle.start();
}

void ChatTranscriptView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    bool pointing = false;
    if (index.isValid() && m_delegate)
        pointing = m_delegate->hitTest(index, visualRect(index), point, palette()).kind != ChatBubbleDelegate::Hit::Kind::none;
    viewport()->setCursor(pointing ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QListView::mouseMoveEvent(event);
}

void ChatTranscriptView::mousePressEvent(QMouseEvent *event)
{
    m_pressPoint = event->position().toPoint();
    if (selectionModel() && selectionModel()->hasSelection()) {
        selectionModel()->clearSelection();
        viewport()->update();
    }
    // A press would scroll its row into view once the double-click time is over, which for an
    // answer taller than the view means its top: the card the user just clicked would jump away.
    // The keys still scroll to the row they move to.
    setAutoScroll(false);
    QListView::mousePressEvent(event);
    setAutoScroll(true);
}

void ChatTranscriptView::mouseReleaseEvent(QMouseEvent *event)
{
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !m_delegate)
        return;
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    if (!index.isValid() || indexAt(m_pressPoint) != index)
        return;
    const ChatBubbleDelegate::Hit hit = m_delegate->hitTest(index, visualRect(index), point, palette());
    const ChatBubbleDelegate::Hit pressed = m_delegate->hitTest(index, visualRect(index), m_pressPoint, palette());
    if (hit.kind != pressed.kind || hit.href != pressed.href || hit.suggestion.id != pressed.suggestion.id)
        return;
    switch (hit.kind) {
    case ChatBubbleDelegate::Hit::Kind::link:
        emit linkActivated(hit.href);
        break;
    case ChatBubbleDelegate::Hit::Kind::accept:
        emit acceptRequested(index.row(), hit.suggestion.id);
        break;
    case ChatBubbleDelegate::Hit::Kind::reject:
        emit rejectRequested(index.row(), hit.suggestion.id);
        break;
    case ChatBubbleDelegate::Hit::Kind::none:
        break;
    }
}

void ChatTranscriptView::contextMenuEvent(QContextMenuEvent *event)
{
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    const QString role = index.data(ChatTranscriptModel::MessageRoleRole).toString();
    const QString content = index.data(ChatTranscriptModel::ContentRole).toString();
    const QString text = role == QLatin1String("user") ? content : ChatContent::visibleText(content);
    QMenu menu(this);
    QAction *copy = menu.addAction(tr("Copy Message"));
    copy->setEnabled(!text.isEmpty());
    if (menu.exec(event->globalPos()) == copy)
        QApplication::clipboard()->setText(text);
}

void ChatTranscriptView::keyPressEvent(QKeyEvent *event)
{
    // The list selects nothing by the mouse; Select All selects every message, and Copy copies
    // the selected ones as they are shown, one after another.
    if (model() && selectionModel() && event->matches(QKeySequence::SelectAll)) {
        const int rows = model()->rowCount();
        if (rows > 0)
            selectionModel()->select(QItemSelection(model()->index(0, 0), model()->index(rows - 1, 0)),
                                     QItemSelectionModel::ClearAndSelect);
        viewport()->update();
        event->accept();
        return;
    }
    if (model() && selectionModel() && event->matches(QKeySequence::Copy)) {
        QStringList texts;
        for (int row = 0; row < model()->rowCount(); ++row) {
            const QModelIndex index = model()->index(row, 0);
            if (!selectionModel()->isSelected(index))
                continue;
            const QString content = index.data(ChatTranscriptModel::ContentRole).toString();
            const QString text = index.data(ChatTranscriptModel::MessageRoleRole).toString() == QLatin1String("user")
                ? content
                : ChatContent::visibleText(content);
            if (!text.isEmpty())
                texts << text;
        }
        if (!texts.isEmpty())
            QApplication::clipboard()->setText(texts.join(QStringLiteral("\n\n")));
        event->accept();
        return;
    }
    // Typed text is for the prompt: the chat section hands it on.
    if (!event->text().isEmpty() && event->text().at(0).isPrint()
        && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        event->ignore();
        return;
    }
    QListView::keyPressEvent(event);
}

void ChatTranscriptView::focusOutEvent(QFocusEvent *event)
{
    // The selection is the keyboard's: it ends when the keys go elsewhere (not for a menu).
    if (event->reason() != Qt::PopupFocusReason && selectionModel() && selectionModel()->hasSelection()) {
        selectionModel()->clearSelection();
        viewport()->update();
    }
    QListView::focusOutEvent(event);
}

// ---------------------------------------------------------------------------------------------

ChatMessagesList::ChatMessagesList(LocalAIService *service, ProposalController *proposals, QWidget *parent)
    : QWidget(parent)
    , m_service(service)
    , m_proposals(proposals)
    , m_model(new ChatTranscriptModel(service, this))
    , m_view(new ChatTranscriptView(this))
    , m_empty(new QWidget(this))
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("chatMessagesList"));
    auto *delegate = new ChatBubbleDelegate(proposals, m_view);
    m_view->setBubbleDelegate(delegate);
    m_view->setModel(m_model);

    buildEmptyState();

    m_stack->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(m_view);
    m_stack->addWidget(m_empty);

    followModelChanges(delegate);
    renderPicturesAgainWhenLoaded();
    connectViewActions();
    keepSpinnerTurningWhileGenerating();

    updateEmptyState();
}

// Empty state: logo, title, subtitle.
void ChatMessagesList::buildEmptyState()
{
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(16, 40, 16, 16);
    emptyLayout->setSpacing(12);
    auto *logo = new LogoView(m_empty);
    auto *shadow = new QGraphicsDropShadowEffect(logo);
    shadow->setColor(QColor(0, 0, 0, 38));
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 3);
    logo->setGraphicsEffect(shadow);
    auto *title = new QLabel(tr("Consult Inkwright"), m_empty);
    title->setObjectName(QStringLiteral("emptyTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(17);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto *subtitle = new QLabel(tr("Talk to your document."), m_empty);
    subtitle->setObjectName(QStringLiteral("emptySubtitle"));
    subtitle->setWordWrap(true);
    subtitle->setAlignment(Qt::AlignHCenter);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    QFont subtitleFont = subtitle->font();
    subtitleFont.setPixelSize(13);
    subtitle->setFont(subtitleFont);
    emptyLayout->addWidget(logo, 0, Qt::AlignHCenter);
    emptyLayout->addWidget(title, 0, Qt::AlignHCenter);
    emptyLayout->addWidget(subtitle); // full width, so the wrapped text is not cut
    emptyLayout->addStretch(1);
}

void ChatMessagesList::followModelChanges(ChatBubbleDelegate *delegate)
{
    m_count = m_model->rowCount();
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &ChatMessagesList::countMayHaveChanged);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &ChatMessagesList::countMayHaveChanged);
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        m_view->bubbleDelegate()->forgetAll();
        countMayHaveChanged();
    });
    const auto rowChanged = [this](int row) {
        const QModelIndex index = m_model->index(row);
        // A row that kept its height repaints alone; one that changed it lays the list out now,
        // where it is: a streamed answer grows below the rows in view without scrolling them.
        if (m_view->bubbleDelegate()->ensureLaidOut(index, m_view->bubbleDelegate()->rowWidth(), m_view->palette()))
            m_view->relayoutKeepingPlace(false);
        else
            m_view->update(index);
    };
    connect(m_model, &QAbstractItemModel::dataChanged, this, [rowChanged](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
        for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
            rowChanged(row);
    });
    connect(delegate, &ChatBubbleDelegate::renderReady, this, [this, rowChanged](const QUuid &id) {
        if (const int row = m_model->rowOf(id); row >= 0)
            rowChanged(row);
    });
    connect(m_model, &ChatTranscriptModel::generationEnded, this, &ChatMessagesList::scrollToLastMessage);
    connect(m_proposals, &ProposalController::stateChanged, this, [this] {
        // A failure line changes a card's height; the card the user clicked stays in view.
        m_view->relayoutKeepingPlace();
    });
}

void ChatMessagesList::renderPicturesAgainWhenLoaded()
{
    connect(&RemoteImageLoader::shared(), &RemoteImageLoader::finished, this, [this] {
        // A picture that arrived takes its own room: the answers that show pictures are drawn
        // and measured again.
        bool any = false;
        for (int row = 0; row < m_model->rowCount(); ++row) {
            const ChatMessage &message = m_model->message(row);
            if (message.role != QLatin1String("user") && message.content.contains(QLatin1String("!["))) {
                m_view->bubbleDelegate()->renderAgain(message.id);
                any = true;
            }
        }
        if (!any)
            return;
        m_view->settleVisibleRows();
        m_view->relayoutKeepingPlace();
    });
}

void ChatMessagesList::connectViewActions()
{
    connect(m_view, &ChatTranscriptView::linkActivated, this, [](const QString &href) { AssistantLinks::activate(href); });
    connect(m_view, &ChatTranscriptView::acceptRequested, this, [this](int row, const QString &id) {
        const ChatMessage &message = m_model->message(row);
        if (message.role == QLatin1String("user"))
            return;
        for (const EditSuggestion &suggestion : message.editSuggestions()) {
            if (suggestion.id == id) {
                m_proposals->accept(suggestion, m_document ? m_document() : m_service->activeFileURL());
                return;
            }
        }
    });
    connect(m_view, &ChatTranscriptView::rejectRequested, this, [this](int row, const QString &id) {
        for (const EditSuggestion &suggestion : m_model->message(row).editSuggestions())
            if (suggestion.id == id)
                m_proposals->reject(suggestion);
    });
}

// Keeps the "Writing..." spinner turning.
void ChatMessagesList::keepSpinnerTurningWhileGenerating()
{
    m_spinner.setInterval(60);
    connect(&m_spinner, &QTimer::timeout, this, [this] {
        const int last = m_model->rowCount() - 1;
        if (last >= 0 && m_model->isStreaming(last) && m_model->message(last).content.isEmpty())
            m_view->update(m_model->index(last));
    });
    connect(m_service, &LocalAIService::isGeneratingChanged, this, [this] {
        if (m_service->isGenerating())
            m_spinner.start();
        else
            m_spinner.stop();
    });
    if (m_service->isGenerating())
        m_spinner.start();
}

void ChatMessagesList::updateEmptyState()
{
    m_stack->setCurrentWidget(m_model->rowCount() == 0 ? m_empty : static_cast<QWidget *>(m_view));
}

void ChatMessagesList::countMayHaveChanged()
{
    updateEmptyState();
    const int count = m_model->rowCount();
    if (count == m_count)
        return;
    m_count = count;
    scrollToLastMessage();
}

void ChatMessagesList::scrollToLastMessage()
{
    if (m_model->rowCount() == 0)
        return;
    m_view->scrollToLastMessage();
}
