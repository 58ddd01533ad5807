#pragma once

#include "Services/ConceptCard.h"

#include <QFrame>
#include <QList>

class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

// The popover under the context panel's plus button: a concept to expand, the candidates of an
// ambiguous answer, and the buttons that attach files or open the card sheet. It shows state;
// the panel decides.
class AddContextPopover : public QFrame {
    Q_OBJECT
public:
    explicit AddContextPopover(QWidget *parent = nullptr);

    QString conceptText() const;
    void setConceptText(const QString &text);
    void setExpanding(bool expanding);
    void setOptions(const QList<ConceptCard> &options);
    // Shown under anchor, its trailing edge aligned with the anchor's.
    void popUp(QWidget *anchor);

    QLineEdit *conceptField() const { return m_field; }
    QPushButton *addButton() const { return m_addButton; }
    QPushButton *attachButton() const { return m_attachButton; }
    QPushButton *customButton() const { return m_customButton; }
    // The page shown in the action area: 0 progress, 1 "Add to Context", 2 candidates.
    int actionPage() const;
    QList<QPushButton *> optionButtons() const { return m_optionButtons; }

signals:
    void expandRequested();
    void attachRequested();
    void customRequested();
    void optionChosen(const ConceptCard &card);

protected:
    void changeEvent(QEvent *event) override;

private:
    void updateAddButton();
    void applyColours();
    void fitToContents();

    QLineEdit *m_field;
    QStackedWidget *m_actions;
    QPushButton *m_addButton;
    QScrollArea *m_optionsScroll;
    QWidget *m_optionsPage;
    QVBoxLayout *m_optionsLayout;
    QList<QPushButton *> m_optionButtons;
    QPushButton *m_attachButton;
    QPushButton *m_customButton;
    bool m_expanding = false;
    bool m_hasOptions = false;
};
