#pragma once

#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QVariant>

// Resources for rendered answers. QTextDocument's own loader reads local files (and hangs on
// "/dev/zero"); answers get images only from RemoteImageLoader and nothing else.
namespace AnswerResources {
QVariant load(int type, const QUrl &name);
}

// The document of one rendered answer.
class AnswerDocument : public QTextDocument {
    Q_OBJECT
public:
    using QTextDocument::QTextDocument;
    QVariant loadResource(int type, const QUrl &name) override;
};

// A rendered answer that the user can select and copy from; links go to AssistantLinks.
class AnswerBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit AnswerBrowser(QWidget *parent = nullptr);
    QVariant loadResource(int type, const QUrl &name) override;

signals:
    // A link clicked, with its href as written.
    void linkActivated(const QString &href);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString m_pressedAnchor;
};

