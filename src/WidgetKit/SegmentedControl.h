#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>

class QButtonGroup;
class QHBoxLayout;
class QToolButton;

// A row of checkable tool buttons in one rounded container; the segment of the current choice is
// highlighted. With labels hidden each segment shows its icon alone (at least 28 wide).
class SegmentedControl : public QFrame {
    Q_OBJECT
public:
    struct Segment {
        QString id;
        QString label;
        QString symbol;
        QString toolTip;
        bool accessibleLabel = true; // the label names the segment for assistive tools
    };

    SegmentedControl(int labelGap, QWidget *parent = nullptr);

    void setSegments(const QList<Segment> &segments);
    void setShowsLabels(bool shows);
    bool showsLabels() const { return m_showsLabels; }
    // An id that is no segment's highlights none.
    void setSelected(const QString &id);
    QString selected() const { return m_selected; }
    QToolButton *button(const QString &id) const;
    QList<QToolButton *> buttons() const { return m_buttons; }

signals:
    // A click on a segment, selected or not.
    void segmentClicked(const QString &id);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void restyle();

    int m_labelGap;
    QHBoxLayout *m_layout;
    QButtonGroup *m_group;
    QList<Segment> m_segments;
    QList<QToolButton *> m_buttons;
    QString m_selected;
    bool m_showsLabels = true;
    bool m_restyling = false;
    QPointer<QWidget> m_watchedWindow;
};
