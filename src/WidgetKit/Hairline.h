#pragma once

#include <QWidget>

// A faint line one pixel wide in the text colour of the current theme, between parts of the
// window: a plain frame line would take the full text colour, white across the dark theme.
// width and height: fixed, or 0 to follow the layout.
class Hairline final : public QWidget {
public:
    Hairline(int width, int height, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
