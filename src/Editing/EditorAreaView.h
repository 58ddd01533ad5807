#pragma once

#include "MarkdownEditor.h"
#include "ViewMode.h"
#include "WYSIWYGEditor.h"

#include "Documents/FormattingLimits.h"
#include "Documents/OpenDocument.h"

#include <QMessageBox>
#include <QSplitter>

#include <QGuiApplication>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

class EditorControlToolbar;
class FindBar;
class FormatToolbarView;
class QLabel;
class QPushButton;
class QStackedWidget;
class WorkspaceState;

// The editor column: an empty state without an active file; otherwise the control bar, the
// format toolbar (Markdown only) and the editors of the shown view mode over the file's
// OpenDocument, or its opening or failed state. It reloads the active file when it becomes
// active again or is rewritten by the app, saves the file it leaves, flushes everything when
// the application loses focus, creates new documents and reports failed writes.
class EditorAreaView : public QWidget {
    Q_OBJECT
public:
    enum class Page { empty, opening, failed, editing };

    struct SaveRequest {
        QString title;
        QString proposedName;
        QString startFolder; // empty: the chooser's own default
    };
    // Asks the user where to save; calls done with the chosen file or nullopt. Injectable so that
    // tests never block on a dialog.
    using SaveChooser = std::function<void(QWidget *parent, const SaveRequest &request,
                                           std::function<void(std::optional<QUrl>)> done)>;

    explicit EditorAreaView(WorkspaceState *state, QWidget *parent = nullptr);
    ~EditorAreaView() override;

    void setSaveChooser(SaveChooser chooser) { m_chooser = std::move(chooser); }

    Page page() const;
    ViewMode currentViewMode() const;
    QList<ViewMode> availableViewModes() const;
    OpenDocument *document() const { return m_document; }
    EditorControlToolbar *controlBar() const { return m_controlBar; }
    FormatToolbarView *formatToolbar() const { return m_formatToolbar; }
    // The editors shown now (nullptr when the mode has none of that kind).
    MarkdownEditor *rawEditor() const { return m_rawEditor; }
    WYSIWYGEditor *formattedEditor() const { return m_formattedEditor; }
    QSplitter *splitter() const { return m_splitter; }
    FindBar *findBar() const { return m_findBar; }
    // The save-failure alert while it is up.
    QMessageBox *saveAlert() const { return m_saveAlert; }

    void createNewDocument();
    void zoomIn();
    void zoomOut();
    void storeViewMode(ViewMode mode);
    // The scene-phase changes (QGuiApplication::applicationStateChanged).
    void applicationStateChanged(Qt::ApplicationState state);

protected:
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildEmptyPage();
    QWidget *buildFilePage();
    QWidget *buildStatusPage();
    QWidget *buildEditorHost();
    void installFindShortcut();
    void connectSources();
    void activeFileChanged();
    void refresh();
    // True when new editors were built.
    bool rebuildEditors(const QString &identity, ViewMode mode);
    void applyFontSize();
    // Scrolls editor so that its caret's line starts at top of its view (or as near as it goes).
    // The caret of the editor last typed in, as a Markdown offset, and its line's top in the view
    // (-1 where there is none or it is out of view).
    std::pair<int, int> caretToCarry() const;
    template <class Editor>
    void keepCaretAt(Editor *editor, int top);
    void handleNotification(const QString &name, const QVariantMap &info);
    void handleSaveFailure(const QVariantMap &info);
    void showSaveAlert(const QString &message, const QUrl &conflictURL);
    void confirmReload(const QUrl &url);
    void finishNewDocument(const QUrl &url);
    std::optional<class ProjectReference> projectOfActiveFile() const;
    std::optional<DocumentType> kindOf(OpenDocument *document) const;
    void restyle();
    // Whether the active document is shown raw because the formatted editor would freeze on it.
    bool heldRaw() const;
    QString heldRawNote() const;

    WorkspaceState *m_state;
    std::optional<QUrl> m_activeURL;
    QPointer<OpenDocument> m_document;
    SaveChooser m_chooser;

    QStackedWidget *m_pages;
    QWidget *m_emptyPage;
    QWidget *m_filePage;
    QWidget *m_topSpace;
    EditorControlToolbar *m_controlBar;
    QWidget *m_formatArea;
    FormatToolbarView *m_formatToolbar;
    QLabel *m_banner;
    QStackedWidget *m_area;
    QWidget *m_statusPage;
    QWidget *m_openingBox;
    QLabel *m_openingText;
    QWidget *m_failedBox;
    QLabel *m_failedIcon;
    QLabel *m_failedTitle;
    QLabel *m_failedMessage;
    QLabel *m_emptyIcon;
    QLabel *m_emptyText;
    QPushButton *m_newButton;
    QWidget *m_editorHost;
    FindBar *m_findBar;

    QString m_identity;
    QPointer<MarkdownEditor> m_rawEditor;
    QPointer<WYSIWYGEditor> m_formattedEditor;
    QPointer<QSplitter> m_splitter;
    // Whether the formatted editor of a split view holds the caret the user last moved.
    bool m_caretInFormatted = false;
    QPointer<QMessageBox> m_saveAlert;
    QUrl m_alertConflictURL;
    // What the active document goes beyond, judged once when it is first shown; and the files
    // the user chose to see formatted all the same.
    std::optional<FormattingLimits::Excess> m_excess;
    QSet<QUrl> m_formatAnyway;
};
