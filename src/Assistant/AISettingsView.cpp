/*
 * Builds a fixed-size form for choosing the local model and keeps it in step with three sources:
 * the stored selection in Settings, the service's generating, running and active-model state, and
 * the machine's memory. Every change leads to refresh, which rebuilds the picker rows for the
 * current memory. It then recomputes the model details, memory warning, engine line, footer and
 * Apply button through AISettingsRules. Apply cancels any generation and restarts the server
 * without waiting, and colours are reapplied when the palette changes.
 */
#include "AISettingsView.h"

#include "Foundation/Settings.h"
#include "Services/AISettingsRules.h"
#include "Services/LocalAIService.h"
#include "WidgetKit/Color.h"
#include "WidgetKit/SymbolIcon.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Plain text format keeps model names and messages from being read as rich text.
QLabel *sized(QLabel *label, int pixels, bool bold = false)
{
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setBold(bold);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    return label;
}
} // namespace

AISettingsView::AISettingsView(LocalAIService *service, QWidget *parent)
    : QWidget(parent)
    , m_service(service)
    , m_memory([] { return AIModelOption::installedPhysicalMemory(); })
    , m_reportedMemory([] { return AIModelOption::reportedPhysicalMemory(); })
    , m_environment(QProcessEnvironment::systemEnvironment())
    , m_picker(new QComboBox(this))
    , m_name(sized(new QLabel(this), 14, true))
    , m_details(sized(new QLabel(this), 11))
    , m_summary(sized(new QLabel(this), 12))
    , m_warning(new QWidget(this))
    , m_warningIcon(new QLabel(m_warning))
    , m_warningText(sized(new QLabel(m_warning), 11))
    , m_memoryValue(new QLabel(this))
    , m_engineValue(new QLabel(this))
    , m_apply(new QPushButton(tr("Apply and Restart Local AI"), this))
    , m_footer(sized(new QLabel(this), 11))
{
    setObjectName(QStringLiteral("aiSettings"));
    m_picker->setObjectName(QStringLiteral("modelPicker"));
    m_apply->setObjectName(QStringLiteral("applyRestartButton"));
    m_apply->setMinimumWidth(m_apply->sizeHint().width() + 24);
    m_summary->setWordWrap(true);
    m_footer->setWordWrap(true);
    m_engineValue->setWordWrap(true);
    m_engineValue->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *warningLayout = new QHBoxLayout(m_warning);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    warningLayout->setSpacing(5);
    warningLayout->addWidget(m_warningIcon);
    warningLayout->addWidget(m_warningText, 1);

    auto *details = new QWidget(this);
    auto *detailsLayout = new QVBoxLayout(details);
    detailsLayout->setContentsMargins(0, 4, 0, 4);
    detailsLayout->setSpacing(5);
    detailsLayout->addWidget(m_name);
    detailsLayout->addWidget(m_details);
    detailsLayout->addWidget(m_summary);
    detailsLayout->addWidget(m_warning);

    auto *section = new QGroupBox(tr("Local AI Model"), this);
    auto *form = new QFormLayout(section);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setVerticalSpacing(10);
    form->addRow(tr("Model"), m_picker);
    form->addRow(QString(), details);
    form->addRow(tr("This computer"), m_memoryValue);
    form->addRow(tr("Answers from"), m_engineValue);
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(m_apply);
    form->addRow(buttonRow);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 8 + 12, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(section);
    layout->addWidget(m_footer);
    layout->addStretch(1);
    setFixedSize(520, 390);

    // rebuildPicker clears and refills the combo box, which fires this signal. Without the flag,
    // each rebuild would store the cleared picker's empty data as the selection and call refresh
    // again from inside refresh.
    connect(m_picker, &QComboBox::currentIndexChanged, this, [this] {
        if (m_rebuilding)
            return;
        Settings::shared().setValue(kAIModelSelectionKey, m_picker->currentData().toString());
        refresh();
    });
    // Reacts when any writer changes the selection key in Settings.
    connect(&Settings::shared(), &Settings::changed, this, [this](const QString &key) {
        if (key == kAIModelSelectionKey)
            refresh();
    });
    connect(m_apply, &QPushButton::clicked, this, &AISettingsView::applyAndRestart);
    for (auto signal : {&LocalAIService::isGeneratingChanged, &LocalAIService::isServerRunningChanged,
                        &LocalAIService::activeModelChanged})
        connect(m_service, signal, this, &AISettingsView::refresh);

    applyColours();
    refresh();
}

