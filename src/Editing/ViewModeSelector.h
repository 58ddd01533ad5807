#pragma once

#include "WidgetKit/SegmentedControl.h"
#include "ViewMode.h"

// The view-mode segments of the control bar. Clicks report the mode; the owner stores it and
// sets the mode in force back.
class ViewModeSelector : public SegmentedControl {
    Q_OBJECT
public:
    explicit ViewModeSelector(QWidget *parent = nullptr);
    void setAvailableModes(const QList<ViewMode> &modes);
    void setViewMode(ViewMode mode);

signals:
    void modeChosen(ViewMode mode);

private:
    QList<ViewMode> m_modes;
};
