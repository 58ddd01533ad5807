#pragma once

#include "Documents/OpenFileReference.h"

#include <QList>
#include <QWidget>

class Alert;
class QScrollArea;
class QVBoxLayout;
class TintedLabel;
class QLabel;
class QToolButton;
class WorkspaceState;

// One row of the open-files list: kind icon, name, project name, close button.
class OpenFileRow : public QWidget {
    Q_OBJECT
public:
    OpenFileRow(const OpenFileReference &file, bool active, QWidget *parent = nullptr);

    const OpenFileReference &file() const { return m_file; }
    bool isActive() const { return m_active; }
    QString symbol() const { return m_symbol; }
    QString nameText() const;
    QString projectText() const; // empty when the file has no project
    QColor nameColor() const;
    QToolButton *closeButton() const { return m_close; }

signals:
    void activateRequested(const OpenFileReference &file);
    void closeRequested(const OpenFileReference &file);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateIcon();

    OpenFileReference m_file;
    bool m_active;
    QString m_symbol;
    QLabel *m_icon;
    TintedLabel *m_name;
    TintedLabel *m_project = nullptr;
    QToolButton *m_close;
};

// The "Open Files" section of the sidebar.
class OpenFilesList : public QWidget {
    Q_OBJECT
public:
    explicit OpenFilesList(WorkspaceState *state, QWidget *parent = nullptr);

    void closeFile(const OpenFileReference &file);
    void activateFile(const OpenFileReference &file);

    QList<OpenFileRow *> rows() const;
    bool showsEmptyNotice() const;
    // The rows scroll within this height; the sidebar sets it from its own height.
    void setMaximumRowsHeight(int height);

private:
    void rebuild();

    WorkspaceState *m_state;
    Alert *m_empty;
    QScrollArea *m_scroll;
    QWidget *m_rowsContainer;
    QVBoxLayout *m_rowsLayout;
    int m_maximumRowsHeight = 240;
};
