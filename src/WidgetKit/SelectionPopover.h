#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The result of Rephrase or Summarize, in a popup under the button that asked for it.
class SelectionPopover : public QFrame {
    Q_OBJECT
public:
    enum class Kind { rephrase, summary };

    explicit SelectionPopover(QWidget *parent = nullptr);

    // offerAccept: the replacement is a real answer that may be applied.
    void showRephrasing(const QString &original, const QString &replacement, bool offerAccept);
    void showSummary(const QString &content);
    // A note under the text (why Accept did not apply); Accept goes away.
    void showProblem(const QString &text);
    void popUpUnder(QWidget *anchor);

    Kind kind() const { return m_kind; }
    QString resultText() const { return m_result; }
    QPushButton *acceptButton() const { return m_accept; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *closeButton() const { return m_close; }
    QLabel *problemLabel() const { return m_problem; }

signals:
    void acceptClicked();
    void closed();

protected:
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void copyResult();
    void clearBody();

    Kind m_kind = Kind::rephrase;
    QString m_result;
    QLabel *m_title;
    QVBoxLayout *m_body;
    QLabel *m_problem;
    QPushButton *m_accept;
    QPushButton *m_copy;
    QPushButton *m_close;
};
