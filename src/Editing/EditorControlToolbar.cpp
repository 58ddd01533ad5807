/*
 * Builds the editor's top control bar, which shows the file's name with an optional note and
 * project badge, a font-size stepper, a view-mode selector and a theme picker. The bar builds two
 * complete rows, a wide one with labels and the project badge and a compact one without. Setters
 * always update both rows, so they hold the same state, and a stacked layout shows one of them.
 * chooseArrangement picks the wide row whenever its ideal width fits inside the bar's padding, and
 * it runs again on resize, setFile and setViewModes. Both rows forward their choices to the bar's
 * own signals.
 */
#include "EditorControlToolbar.h"

#include "ThemePicker.h"
#include "ViewModeSelector.h"

#include "WidgetKit/Color.h"
#include "WidgetKit/SymbolIcon.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>

#include "Foundation/Settings.h"
#include "WidgetKit/AppTheme.h"

// A one-line label shortened in the middle, so the start of a name and its extension stay.
class ElidedLabel : public QWidget {
public:
    // A fixed vertical policy keeps the label one text line tall, however wide the name is.
    explicit ElidedLabel(QWidget *parent = nullptr) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    void setText(const QString &text)
    {
        m_text = text;
        updateGeometry();
        update();
    }
    QString text() const { return m_text; }
    // The hint is the full text width plus 2 pixels. When the layout gives less than that,
    // paintEvent elides the text.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(m_text) + 2, fontMetrics().height()}; }
    // The minimum leaves room for at least one wide letter on each side of the ellipsis.
    QSize minimumSizeHint() const override { return {fontMetrics().horizontalAdvance(QStringLiteral("W…W")), fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        // Elision is worked out again on every paint from the current width, so resizes need no
        // extra handling. For example, "chapter-one-draft.md" in a narrow box shows as something
        // like "chap…ft.md", which keeps the extension.
        const QString shown = fontMetrics().elidedText(m_text, Qt::ElideMiddle, width());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }

private:
    QString m_text;
};

namespace {
// Sizes are in pixels rather than points, so the chrome text stays the same size whatever the
// screen's font scaling.
QFont uiFont(int pixelSize, QFont::Weight weight)
{
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}
} // namespace

// showsProject decides whether the badge can ever appear. The wide row passes true and the compact
// row passes false.
EditorFileInfo::EditorFileInfo(bool showsProject, QWidget *parent)
    : QWidget(parent)
    , m_name(new ElidedLabel(this))
    , m_badge(new QLabel(this))
    , m_note(new QLabel(this))
    , m_showsProject(showsProject)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    m_name->setObjectName(QStringLiteral("fileName"));
    m_name->setFont(uiFont(13, QFont::DemiBold));
    m_badge->setObjectName(QStringLiteral("projectBadge"));
    m_badge->setFont(uiFont(12, QFont::Bold));
    // The badge background is the accent gold at 15% opacity. The HexArgb name keeps that alpha in
    // the style sheet.
    QColor tint = Color::accentGold();
    tint.setAlphaF(0.15f);
    m_badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 4px; padding: 2px 6px; }")
                               .arg(Color::accentGold().name(), tint.name(QColor::HexArgb)));
    m_badge->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    m_badge->hide();
    m_note->setObjectName(QStringLiteral("fileNote"));
    m_note->setFont(uiFont(12, QFont::Normal));
    m_note->setForegroundRole(QPalette::PlaceholderText);
    m_note->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    m_note->hide();
    // The name takes the leftover space with stretch 1, while the note and badge keep their
    // natural widths because of their Maximum policies.
    layout->addWidget(m_name, 1);
    layout->addWidget(m_note, 0);
    layout->addWidget(m_badge, 0);
}

void EditorFileInfo::setNote(const QString &note, const QString &toolTip)
{
    m_note->setText(note);
    m_note->setToolTip(toolTip);
    // An empty note hides the label, so it takes no space and adds no spacing.
    m_note->setVisible(!note.isEmpty());
}

int EditorFileInfo::noteWidth() const
{
    // The layout spacing is included so a caller can widen the box by exactly the room the note
    // takes up.
    return m_note->sizeHint().width() + layout()->spacing();
}

QString EditorFileInfo::note() const
{
    return m_note->text();
}

