#pragma once

#include <QWidget>

class QLabel;

// A section header: the bold title, shown exactly as given, and an optional trailing view.
class Header : public QWidget {
    Q_OBJECT
public:
    explicit Header(const QString &title, QWidget *trailing = nullptr, QWidget *parent = nullptr);

    QString title() const;
    QWidget *trailing() const { return m_trailing; }

private:
    QLabel *m_title;
    QWidget *m_trailing;
};
