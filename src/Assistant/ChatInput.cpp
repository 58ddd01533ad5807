/*
 * Builds the chat's bottom strip: a rounded surface holding a status icon or spinner, the growing
 * prompt field and a round send/stop button, with the context status, a retry link and a
 * clear-chat row below it. ChatPromptEdit turns a plain Return into submitted and sets its own
 * fixed height from its laid-out lines, up to maxPromptLines. ChatInput owns a
 * ChatSessionController built over the service and the workspace's active file and project, and
 * routes the field and buttons to it and to LocalAIService. Every service or session signal it
 * listens to lands in refresh, which recomputes placeholder, icon, editability, focus and button
 * mode from current state. A prompt leaves the field as it is sent and may come back through
 * promptReturned into takeBack.
 */
#include "ChatInput.h"

#include <QtMath>

#include "WidgetKit/BusyIndicator.h"
#include "Services/ChatSessionController.h"
#include "Services/LocalAIService.h"
#include "WidgetKit/Color.h"
#include "WidgetKit/SymbolIcon.h"
#include "Workspace/WorkspaceState.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The field stops growing at this many visual lines; past it the vertical scroll bar takes over.
// Both sizeHint and updateHeight clamp to it.
constexpr int maxPromptLines = 5;

// The rounded surface behind the input row.
class InputSurface : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // A pill of radius 18 filled with the palette's Base colour and outlined in the text colour at
    // 16% alpha; the half-pixel inset puts the 1-pixel pen on whole pixels.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor stroke = palette().color(QPalette::WindowText);
        stroke.setAlphaF(0.16f);
        painter.setPen(QPen(stroke, 1));
        painter.setBrush(palette().color(QPalette::Base));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    }
};

// The round send/stop button.
class SendButton : public QToolButton {
public:
    // send shows the return glyph, stop a filled square while an answer streams, preparing a
    // turning arc and no disc while the context is gathered.
    enum class Mode { send, stop, preparing };
    explicit SendButton(QWidget *parent)
        : QToolButton(parent)
    {
        setFixedSize(22, 22);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        // Each 50 ms tick turns the arc by 30 degrees, so a full turn takes 12 ticks, 600 ms; the
        // timer runs only in preparing mode.
        m_timer.setInterval(50);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }
    // Starting and stopping the timer here ties the spinner to the mode: leaving preparing ends
    // its repaints.
    void setMode(Mode mode)
    {
        m_mode = mode;
        if (mode == Mode::preparing)
            m_timer.start();
        else
            m_timer.stop();
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // QPainter angles are in sixteenths of a degree and run counter-clockwise, so the negated
        // m_angle turns the 100-degree arc clockwise.
        if (m_mode == Mode::preparing) {
            const QRectF spin = box.adjusted(5, 5, -5, -5);
            painter.setPen(QPen(Color::secondary(palette()), 2, Qt::SolidLine, Qt::RoundCap));
            painter.drawArc(spin, -m_angle * 16, 100 * 16);
            return;
        }
        // A disabled button (empty prompt, server not running) draws no gold disc, only the glyph
        // in the disabled text colour.
        const bool active = isEnabled();
        if (active) {
            QColor glow = Color::accentGold();
            glow.setAlphaF(0.2f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(glow);
            // The pale copy one pixel lower gives a soft shadow under the gold disc.
            painter.drawEllipse(box.translated(0, 1));
            painter.setBrush(Color::accentGold());
            painter.drawEllipse(box);
        }
        const QColor glyph = active ? QColor(Qt::white) : palette().color(QPalette::Disabled, QPalette::WindowText);
        const QString name = m_mode == Mode::stop ? QStringLiteral("stop.fill") : QStringLiteral("return");
        const int side = m_mode == Mode::stop ? 10 : 12;
        const QPixmap pixmap = SymbolIcon::pixmap(name, glyph, side, devicePixelRatioF());
        // Centres the glyph: for the 22-pixel button and the 12-pixel return glyph the offset is
        // (22 - 12) / 2 = 5 on each axis, for the 10-pixel stop glyph 6.
        painter.drawPixmap(QPointF((width() - side) / 2.0, (height() - side) / 2.0), pixmap);
    }

private:
    Mode m_mode = Mode::send;
    QTimer m_timer;
    int m_angle = 0;
};

// The one rule for an empty prompt: whitespace alone never enables the send button.
QString trimmedPrompt(const QString &text)
{
    return text.trimmed();
}

} // namespace

