/*
 * Builds one segment per theme and keeps the selection in step with the stored setting both ways:
 * a click writes the setting, and any change of that key, from here or elsewhere, selects again
 * from what is stored.
 */
#include "ThemePicker.h"

#include "Foundation/Settings.h"
#include "WidgetKit/AppTheme.h"

ThemePicker::ThemePicker(QWidget *parent)
    : SegmentedControl(4, parent)
{
    QList<Segment> segments;
    for (AppTheme theme : AppThemes::allCases()) {
        const QString raw = AppThemes::rawValue(theme);
        QString symbol = QStringLiteral("laptopcomputer");
        // Any theme other than light or dark keeps these System defaults for its symbol and label.
        QString label = tr("System");
        if (theme == AppTheme::light) {
            symbol = QStringLiteral("sun.max.fill");
            label = tr("Light");
        } else if (theme == AppTheme::dark) {
            symbol = QStringLiteral("moon.fill");
            label = tr("Dark");
        }
        segments.append({raw, label, symbol, tr("%1 Theme").arg(label), false});
    }
    setSegments(segments);
    setSelected(AppThemes::rawValue(AppThemes::stored()));
    connect(this, &SegmentedControl::segmentClicked, this,
            [](const QString &id) { Settings::shared().setValue(AppThemes::SettingsKey, id); });
    connect(&Settings::shared(), &Settings::changed, this, [this](const QString &key) {
        if (key == AppThemes::SettingsKey)
            setSelected(AppThemes::rawValue(AppThemes::stored()));
    });
}
