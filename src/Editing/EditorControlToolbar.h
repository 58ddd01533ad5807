#pragma once

#include "ViewMode.h"

#include "Documents/ProjectReference.h"

#include <QUrl>
#include <QWidget>

#include <optional>

class QStackedLayout;
class ThemePicker;
class ViewModeSelector;
class FontSizeAdjuster;
class EditorFileInfo;

// The header bar of the editor column: the file's name (its project as a badge, its path as a
// tooltip), the font size, the view mode and the theme. It shows its wide row when that fits
// the width and a compact row (no badge, icon-only segments) otherwise. It keeps no state: the
// owner hands values in and stores what the user chooses.
class EditorControlToolbar : public QWidget {
    Q_OBJECT
public:
    explicit EditorControlToolbar(QWidget *parent = nullptr);

    void setFile(const QUrl &url, const std::optional<ProjectReference> &project);
    void setViewModes(const QList<ViewMode> &available, ViewMode current);
    void setFontSize(double size);
    // A short note beside the file name ("Read-only"), with its tooltip; empty hides it.
    void setNote(const QString &note, const QString &toolTip = QString());
    QString note() const;

    bool isCompact() const;
    // The controls of the row shown now.
    ViewModeSelector *viewModeSelector() const;
    ThemePicker *themePicker() const;
    FontSizeAdjuster *fontSizeAdjuster() const;
    EditorFileInfo *fileInfo() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void viewModeChosen(ViewMode mode);
    void fontSizeChosen(double size);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Row {
        QWidget *widget;
        EditorFileInfo *info;
        FontSizeAdjuster *fontSize;
        ViewModeSelector *modes;
        ThemePicker *theme;
    };
    Row buildRow(bool wide);
    void chooseArrangement();

    Row m_wide;
    Row m_compact;
    QStackedLayout *m_stack;
};

// The file name (middle-elided), optionally the project badge, and the path as tooltip.
class EditorFileInfo : public QWidget {
    Q_OBJECT
public:
    EditorFileInfo(bool showsProject, QWidget *parent = nullptr);
    void setFile(const QUrl &url, const std::optional<ProjectReference> &project);
    QString fileName() const;
    bool isBadgeShown() const;
    void setNote(const QString &note, const QString &toolTip = QString());
    QString note() const;
    // The room the note takes beside the name.
    int noteWidth() const;

private:
    class ElidedLabel *m_name;
    class QLabel *m_badge;
    class QLabel *m_note;
    bool m_showsProject;
};

// Minus, the size in whole points, plus: steps of exactly 1 inside 10-40; never disabled.
class FontSizeAdjuster : public QWidget {
    Q_OBJECT
public:
    explicit FontSizeAdjuster(QWidget *parent = nullptr);
    void setFontSize(double size);
    double fontSize() const { return m_size; }
    class QToolButton *minusButton() const { return m_minus; }
    class QToolButton *plusButton() const { return m_plus; }
    QString labelText() const;

    void decrease();
    void increase();

signals:
    void sizeChosen(double size);

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void restyle();
    double m_size = EditorFontSize::defaultSize;
    class QToolButton *m_minus;
    class QToolButton *m_plus;
    class QLabel *m_label;
};