// ---------------------------------------------------------------------------------------------

ChatPromptEdit::ChatPromptEdit(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("chatPrompt"));
    setFrameShape(QFrame::NoFrame);
    // Tab moves the focus on instead of inserting a tab character.
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QFont font = this->font();
    font.setPixelSize(14);
    setFont(font);
    document()->setDocumentMargin(2);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // A fixed vertical policy: the height comes only from setFixedHeight in updateHeight, not from
    // the layout.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Every edit measures the field again; the call just below measures it once, so an empty field
    // starts one line tall.
    connect(document(), &QTextDocument::contentsChanged, this, &ChatPromptEdit::updateHeight);
    updateHeight();
}

QSize ChatPromptEdit::sizeHint() const
{
    // For QPlainTextEdit the document layout's height is a count of lines, not pixels, hence the
    // clamp to 1..5; with 17-pixel line spacing, 3 lines give 3 * 17 + 6 = 57 pixels.
    const int lines = std::clamp(int(document()->documentLayout()->documentSize().height()), 1, maxPromptLines);
    return QSize(200, lines * fontMetrics().lineSpacing() + 6);
}

QSize ChatPromptEdit::minimumSizeHint() const
{
    // Never shorter than one line plus the same 6 pixels as sizeHint.
    return QSize(60, fontMetrics().lineSpacing() + 6);
}

// Takes the larger of two heights: the line count times the font's line spacing, and the real
// laid-out height of the first maxPromptLines lines plus margins and frame.
void ChatPromptEdit::updateHeight()
{
    // QPlainTextEdit counts its document size in lines.
    int lines = 0;
    qreal linesHeight = 0; // of the first maxPromptLines lines, as laid out
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout *layout = block.layout();
        // A block with no layout yet, or an empty one, counts as one line at the font's line
        // spacing.
        const int count = std::max(1, layout ? layout->lineCount() : 1);
        // Only the first maxPromptLines visual lines add to the height, across blocks; blocks that
        // wrap to 3 and 4 lines add 3 lines and then 2.
        for (int i = 0; i < count && lines + i < maxPromptLines; ++i)
            linesHeight += layout && i < layout->lineCount() ? layout->lineAt(i).height() : fontMetrics().lineSpacing();
        // This counts every visual line, so it is clamped right after the loop.
        lines += count;
    }
    lines = std::clamp(lines, 1, maxPromptLines);
    // The lines shown must fit whole with the document's margins, or a scroll bar appears.
    const int whole = qCeil(linesHeight + 2 * document()->documentMargin()) + 2 * frameWidth() + 1;
    // For 2 lines of 17.3 pixels, margins of 2 and no frame: ceil(34.6 + 4) + 1 = 40, against 2 *
    // 17 + 6 = 40 by line spacing.
    setFixedHeight(std::max(lines * fontMetrics().lineSpacing() + 6, whole));
}

