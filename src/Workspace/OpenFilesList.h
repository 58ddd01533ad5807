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
    void setActive(bool active);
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

    // The rows built so far, in list order. A long list gets its first rows at once and the rest
    // in slices from the event loop (see isComplete()).
    QList<OpenFileRow *> rows() const;
    bool isComplete() const { return m_next >= m_slots.size(); }
    bool showsEmptyNotice() const;
    // The rows scroll within this height; the sidebar sets it from its own height.
    void setMaximumRowsHeight(int height);

private:
    // Matches the rows to the open files: rows of files still open are kept, the others go, and
    // the missing ones are built.
    void rebuild();
    void markActiveFile();
    // Builds missing rows in list order until the budget is spent; queues the rest.
    void buildRows(int atLeast, int budgetMs);
    // Stacks the rows from entry `from` on: placed by hand, since a layout would lay out every
    // row again for each one added.
    void placeRows(qsizetype from);
    void updateHeight();

    WorkspaceState *m_state;
    // One entry per open file: its row, or nullptr until built.
    QList<OpenFileRow *> m_slots;
    qsizetype m_next = 0; // the first entry without a row
    bool m_sliceQueued = false;
    Alert *m_empty;
    QScrollArea *m_scroll;
    QWidget *m_rowsContainer;
    int m_maximumRowsHeight = 240;
};
