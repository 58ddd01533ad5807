#pragma once

#include <QColor>
#include <QLabel>
#include <QPalette>

#include <functional>

// A label whose text colour is worked out from the surrounding palette, so it follows
// the theme when the application palette changes.
class TintedLabel : public QLabel {
    Q_OBJECT
public:
    using Tint = std::function<QColor(const QPalette &)>;

    explicit TintedLabel(const QString &text = {}, QWidget *parent = nullptr);
    void setTint(Tint tint);
    QColor textColor() const { return palette().color(QPalette::WindowText); }

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyTint();
    Tint m_tint;
    bool m_applying = false;
};