// Plain Return or Enter submits and leaves the text alone; Shift+Return inserts a newline; Return
// with only Alt, Control or Meta falls through to QPlainTextEdit's own handling.
void ChatPromptEdit::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && !(event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier))) {
        // Accepted and returned, so the base class never also inserts a line break for the
        // submitting key.
        event->accept();
        emit submitted();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && (event->modifiers() & Qt::ShiftModifier)) {
        // Inserted here as a plain newline, a new block, rather than left to the base class's
        // handling of Shift+Return.
        insertPlainText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------

ChatInput::ChatInput(LocalAIService *service, WorkspaceState *workspace, QWidget *parent)
    : QWidget(parent)
    , m_service(service)
    , m_session(new ChatSessionController(
          *service,
          {[workspace] { return workspace->activeFileURL(); }, [workspace] { return workspace->activeProject(); }},
          this))
    , m_field(new ChatPromptEdit)
    , m_send(new SendButton(nullptr))
    , m_statusIcon(new QLabel)
    , m_spinner(new BusyIndicator(12))
    , m_status(new QLabel)
    , m_retry(new QPushButton(tr("Retry Local AI")))
    , m_clear(new QPushButton(tr("Clear Chat")))
    , m_inputRow(new InputSurface)
    , m_clearRow(new QWidget)
{
    setObjectName(QStringLiteral("chatInput"));
    setAutoFillBackground(true);
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_retry->setObjectName(QStringLiteral("retryButton"));
    m_clear->setObjectName(QStringLiteral("clearChatButton"));
    m_status->setObjectName(QStringLiteral("contextStatus"));
    // Mouse-only controls: while an answer streams the disabled field hands focus on, and a
    // button that took it would be pressed by the next space ("Clear Chat" empties the history).
    for (QAbstractButton *button : {static_cast<QAbstractButton *>(m_send), static_cast<QAbstractButton *>(m_retry),
                                    static_cast<QAbstractButton *>(m_clear)})
        button->setFocusPolicy(Qt::NoFocus);
    // A fixed 14 x 14 box so the row does not shift when the 13-pixel sparkles and the 12-pixel
    // warning swap.
    m_statusIcon->setFixedSize(14, 14);
    m_statusIcon->setAlignment(Qt::AlignCenter);

    // Left to right: status icon and spinner (refresh shows only one of them), the field taking
    // all spare width, then the send button held to the bottom so it stays level with the last
    // line as the field grows.
    auto *row = new QHBoxLayout(m_inputRow);
    row->setContentsMargins(12, 8, 10, 8);
    row->setSpacing(6);
    row->addWidget(m_statusIcon, 0, Qt::AlignVCenter);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    row->addWidget(m_field, 1, Qt::AlignVCenter);
    row->addSpacing(4);
    row->addWidget(m_send, 0, Qt::AlignBottom);

    QFont statusFont = m_status->font();
    statusFont.setPixelSize(11);
    m_status->setFont(statusFont);
    // Shown as plain text, so a status or error string is never read as markup.
    m_status->setForegroundRole(QPalette::PlaceholderText);
    m_status->setTextFormat(Qt::PlainText);
    // An error says what went wrong: all of it, on as many lines as it takes.
    m_status->setWordWrap(true);
    m_status->setContentsMargins(16, 0, 16, 6);

    // Flat, underlined and in the Link colour, the retry button reads as a link.
    m_retry->setFlat(true);
    m_retry->setCursor(Qt::PointingHandCursor);
    QFont retryFont = m_retry->font();
    retryFont.setPixelSize(12);
    retryFont.setWeight(QFont::Medium);
    retryFont.setUnderline(true);
    m_retry->setFont(retryFont);
    m_retry->setForegroundRole(QPalette::Link);

    m_clear->setFlat(true);
    m_clear->setCursor(Qt::PointingHandCursor);
    m_clear->setToolTip(tr("Clear Chat History"));
    QFont clearFont = m_clear->font();
    clearFont.setPixelSize(11);
    m_clear->setFont(clearFont);
    // Drawn in the palette's secondary colour at this moment; changeEvent draws it again on a
    // palette change.
    m_clear->setIcon(SymbolIcon::icon(QStringLiteral("trash"), Color::secondary(palette()), 12));
    m_clear->setIconSize(QSize(12, 12));
    auto *clearLayout = new QHBoxLayout(m_clearRow);
    clearLayout->setContentsMargins(16, 2, 12, 8);
    // The stretch pushes Clear Chat to the right edge of its row.
    clearLayout->addStretch(1);
    clearLayout->addWidget(m_clear);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 6);
    layout->setSpacing(4);
    layout->addWidget(m_inputRow);
    layout->addWidget(m_status);
    layout->addWidget(m_retry, 0, Qt::AlignHCenter);
    layout->addWidget(m_clearRow);

    // Return in the field calls send directly; the button goes through sendOrStop, so the same
    // button stops a streaming answer.
    connect(m_field, &ChatPromptEdit::submitted, this, &ChatInput::send);
    // Each edit re-evaluates canSend, which enables or disables the send button.
    connect(m_field, &QPlainTextEdit::textChanged, this, &ChatInput::refresh);
    connect(m_send, &QToolButton::clicked, this, &ChatInput::sendOrStop);
    connect(m_retry, &QPushButton::clicked, this, &ChatInput::retryLocalAI);
    connect(m_clear, &QPushButton::clicked, this, &ChatInput::clearChat);
    // Each of these changes something refresh shows: placeholder, icon, editability, button mode,
    // status line or the clear row.
    for (auto signal : {&LocalAIService::isServerRunningChanged, &LocalAIService::serverStatusChanged,
                        &LocalAIService::isGeneratingChanged, &LocalAIService::contextStatusChanged,
                        &LocalAIService::chatMessagesChanged})
        connect(service, signal, this, &ChatInput::refresh);
    connect(m_session, &ChatSessionController::preparingChanged, this, &ChatInput::refresh);
    // A refused prompt comes back into the field; sendFinished is forwarded signal to signal.
    connect(m_session, &ChatSessionController::promptReturned, this, &ChatInput::takeBack);
    connect(m_session, &ChatSessionController::sendFinished, this, &ChatInput::sendFinished);
    // Sets the whole strip once from the service's state at construction.
    refresh();
}

