#pragma once

#include <QKeySequence>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include "Documents/OpenDocument.h"
class QAbstractButton;
class QMenu;
class QToolButton;
class SelectionActionsView;

// The formatting buttons above the editors, with the selection actions for the assistant.
// Shown for Markdown documents only; disabled while the text is not loaded. Each button posts
// "InsertMarkdownFormat"; the editor that has the keyboard focus carries it out.
// In a narrow column the bar never scrolls: the assistant actions drop their captions first, then
// the formatting buttons that do not fit move, from the end, into a "»" menu at the trailing edge.
class FormatToolbarView : public QWidget {
    Q_OBJECT
public:
    struct Command {
        QString type;
        QString icon;  // symbol name, or empty for a text button
        QString label; // text of a text button
        const char *help;
        QKeySequence shortcut;
    };
    // The fifteen commands in toolbar order; a group ends after "italic", "h3", "task" and
    // "codeBlock".
    static const QList<Command> &commands();

    explicit FormatToolbarView(QWidget *parent = nullptr);
    // The document the toolbar acts on; nullptr disables it.
    void setDocumentModel(OpenDocument *document);

    // The selection last reported by an editor: its text, and its Markdown worked out on demand.
    QString selectedText() const;
    QString selectedSourceText() const;

    QAbstractButton *button(const QString &type) const;
    SelectionActionsView *selectionActions() const { return m_actions; }
    // The "»" button and its menu of the commands that did not fit (built when it opens).
    QToolButton *overflowButton() const { return m_overflow; }
    QMenu *overflowMenu() const { return m_overflowMenu; }
    // The commands that are in the overflow menu at the current width, in toolbar order.
    QStringList overflowCommands() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void post(const QString &type);
    void updateState();
    void relayout();
    void fillOverflowMenu();
    // The width of the first count buttons with their dividers, and the divider before the actions.
    int commandsWidth(int count) const;

    QPointer<OpenDocument> m_document;
    SelectionActionsView *m_actions = nullptr;
    QList<QAbstractButton *> m_buttonList;    // in toolbar order
    QHash<int, QWidget *> m_dividers;          // after the button of that index; -1: before the actions
    QHash<QString, QAbstractButton *> m_buttons;
    QToolButton *m_overflow = nullptr;
    QMenu *m_overflowMenu = nullptr;
    int m_shownCommands = 0;
    QVariantMap m_selection;
};