void EditorFileInfo::setFile(const QUrl &url, const std::optional<ProjectReference> &project)
{
    // Only the last path component is shown. The tooltip falls back to the full local path when
    // the file has no project or lies outside it.
    m_name->setText(QFileInfo(url.path()).fileName());
    QString tip = url.toLocalFile();
    if (project) {
        if (const std::optional<QString> relative = project->relativePath(url))
            tip = *relative;
    }
    setToolTip(tip);
    const bool badge = m_showsProject && project.has_value();
    if (badge) {
        // The badge names the last component of the project's root path, elided at the right to
        // 140 pixels.
        const QString name = QFileInfo(standardizedPath(project->rootURL)).fileName();
        m_badge->setText(m_badge->fontMetrics().elidedText(name, Qt::ElideRight, 140));
    }
    m_badge->setVisible(badge);
}

QString EditorFileInfo::fileName() const
{
    return m_name->text();
}

bool EditorFileInfo::isBadgeShown() const
{
    // isHidden reflects the label's own flag, so this stays correct even while its row is the one
    // the stack does not show.
    return !m_badge->isHidden();
}

FontSizeAdjuster::FontSizeAdjuster(QWidget *parent)
    : QWidget(parent)
    , m_minus(new QToolButton(this))
    , m_plus(new QToolButton(this))
    , m_label(new QLabel(this))
{
    setObjectName(QStringLiteral("fontSizeAdjuster"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(6);
    m_minus->setObjectName(QStringLiteral("decreaseFontSize"));
    m_plus->setObjectName(QStringLiteral("increaseFontSize"));
    m_minus->setToolTip(tr("Decrease Font Size (Ctrl -)"));
    m_plus->setToolTip(tr("Increase Font Size (Ctrl +)"));
    for (QToolButton *button : {m_minus, m_plus}) {
        button->setAutoRaise(true);
        button->setIconSize(QSize(13, 13));
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 6px; }"));
    }
    QFont mono = uiFont(13, QFont::DemiBold);
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    m_label->setFont(mono);
    // A fixed width keeps the buttons from shifting as the label changes, for example from a
    // one-digit to a two-digit size.
    m_label->setFixedWidth(36);
    m_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_minus);
    layout->addWidget(m_label);
    layout->addWidget(m_plus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_minus, &QToolButton::clicked, this, &FontSizeAdjuster::decrease);
    connect(m_plus, &QToolButton::clicked, this, &FontSizeAdjuster::increase);
    restyle();
    setFontSize(m_size);
    // Restyling is deferred to the next turn of the event loop, so it runs after the current
    // change handlers have returned.
    connect(&Settings::shared(), &Settings::changed, this, [this](const QString &key) {
        if (key == AppThemes::SettingsKey)
            QTimer::singleShot(0, this, &FontSizeAdjuster::restyle);
    });
}

void FontSizeAdjuster::setFontSize(double size)
{
    m_size = size;
    m_label->setText(EditorFontSize::label(size));
}

QString FontSizeAdjuster::labelText() const
{
    return m_label->text();
}

// The adjuster only asks for a new size and leaves m_size unchanged. The label changes when the
// owner calls setFontSize back. At 14 this emits 13, and at the minimum it emits nothing.
void FontSizeAdjuster::decrease()
{
    if (m_size > EditorFontSize::minimum)
        emit sizeChosen(m_size - 1);
}

void FontSizeAdjuster::increase()
{
    if (m_size < EditorFontSize::maximum)
        emit sizeChosen(m_size + 1);
}

void FontSizeAdjuster::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The icons are tinted with WindowText when they are made, so a palette change needs new
    // icons.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        restyle();
}

void FontSizeAdjuster::restyle()
{
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    m_minus->setIcon(SymbolIcon::icon(QStringLiteral("minus"), text, 13));
    m_plus->setIcon(SymbolIcon::icon(QStringLiteral("plus"), text, 13));
}

void FontSizeAdjuster::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the 1-pixel outline on pixel centres, so antialiasing does not
    // blur it across two pixels.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(path, palette().color(QPalette::Base));
    QColor outline = Color::secondary(palette());
    outline.setAlphaF(0.2f);
    painter.setPen(QPen(outline, 1));
    painter.drawPath(path);
}