QString ChatInput::text() const
{
    return m_field->toPlainText();
}

void ChatInput::setText(const QString &text)
{
    m_field->setPlainText(text);
    m_field->moveCursor(QTextCursor::End);
}

bool ChatInput::isPreparingContext() const
{
    return m_session->isPreparing();
}

bool ChatInput::isStarting() const
{
    // Starting is recognised only by the service's status text equalling StartingStatus.
    return m_service->serverStatus() == StartingStatus;
}

bool ChatInput::isOffline() const
{
    // Not running and not starting; refresh shows the retry button only then.
    return !isStarting() && !m_service->isServerRunning();
}

bool ChatInput::canSend() const
{
    // Drives the button's enabled state; send itself asks the session controller's canSend
    // instead.
    return !trimmedPrompt(text()).isEmpty() && m_service->isServerRunning();
}

void ChatInput::refresh()
{
    // Recomputes the whole strip from scratch on every call, so the order and number of signals
    // that trigger it do not matter.
    const bool generating = m_service->isGenerating();
    const bool running = m_service->isServerRunning();
    const bool preparing = m_session->isPreparing();

    QString placeholder;
    // Starting wins over running, which wins over offline.
    if (isStarting())
        placeholder = tr("Initializing Inkwright...");
    else if (running)
        placeholder = tr("Discuss with Inkwright...");
    else
        placeholder = tr("Inkwright is offline...");
    m_field->setPlaceholderText(placeholder);

    // The spinner and the status icon are never visible together.
    m_spinner->setVisible(isStarting());
    m_statusIcon->setVisible(!isStarting());
    if (!isStarting()) {
        QColor warning(Qt::red);
        warning.setAlphaF(0.8f);
        const QPixmap icon = running
            ? SymbolIcon::pixmap(QStringLiteral("sparkles"), Color::accentGold(), 13, devicePixelRatioF())
            : SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle.fill"), warning, 12, devicePixelRatioF());
        m_statusIcon->setPixmap(icon);
        // Records the name of the symbol shown as a property beside the pixmap.
        m_statusIcon->setProperty("symbol", running ? QStringLiteral("sparkles") : QStringLiteral("exclamationmark.triangle.fill"));
    }

    // The field is usable only while the server runs and no answer is being generated or prepared.
    const bool editable = running && !generating && !preparing;
    // Moved only when the field is enabled and focused, so repeated refreshes while disabled do
    // not set the flag again.
    if (!editable && m_field->isEnabled() && m_field->hasFocus()) {
        // Held here, not handed on by Qt to the next widget (the editor, say): what the user
        // types meanwhile goes nowhere.
        setFocus(Qt::OtherFocusReason);
        m_fieldLostFocus = true;
    }
    // Both read-only and disabled, so neither keys nor the mouse change the text meanwhile.
    m_field->setReadOnly(!editable);
    m_field->setEnabled(editable);
    if (editable && m_fieldLostFocus) {
        m_fieldLostFocus = false;
        // Unless the user put the focus somewhere else meanwhile.
        QWidget *focused = QApplication::focusWidget();
        // The focus widget is this strip when it has kept the focus since the field was disabled.
        if (!focused || focused == this)
            m_field->setFocus(Qt::OtherFocusReason);
    }

    // The static cast holds because the constructor creates m_send as a SendButton.
    auto *button = static_cast<SendButton *>(m_send);
    // Generating wins over preparing: while an answer streams the button is always an enabled stop
    // button.
    if (generating) {
        button->setMode(SendButton::Mode::stop);
        button->setEnabled(true);
        button->setToolTip(tr("Stop"));
    } else if (preparing) {
        button->setMode(SendButton::Mode::preparing);
        button->setEnabled(false);
        button->setToolTip(QString());
    } else {
        button->setMode(SendButton::Mode::send);
        // In send mode the button is enabled only for a non-blank prompt while the server runs.
        button->setEnabled(canSend());
        button->setToolTip(tr("Send"));
    }

    const QString status = m_service->contextStatus();
    m_status->setText(status);
    m_status->setToolTip(status);
    // The status line takes no room when the service reports no context status.
    m_status->setVisible(!status.isEmpty());
    m_retry->setVisible(isOffline());
    const bool hasMessages = !m_service->chatMessages().isEmpty();
    m_clearRow->setVisible(hasMessages);
    // The bottom margin is 2 pixels when the clear row sits under the field and 16 when there is
    // no history and so no row.
    if (auto *box = qobject_cast<QVBoxLayout *>(layout()))
        box->setContentsMargins(12, 8, 12, hasMessages ? 2 : 16);
}

