/*
 * Lays out a bold 15-pixel title at the left and, if one is given, the trailing view pushed to the
 * right edge by a stretch. Both are centred vertically.
 */
#include "Header.h"

#include <QHBoxLayout>
#include <QLabel>

Header::Header(const QString &title, QWidget *trailing, QWidget *parent)
    : QWidget(parent)
    , m_title(new QLabel(title, this))
    , m_trailing(trailing)
{
    m_title->setObjectName(QStringLiteral("headerTitle"));
    // With plain text, a title that looks like markup is shown exactly as written.
    m_title->setTextFormat(Qt::PlainText);
    QFont font = m_title->font();
    font.setPixelSize(15);
    font.setBold(true);
    m_title->setFont(font);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(m_title, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    if (m_trailing)
        layout->addWidget(m_trailing, 0, Qt::AlignVCenter);
}

QString Header::title() const
{
    return m_title->text();
}
