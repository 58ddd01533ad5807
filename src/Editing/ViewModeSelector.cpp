/*
 * Turns segment clicks into modeChosen signals, and rebuilds the segments when the offered modes
 * change, keeping the earlier selection.
 */
#include "ViewModeSelector.h"

ViewModeSelector::ViewModeSelector(QWidget *parent)
    : SegmentedControl(6, parent)
{
    connect(this, &SegmentedControl::segmentClicked, this, [this](const QString &id) {
        if (const std::optional<ViewMode> mode = ViewModes::fromRawValue(id))
            emit modeChosen(*mode);
    });
}

void ViewModeSelector::setAvailableModes(const QList<ViewMode> &modes)
{
    if (modes == m_modes && !buttons().isEmpty())
        return;
    m_modes = modes;
    QList<Segment> segments;
    for (ViewMode mode : modes)
        segments.append({ViewModes::rawValue(mode), ViewModes::label(mode), ViewModes::symbol(mode), ViewModes::toolTip(mode)});
    // Read before setSegments replaces the buttons, so the same id can be selected again on the
    // new ones.
    const QString current = selected();
    setSegments(segments);
    setSelected(current);
}

void ViewModeSelector::setViewMode(ViewMode mode)
{
    setSelected(ViewModes::rawValue(mode));
}