void ChatInput::send()
{
    // The session controller decides whether this text can go; a refused check leaves the field
    // untouched.
    if (!m_session->canSend(text()))
        return;
    const QString prompt = text();
    // Cleared before the hand-off; if the session refuses the prompt later, takeBack puts it back.
    m_field->clear();
    m_session->send(prompt);
}

void ChatInput::takeBack(const QString &prompt)
{
    // What the user typed meanwhile stays after it.
    const QString typed = text();
    // Returning "Fix the intro" while "and the title" was typed gives "Fix the intro\nand the
    // title"; with nothing typed, the prompt alone.
    setText(typed.isEmpty() ? prompt : prompt + QLatin1Char('\n') + typed);
}

void ChatInput::sendOrStop()
{
    // While generating the button only stops, and cancels only when the service has a generation
    // task; otherwise the click does nothing.
    if (m_service->isGenerating()) {
        if (m_service->hasGenerationTask())
            m_service->cancelGeneration();
        return;
    }
    send();
}

void ChatInput::retryLocalAI()
{
    m_service->startServer();
}

void ChatInput::clearChat()
{
    // Empties the history, then saves the session for the active file when there is one, so the
    // cleared history is what that file's session holds.
    m_service->setChatMessages({});
    if (const std::optional<QUrl> url = m_service->activeFileURL())
        m_service->saveSession(*url);
}

void ChatInput::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The icon is drawn in the theme's colour: a theme change draws it again.
    if (event->type() == QEvent::PaletteChange)
        m_clear->setIcon(SymbolIcon::icon(QStringLiteral("trash"), Color::secondary(palette()), 12));
}