// The one function replaces both memory figures, so tests see the same value in the rows, the
// warning and the memory line.
void AISettingsView::setPhysicalMemoryProvider(std::function<quint64()> provider)
{
    m_memory = provider;
    m_reportedMemory = std::move(provider);
    refresh();
}

QString AISettingsView::selection() const
{
    return Settings::shared().string(kAIModelSelectionKey, kAutomaticModelSelection);
}

void AISettingsView::setSelection(const QString &tag)
{
    // A tag with no row, for instance one the current memory does not offer, leaves the picker as
    // it is.
    const int index = m_picker->findData(tag);
    if (index >= 0)
        m_picker->setCurrentIndex(index);
}

void AISettingsView::rebuildPicker()
{
    m_rebuilding = true;
    // Rows depend on memory, so the list can differ from one rebuild to the next.
    const quint64 memory = m_memory();
    const QString current = selection();
    m_picker->clear();
    for (const AISettingsRules::PickerRow &row : AISettingsRules::pickerRows(memory))
        m_picker->addItem(row.label, row.tag);
    // An unknown stored value matches no row: none is selected.
    m_picker->setCurrentIndex(m_picker->findData(current));
    m_rebuilding = false;
}

void AISettingsView::refresh()
{
    rebuildPicker();
    const quint64 memory = m_memory();
    // The stored tag, which may be the automatic choice, is resolved to a concrete model for this
    // memory before anything is shown.
    const AIModelOption model = AISettingsRules::resolvedSelection(selection(), memory);
    m_name->setText(model.displayName);
    m_details->setText(AISettingsRules::detailsLine(model));
    m_summary->setText(model.summary);
    const std::optional<QString> warning = AISettingsRules::memoryWarning(model, memory);
    m_warning->setVisible(warning.has_value());
    m_warningText->setText(warning.value_or(QString()));
    // The line states the memory as reported, in whole GiB rounded down; the model choice
    // above goes by the installed size.
    m_memoryValue->setText(AISettingsRules::memoryLine(m_reportedMemory()));
    const AISettingsRules::Engine engine = AISettingsRules::engine(m_environment, model);
    m_engineValue->setText(AISettingsRules::engineLine(engine));
    m_footer->setText(AISettingsRules::footer(engine));
    // The rules weigh the service's generating and running state together with the resolved model
    // and the active one.
    m_apply->setEnabled(AISettingsRules::applyEnabled(m_service->isGenerating(), m_service->isServerRunning(), model,
                                                      m_service->activeModel()));
}

void AISettingsView::applyAndRestart()
{
    // A call made in code, not by a click, obeys the same enabled state as the button.
    if (!m_apply->isEnabled())
        return;
    m_service->cancelGeneration();
    // Never waits here: the status reads "Stopping…" and then "Starting…".
    m_service->restartServer();
    // Refreshed at once, so the button and lines reflect the restart request without waiting for
    // the service's signals.
    refresh();
}

QString AISettingsView::warningText() const
{
    // Empty whenever the warning row is hidden, whatever text the label still holds.
    return m_warning->isHidden() ? QString() : m_warningText->text();
}

QString AISettingsView::memoryText() const
{
    return m_memoryValue->text();
}

QString AISettingsView::engineText() const
{
    return m_engineValue->text();
}

void AISettingsView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Style sheets hold fixed colour names, so they are rebuilt when the palette changes, for
    // example on a switch between light and dark appearance.
    if (event->type() == QEvent::PaletteChange)
        applyColours();
}

void AISettingsView::applyColours()
{
    // The warning stays orange under every palette; only the secondary text colour follows the
    // palette.
    const QColor orange(0xf0, 0x8c, 0x00);
    m_warningText->setStyleSheet(QStringLiteral("color: %1;").arg(orange.name()));
    // Rendered at the widget's device pixel ratio so the 12-pixel icon stays sharp on high-density
    // screens.
    m_warningIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle.fill"), orange, 12,
                                                devicePixelRatioF()));
    const QColor secondary = Color::secondary(palette());
    m_details->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name()));
    m_footer->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name()));
}
