/*
 * Every resource request of a rendered answer goes to one loader, and that loader supplies images
 * only, and only from RemoteImageLoader's shared instance. AnswerDocument also shrinks images to
 * the text width. AnswerBrowser emits a link only for a left click released on the same anchor it
 * was pressed on, with no text selected.
 */
#include "AnswerDocument.h"

#include "AssistantLinks.h"
#include "RemoteImageLoader.h"

#include <QImage>
#include <QMouseEvent>

namespace AnswerResources {
QVariant load(int type, const QUrl &name)
{
    // Any other resource type, or a null image, gives an empty QVariant, so nothing else is ever
    // read.
    if (type != QTextDocument::ImageResource)
        return {};
    const QImage image = RemoteImageLoader::shared().image(name);
    if (image.isNull())
        return {};
    return image;
}
} // namespace AnswerResources

QVariant AnswerDocument::loadResource(int type, const QUrl &name)
{
    QVariant resource = AnswerResources::load(type, name);
    // A picture wider than the bubble is shown at the bubble's width.
    const qreal width = textWidth();
    // For example, with a text width of 400, an image 1200 px wide comes back 400 wide with its
    // height in proportion. Narrower images, and any image while no width is set (width 0 or
    // less), come back unchanged.
    if (resource.typeId() == QMetaType::QImage && width > 0) {
        const QImage image = resource.value<QImage>();
        if (image.width() > width)
            return image.scaledToWidth(int(width), Qt::SmoothTransformation);
    }
    return resource;
}

AnswerBrowser::AnswerBrowser(QWidget *parent)
    : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setDocument(new AnswerDocument(this));
}

void AnswerBrowser::mousePressEvent(QMouseEvent *event)
{
    // Any other button clears the remembered anchor, so a later left release cannot match it.
    m_pressedAnchor = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    QTextBrowser::mousePressEvent(event);
}

void AnswerBrowser::mouseReleaseEvent(QMouseEvent *event)
{
    // The href as written: QUrl would lower-case the scheme and the host.
    const QString href = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    const bool selecting = textCursor().hasSelection();
    QTextBrowser::mouseReleaseEvent(event);
    // A link fires only if the press and the release hit the same anchor and no text was selected,
    // so a drag that selects text across a link does not open it.
    if (!href.isEmpty() && href == m_pressedAnchor && !selecting)
        emit linkActivated(href);
    m_pressedAnchor.clear();
}

// The browser's own loader goes through the same function, without the scaling done by
// AnswerDocument.
QVariant AnswerBrowser::loadResource(int type, const QUrl &name)
{
    return AnswerResources::load(type, name);
}