EditorControlToolbar::EditorControlToolbar(QWidget *parent)
    : QWidget(parent)
    , m_stack(new QStackedLayout)
{
    setObjectName(QStringLiteral("editorControlToolbar"));
    // Both rows exist for the bar's whole life. Switching between them only changes which one the
    // stack shows.
    m_wide = buildRow(true);
    m_compact = buildRow(false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->addLayout(m_stack);
    m_stack->addWidget(m_wide.widget);
    m_stack->addWidget(m_compact.widget);
    // Horizontally the bar accepts any width it is given, and chooseArrangement adapts the content
    // to that width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

EditorControlToolbar::Row EditorControlToolbar::buildRow(bool wide)
{
    Row row;
    row.widget = new QWidget(this);
    auto *layout = new QHBoxLayout(row.widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(wide ? 12 : 10);
    row.info = new EditorFileInfo(wide, row.widget);
    // These bounds must match the bases in setNote, which are 220 for the wide row and 180 for the
    // compact row.
    row.info->setMinimumWidth(wide ? 120 : 80);
    row.info->setMaximumWidth(wide ? 220 : 180);
    row.info->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    row.fontSize = new FontSizeAdjuster(row.widget);
    row.modes = new ViewModeSelector(row.widget);
    row.modes->setShowsLabels(wide);
    row.theme = new ThemePicker(row.widget);
    row.theme->setShowsLabels(wide);
    // The name box keeps its ideal width (within its bounds); the space left goes between.
    layout->addWidget(row.info, 0);
    layout->addStretch(1);
    layout->addWidget(row.fontSize, 0, Qt::AlignVCenter);
    layout->addWidget(row.modes, 0, Qt::AlignVCenter);
    layout->addWidget(row.theme, 0, Qt::AlignVCenter);
    connect(row.modes, &ViewModeSelector::modeChosen, this, &EditorControlToolbar::viewModeChosen);
    connect(row.fontSize, &FontSizeAdjuster::sizeChosen, this, &EditorControlToolbar::fontSizeChosen);
    return row;
}

void EditorControlToolbar::setFile(const QUrl &url, const std::optional<ProjectReference> &project)
{
    m_wide.info->setFile(url, project);
    m_compact.info->setFile(url, project);
    chooseArrangement();
}

void EditorControlToolbar::setNote(const QString &note, const QString &toolTip)
{
    // The note gets room of its own beside the name, which would otherwise shrink to a letter.
    for (const Row &row : {m_wide, m_compact}) {
        row.info->setNote(note, toolTip);
        // The maximum grows by the note's width. For example, a note 60 pixels wide plus 8 pixels
        // of spacing raises the wide row's cap from 220 to 288.
        const int base = row.info == m_wide.info ? 220 : 180;
        row.info->setMaximumWidth(base + (note.isEmpty() ? 0 : row.info->noteWidth()));
    }
}

QString EditorControlToolbar::note() const
{
    return m_wide.info->note();
}

void EditorControlToolbar::setViewModes(const QList<ViewMode> &available, ViewMode current)
{
    // Both rows get the same modes, so switching arrangement never shows a stale selection.
    for (Row *row : {&m_wide, &m_compact}) {
        row->modes->setAvailableModes(available);
        row->modes->setViewMode(current);
    }
    chooseArrangement();
}

void EditorControlToolbar::setFontSize(double size)
{
    m_wide.fontSize->setFontSize(size);
    m_compact.fontSize->setFontSize(size);
}

bool EditorControlToolbar::isCompact() const
{
    return m_stack->currentWidget() == m_compact.widget;
}

ViewModeSelector *EditorControlToolbar::viewModeSelector() const
{
    // These accessors follow the row shown now, so the result can change after a resize. Callers
    // should not hold on to it.
    return isCompact() ? m_compact.modes : m_wide.modes;
}

ThemePicker *EditorControlToolbar::themePicker() const
{
    return isCompact() ? m_compact.theme : m_wide.theme;
}

FontSizeAdjuster *EditorControlToolbar::fontSizeAdjuster() const
{
    return isCompact() ? m_compact.fontSize : m_wide.fontSize;
}

EditorFileInfo *EditorControlToolbar::fileInfo() const
{
    return isCompact() ? m_compact.info : m_wide.info;
}

QSize EditorControlToolbar::sizeHint() const
{
    // The extra 32 and 16 are the layout margins set in the constructor, 16 on each side and 8
    // above and below.
    return {m_wide.widget->sizeHint().width() + 32, m_wide.widget->sizeHint().height() + 16};
}

QSize EditorControlToolbar::minimumSizeHint() const
{
    // A zero minimum width means the bar never forces the window wider. Narrow widths fall back to
    // the compact row, which may itself be clipped.
    return {0, m_wide.widget->sizeHint().height() + 16};
}

void EditorControlToolbar::chooseArrangement()
{
    // The wide row's ideal width against what the bar leaves inside its padding.
    const bool wide = m_wide.widget->sizeHint().width() <= width() - 32;
    m_stack->setCurrentWidget(wide ? m_wide.widget : m_compact.widget);
}

void EditorControlToolbar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The base resize runs first, so width() already holds the new size when the row is chosen.
    chooseArrangement();
}

void EditorControlToolbar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The whole bar is filled with the chrome colour, behind both rows and the margins.
    painter.fillRect(rect(), Color::chromeBackground(palette()));
}
