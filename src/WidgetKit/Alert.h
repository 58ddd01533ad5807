#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class TintedLabel;

// A quiet inline notice for empty states (not a dialog): a title, an optional description
// and an optional view under them.
class Alert : public QWidget {
    Q_OBJECT
public:
    explicit Alert(const QString &title, const std::optional<QString> &description = std::nullopt,
                   QWidget *content = nullptr, QWidget *parent = nullptr);

    QString title() const;
    std::optional<QString> description() const;
    QWidget *content() const { return m_content; }

private:
    TintedLabel *m_title;
    TintedLabel *m_description = nullptr;
    QWidget *m_content;
};
