#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// Names of the cross-view notifications and their user-info keys.
namespace Notifications {
inline const QString CreateNewDocument = QStringLiteral("CreateNewDocument");
inline const QString ZoomInFont = QStringLiteral("ZoomInFont");
inline const QString ZoomOutFont = QStringLiteral("ZoomOutFont");
inline const QString DocumentSaveFailed = QStringLiteral("DocumentSaveFailed");
inline const QString FileDidUpdateExternally = QStringLiteral("FileDidUpdateExternally");
inline const QString ProjectFilesChanged = QStringLiteral("ProjectFilesChanged");
inline const QString InsertMarkdownFormat = QStringLiteral("InsertMarkdownFormat");
inline const QString ClearEditorTextSelection = QStringLiteral("ClearEditorTextSelection");
inline const QString EditorTextSelectionChanged = QStringLiteral("EditorTextSelectionChanged");
inline const QString AddContextConceptTriggered = QStringLiteral("AddContextConceptTriggered");

namespace Key {
inline const QString Url = QStringLiteral("url");         // QUrl
inline const QString Message = QStringLiteral("message"); // QString
inline const QString Type = QStringLiteral("type");
inline const QString Text = QStringLiteral("text");
inline const QString SourceText = QStringLiteral("sourceText");
inline const QString Concept = QStringLiteral("concept");
} // namespace Key
} // namespace Notifications

// The process-wide notification centre: plain string names, no sender, delivered on the main thread.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter &instance();

    // Delivers synchronously when called on the main thread; from any other thread the
    // post is queued to the main thread.
    void post(const QString &name, const QVariantMap &userInfo = {});

signals:
    void notified(const QString &name, const QVariantMap &userInfo);

private:
    NotificationCenter();
};
