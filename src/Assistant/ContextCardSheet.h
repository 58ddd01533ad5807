#pragma once

#include "Services/ContextItem.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The sheet in which a custom card is written, or an attached card edited or removed.
class ContextCardSheet : public QDialog {
    Q_OBJECT
public:
    explicit ContextCardSheet(QWidget *parent = nullptr);

    // Fills the fields from the item; an item with an empty name stands for a new card.
    void present(const ContextItem &item);

    QString titleText() const;
    QString subtitleText() const;
    QString contentText() const;

    QLineEdit *titleField() const { return m_title; }
    QLineEdit *subtitleField() const { return m_subtitle; }
    QPlainTextEdit *contentField() const { return m_content; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *removeButton() const { return m_remove; }
    QString heading() const;

signals:
    void saveRequested();
    void removeRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    void updateSave();
    void applyColours();

    QLabel *m_heading;
    QLineEdit *m_title;
    QLineEdit *m_subtitle;
    QPlainTextEdit *m_content;
    QPushButton *m_remove;
    QPushButton *m_save;
    bool m_isNew = true;
};
