#pragma once

#include "WidgetKit/SegmentedControl.h"

// The theme segments (System, Light, Dark). Bound to "appTheme": a click stores the theme and the
// windows follow the setting at once.
class ThemePicker : public SegmentedControl {
    Q_OBJECT
public:
    explicit ThemePicker(QWidget *parent = nullptr);
};
