#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

// The editor's find bar (Ctrl+F): a search field with previous/next and close. Searching wraps
// around the end of the text; Escape closes the bar and gives the editor its focus back. It
// searches a raw (QPlainTextEdit) or a formatted (QTextEdit) editor.
class FindBar : public QWidget {
    Q_OBJECT
public:
    explicit FindBar(QWidget *parent = nullptr);
    void setEditor(QWidget *editor);
    QWidget *editor() const { return m_editor; }
    // Shows the bar with the editor's selection (if any) as the search text.
    void activate();
    bool findNext(bool backwards = false);
    QLineEdit *field() const { return m_field; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void restyle();
    // Calls f with the editor as the text widget it is; false without one.
    template <typename F>
    bool withEditor(F f) const;
    QPointer<QWidget> m_editor;
    QLineEdit *m_field;
    QToolButton *m_previous;
    QToolButton *m_next;
    QToolButton *m_close;
    QLabel *m_status;
};
