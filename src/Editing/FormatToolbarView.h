#pragma once

#include <QKeySequence>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include "Documents/OpenDocument.h"
class QAbstractButton;
class QScrollArea;
class SelectionActionsView;

// The formatting buttons above the editors, with the selection actions for the assistant.
// Shown for Markdown documents only; disabled while the text is not loaded. Each button posts
// "InsertMarkdownFormat"; the editor that has the keyboard focus carries it out. A click first
// gives the focus back to the editor last used, so it acts there.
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

    QAbstractButton *button(const QString &type) const;
    // They keep the selection last reported by an editor.
    SelectionActionsView *selectionActions() const { return m_actions; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void clicked(const QString &type);
    void post(const QString &type);
    void updateState();

    QPointer<OpenDocument> m_document;
    QScrollArea *m_scroll = nullptr;
    SelectionActionsView *m_actions = nullptr;
    QHash<QString, QAbstractButton *> m_buttons;
    QPointer<QWidget> m_lastEditor;
};
