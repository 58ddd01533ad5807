#include "SegmentedControl.h"

#include "Color.h"
#include "SymbolIcon.h"

#include <QApplication>
#include <QButtonGroup>
#include <QTimer>

#include "Foundation/Settings.h"
#include "AppTheme.h"
#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>

SegmentedControl::SegmentedControl(int labelGap, QWidget *parent)
    : QFrame(parent)
    , m_labelGap(labelGap)
    , m_layout(new QHBoxLayout(this))
    , m_group(new QButtonGroup(this))
{
    setObjectName(QStringLiteral("segmentedControl"));
    m_layout->setContentsMargins(3, 3, 3, 3);
    m_layout->setSpacing(4);
    // Checks are managed here: a mode that is not offered highlights no segment.
    m_group->setExclusive(false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The window applies a new theme on the same setting change; restyle once it has.
    connect(&Settings::shared(), &Settings::changed, this, [this](const QString &key) {
        if (key == AppThemes::SettingsKey)
            QTimer::singleShot(0, this, &SegmentedControl::restyle);
    });
}

void SegmentedControl::setSegments(const QList<Segment> &segments)
{
    qDeleteAll(m_buttons);
    m_buttons.clear();
    m_segments = segments;
    for (const Segment &segment : segments) {
        auto *button = new QToolButton(this);
        button->setObjectName(QStringLiteral("segment_") + segment.id);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::TabFocus);
        button->setToolTip(segment.toolTip);
        if (segment.accessibleLabel)
            button->setAccessibleName(segment.label);
        m_group->addButton(button);
        m_layout->addWidget(button);
        m_buttons.append(button);
        const QString id = segment.id;
        connect(button, &QToolButton::clicked, this, [this, id] {
            // The highlight follows the bound value, not the click itself.
            setSelected(m_selected);
            emit segmentClicked(id);
        });
    }
    restyle();
}

void SegmentedControl::setShowsLabels(bool shows)
{
    if (m_showsLabels == shows)
        return;
    m_showsLabels = shows;
    restyle();
}

void SegmentedControl::setSelected(const QString &id)
{
    m_selected = id;
    restyle();
}

QToolButton *SegmentedControl::button(const QString &id) const
{
    for (int i = 0; i < m_segments.size(); ++i) {
        if (m_segments[i].id == id)
            return m_buttons[i];
    }
    return nullptr;
}

void SegmentedControl::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    // Style sheets keep the widget's own palette; the application palette carries the theme.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && !m_restyling)
        restyle();
}

void SegmentedControl::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    // A new application palette (the theme applied at start) is announced to windows only; a
    // widget whose palette its style sheet holds hears nothing of it. The icons are drawn from
    // the application palette, so they follow the window's news.
    QWidget *top = window();
    if (top != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = top;
        top->installEventFilter(this);
        restyle();
    }
}

bool SegmentedControl::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watchedWindow && event->type() == QEvent::ApplicationPaletteChange && !m_restyling)
        restyle();
    return QFrame::eventFilter(watched, event);
}

void SegmentedControl::restyle()
{
    m_restyling = true;
    const QPalette theme = QApplication::palette();
    const QColor secondary = Color::secondary(theme);
    QColor container = theme.color(QPalette::WindowText);
    container.setAlphaF(0.08f);
    const QColor accent = Color::accentGold();
    const QColor fill = Color::selectedSegmentFill();
    setStyleSheet(QStringLiteral("#segmentedControl { background: %1; border-radius: 8px; }"
                                 "QToolButton { border: none; border-radius: 6px; color: %2; font-size: 13px;"
                                 " font-weight: 600; padding: %4; }"
                                 "QToolButton:checked { background: %3; color: %5; }"
                                 "QToolButton:hover:!checked { background: rgba(127,127,127,0.12); }")
                      .arg(container.name(QColor::HexArgb), secondary.name(QColor::HexArgb), fill.name(),
                           m_showsLabels ? QStringLiteral("5px 10px") : QStringLiteral("5px 4px"), accent.name()));
    for (int i = 0; i < m_segments.size(); ++i) {
        QToolButton *button = m_buttons[i];
        const Segment &segment = m_segments[i];
        const bool selected = segment.id == m_selected;
        button->setChecked(selected);
        button->setIcon(SymbolIcon::icon(segment.symbol, selected ? accent : secondary, 13));
        button->setIconSize(QSize(13, 13));
        button->setAccessibleDescription(selected ? tr("Selected") : QString());
        if (m_showsLabels) {
            button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            // The gap between icon and text; Qt's own is 4 pixels.
            button->setText(QString(m_labelGap > 4 ? QStringLiteral(" ") : QString()) + segment.label);
            button->setMinimumWidth(0);
        } else {
            button->setToolButtonStyle(Qt::ToolButtonIconOnly);
            button->setText(segment.label);
            button->setMinimumWidth(36);
        }
    }
    m_restyling = false;
}
