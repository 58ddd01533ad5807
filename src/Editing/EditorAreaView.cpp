/*
 * Shows the editor area for the workspace's active file: an empty page with a "New Document…"
 * button, or a file page with a control bar, a format toolbar, a reload banner, and either a load
 * status or the editors. When the active file changes, activeFileChanged opens its OpenDocument
 * and connects it to refresh. refresh works out the page and the view mode, then passes an
 * identity string to rebuildEditors, which replaces the editors only when that identity changes
 * and carries the caret across. Settings, notifications and the application state drive the font
 * size, zoom, flushes and reloads. Save failures raise an alert whose conflict choices lead to
 * keeping the user's text or to a confirmed reload.
 */
#include "EditorAreaView.h"

#include "EditorControlToolbar.h"
#include "FindBar.h"
#include "FormatToolbarView.h"
#include "MarkdownEditor.h"
#include "WYSIWYGEditor.h"

#include "Documents/DocumentStore.h"
#include "Documents/OpenDocument.h"
#include "Documents/ProjectReference.h"
#include "Foundation/NotificationCenter.h"
#include "Foundation/Settings.h"
#include "WidgetKit/Color.h"
#include "WidgetKit/SymbolIcon.h"
#include "Workspace/WorkspaceState.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cstdio>

namespace {
// Takes the last path component, so "/notes/a.md" gives "a.md"; the URL's scheme and host play no
// part.
QString fileNameOf(const QUrl &url)
{
    return QFileInfo(url.path()).fileName();
}

// A system message ("No such file or directory") as a sentence followed by another.
QString asSentence(QString message)
{
    message = message.trimmed();
    // Empty stays empty; "No such file or directory" becomes "No such file or directory.", while
    // "Denied!" is left as it is.
    if (!message.isEmpty() && !QStringLiteral(".!?…").contains(message.back()))
        message.append(u'.');
    return message;
}

// Starts from a default-constructed QFont, so only the pixel size and weight differ from the
// application font.
QFont sizedFont(int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// restyle finds every line by the object name "divider" to colour it; auto-fill makes the
// palette's Window colour paint the 1-pixel height.
QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    return line;
}

// Asks for a save location without blocking: done receives the chosen file as a local-file URL, or
// nullopt when the dialog closes without one.
void defaultSaveChooser(QWidget *parent, const EditorAreaView::SaveRequest &request,
                        std::function<void(std::optional<QUrl>)> done)
{
    auto *dialog = new QFileDialog(parent, request.title);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters({QObject::tr("Markdown (*.md)"), QObject::tr("Plain Text (*.txt)")});
    dialog->setDefaultSuffix(QStringLiteral("md"));
    if (!request.startFolder.isEmpty())
        dialog->setDirectory(request.startFolder);
    dialog->selectFile(request.proposedName);
    // The dialog deletes itself once closed, and both connections use it as their context, so they
    // go with it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Shared by the two handlers: once fileSelected has answered, finished must not answer a
    // second time with nullopt.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done, answered](const QString &file) {
        *answered = true;
        // An empty selection counts as no choice rather than as a URL with an empty path.
        done(file.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl::fromLocalFile(file)));
    });
    QObject::connect(dialog, &QFileDialog::finished, dialog, [done, answered](int) {
        if (!*answered)
            done(std::nullopt);
    });
    // open() shows the dialog window-modal and returns at once; the answer comes only through the
    // signals above.
    dialog->open();
}
} // namespace

// m_chooser starts as defaultSaveChooser; createNewDocument always goes through m_chooser rather
// than calling it directly.
EditorAreaView::EditorAreaView(WorkspaceState *state, QWidget *parent)
    : QWidget(parent)
    , m_state(state)
    , m_chooser(defaultSaveChooser)
    , m_pages(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("editorAreaView"));
    setMinimumWidth(520);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_pages);

    // The pages must be built before installFindShortcut (which needs m_filePage) and
    // connectSources (which needs m_controlBar); restyle also touches widgets that only these
    // builders create.
    m_pages->addWidget(buildEmptyPage());
    m_pages->addWidget(buildFilePage());
    installFindShortcut();
    connectSources();
    // In split view, the editor focused last holds the caret a mode switch carries on.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        // Focus moving anywhere other than the two editors leaves the last choice in place.
        if (now && (now == m_rawEditor || now == m_formattedEditor))
            m_caretInFormatted = now == m_formattedEditor;
    });

    // Colours and the font size are applied before the first page is chosen; activeFileChanged
    // then shows whatever file is already active.
    restyle();
    applyFontSize();
    activeFileChanged();
}

// The page shown without an active file: a hint and "New Document…".
QWidget *EditorAreaView::buildEmptyPage()
{
    // Both the icon and the colour of the hint are set in restyle, not here, so they follow
    // palette changes.
    m_emptyPage = new QWidget;
    m_emptyPage->setObjectName(QStringLiteral("emptyState"));
    m_emptyPage->setAutoFillBackground(true);
    auto *empty = new QVBoxLayout(m_emptyPage);
    empty->setSpacing(16);
    empty->addStretch();
    m_emptyIcon = new QLabel;
    m_emptyIcon->setAlignment(Qt::AlignCenter);
    m_emptyText = new QLabel(tr("Select a file from the sidebar or start a new document."));
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setWordWrap(true);
    m_emptyText->setFont(sizedFont(15, QFont::DemiBold));
    m_newButton = new QPushButton(tr("New Document…"));
    m_newButton->setObjectName(QStringLiteral("newDocumentButton"));
    m_newButton->setCursor(Qt::PointingHandCursor);
    connect(m_newButton, &QPushButton::clicked, this, &EditorAreaView::createNewDocument);
    empty->addWidget(m_emptyIcon);
    empty->addWidget(m_emptyText);
    empty->addWidget(m_newButton, 0, Qt::AlignHCenter);
    empty->addStretch();
    return m_emptyPage;
}

// The page of a file: control bar, format toolbar, reload banner, and the area that shows
// the load status or the editors.
QWidget *EditorAreaView::buildFilePage()
{
    // m_topSpace is a fixed 20-pixel strip above the control bar; restyle paints it in the chrome
    // background.
    m_filePage = new QWidget;
    auto *file = new QVBoxLayout(m_filePage);
    file->setContentsMargins(0, 0, 0, 0);
    file->setSpacing(0);
    m_controlBar = new EditorControlToolbar;
    m_topSpace = new QWidget;
    m_topSpace->setFixedHeight(20);
    m_topSpace->setAutoFillBackground(true);
    file->addWidget(m_topSpace);
    file->addWidget(m_controlBar);
    file->addWidget(divider(m_filePage));
    m_formatArea = new QWidget;
    auto *format = new QVBoxLayout(m_formatArea);
    format->setContentsMargins(0, 0, 0, 0);
    format->setSpacing(0);
    m_formatToolbar = new FormatToolbarView;
    format->addWidget(m_formatToolbar);
    format->addWidget(divider(m_formatArea));
    file->addWidget(m_formatArea);
    // Hidden until a reload of a document that had already loaded fails; textReplacedFromDisk or
    // switching files hides it again.
    m_banner = new QLabel;
    m_banner->setObjectName(QStringLiteral("reloadBanner"));
    m_banner->setWordWrap(true);
    m_banner->setContentsMargins(16, 6, 16, 6);
    m_banner->hide();
    file->addWidget(m_banner);
    // Switches between the status page and the editor host; a stretch of 1 gives it all the height
    // left under the bars.
    m_area = new QStackedWidget;
    file->addWidget(m_area, 1);

    m_area->addWidget(buildStatusPage());
    m_area->addWidget(buildEditorHost());
    return m_filePage;
}

// "Opening…" with a progress bar, or why the file could not be opened and "Try Again".
QWidget *EditorAreaView::buildStatusPage()
{
    m_statusPage = new QWidget;
    m_statusPage->setObjectName(QStringLiteral("loadStatus"));
    m_statusPage->setAutoFillBackground(true);
    auto *status = new QVBoxLayout(m_statusPage);
    status->addStretch();
    m_openingBox = new QWidget;
    auto *opening = new QVBoxLayout(m_openingBox);
    opening->setSpacing(12);
    auto *progress = new QProgressBar;
    // A range of 0 to 0 makes the bar an indeterminate busy indicator rather than a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(120, 6);
    m_openingText = new QLabel;
    m_openingText->setAlignment(Qt::AlignCenter);
    m_openingText->setFont(sizedFont(13));
    opening->addWidget(progress, 0, Qt::AlignHCenter);
    opening->addWidget(m_openingText);
    m_failedBox = new QWidget;
    auto *failed = new QVBoxLayout(m_failedBox);
    failed->setSpacing(12);
    m_failedIcon = new QLabel;
    m_failedIcon->setAlignment(Qt::AlignCenter);
    m_failedTitle = new QLabel;
    m_failedTitle->setAlignment(Qt::AlignCenter);
    m_failedTitle->setFont(sizedFont(15, QFont::DemiBold));
    m_failedMessage = new QLabel;
    m_failedMessage->setAlignment(Qt::AlignCenter);
    m_failedMessage->setWordWrap(true);
    m_failedMessage->setFixedWidth(420);
    m_failedMessage->setFont(sizedFont(11));
    auto *retry = new QPushButton(tr("Try Again"));
    retry->setObjectName(QStringLiteral("tryAgainButton"));
    // Retries the load of whichever document is active when clicked, not the one that failed when
    // the page was built.
    connect(retry, &QPushButton::clicked, this, [this] {
        if (m_document)
            m_document->load();
    });
    failed->addWidget(m_failedIcon);
    failed->addWidget(m_failedTitle);
    failed->addWidget(m_failedMessage, 0, Qt::AlignHCenter);
    failed->addWidget(retry, 0, Qt::AlignHCenter);
    status->addWidget(m_openingBox);
    status->addWidget(m_failedBox);
    status->addStretch();
    return m_statusPage;
}

// The editors' place, under the find bar.
QWidget *EditorAreaView::buildEditorHost()
{
    m_editorHost = new QWidget;
    auto *host = new QVBoxLayout(m_editorHost);
    host->setContentsMargins(0, 0, 0, 0);
    host->setSpacing(0);
    // The find bar is the first item in the host layout; rebuildEditors adds each editor below it
    // with a stretch of 1.
    m_findBar = new FindBar;
    host->addWidget(m_findBar);
    return m_editorHost;
}

void EditorAreaView::installFindShortcut()
{
    // WidgetWithChildrenShortcut on m_filePage: the shortcut fires only while focus is inside the
    // file page, never on the empty page.
    auto *find = new QShortcut(QKeySequence::Find, m_filePage, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        // A document that is still opening or has failed has no editor to search.
        if (page() != Page::editing || !m_findBar)
            return;
        // The editor being written in; in split mode without one, the raw editor.
        QWidget *focused = QApplication::focusWidget();
        // The raw editor is the default even in split mode; the formatted one is chosen only when
        // it holds the focus.
        QWidget *editor = m_rawEditor ? static_cast<QWidget *>(m_rawEditor) : m_formattedEditor.data();
        if (focused && m_formattedEditor && focused == m_formattedEditor)
            editor = m_formattedEditor;
        if (!editor)
            return;
        m_findBar->setEditor(editor);
        m_findBar->activate();
    });
}

// The workspace, the settings, the notifications and the control bar drive the view.
void EditorAreaView::connectSources()
{
    // Sizes from the control bar are only stored here; they reach the editors when Settings
    // reports the font size key changed.
    connect(m_controlBar, &EditorControlToolbar::viewModeChosen, this, &EditorAreaView::storeViewMode);
    connect(m_controlBar, &EditorControlToolbar::fontSizeChosen, this, [](double size) { EditorFontSize::store(size); });
    connect(m_state, &WorkspaceState::activeFileURLChanged, this, &EditorAreaView::activeFileChanged);
    // Changes to open files and projects can change the project shown for the active file, so they
    // refresh.
    connect(m_state, &WorkspaceState::openFilesChanged, this, &EditorAreaView::refresh);
    connect(m_state, &WorkspaceState::projectsChanged, this, &EditorAreaView::refresh);
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, this, &EditorAreaView::handleNotification);
    connect(&Settings::shared(), &Settings::changed, this, [this](const QString &key) {
        if (key == EditorFontSize::SettingsKey)
            applyFontSize();
        else if (key == ViewModes::SettingsKey)
            refresh();
    });
    // Leaving the active state flushes pending saves; returning flushes and then reloads the
    // active file.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &EditorAreaView::applicationStateChanged);
}

// Cancelling the load without the disconnect could still emit stateChanged into refresh; flushAll
// then writes every pending save before the view goes.
EditorAreaView::~EditorAreaView()
{
    if (m_document) {
        // The workspace may already be gone: nothing may reach refresh() from here.
        disconnect(m_document, nullptr, this, nullptr);
        m_document->cancelLoad();
    }
    DocumentStore::shared().flushAll();
}

// The order of the tests matters: a loaded document that later failed to reload stays on the
// editing page, with the banner. An active URL with no document, or one that is neither loaded nor
// failed, shows "Opening…".
EditorAreaView::Page EditorAreaView::page() const
{
    if (!m_activeURL)
        return Page::empty;
    if (m_document && m_document->isLoaded())
        return Page::editing;
    if (m_document && m_document->state() == OpenDocument::State::failed)
        return Page::failed;
    return Page::opening;
}

// A known type always wins; until then "Notes.MD" is taken as Markdown, while "notes.txt" and a
// file with no extension give nullopt.
std::optional<DocumentType> EditorAreaView::kindOf(OpenDocument *document) const
{
    if (!document)
        return std::nullopt;
    if (document->isTypeKnown())
        return document->type();
    // Until the kind is known, the extension alone decides (no disk read on this thread).
    const QString suffix = QFileInfo(document->url().path()).suffix().toLower();
    if (suffix == u"md" || suffix == u"markdown")
        return DocumentType::markdown;
    return std::nullopt;
}

// The modes offered depend only on the document's kind; no document means kindOf gives nullopt.
QList<ViewMode> EditorAreaView::availableViewModes() const
{
    return ViewModes::offered(kindOf(m_document));
}

ViewMode EditorAreaView::currentViewMode() const
{
    // The stored mode is first fitted to the modes offered; a held-raw document then turns editor
    // or split into raw Markdown.
    const ViewMode mode = ViewModes::effective(ViewModes::stored(), availableViewModes());
    if ((mode == ViewMode::editor || mode == ViewMode::split) && heldRaw())
        return ViewMode::rawMarkdown;
    return mode;
}

// True only once the text has been judged, it exceeds a limit, and the user has not chosen to
// format this URL anyway. URLs are never removed from m_formatAnyway here, so that choice lasts
// for the life of the view.
bool EditorAreaView::heldRaw() const
{
    return m_excess && *m_excess != FormattingLimits::Excess::none && m_activeURL
        && !m_formatAnyway.contains(*m_activeURL);
}

QString EditorAreaView::heldRawNote() const
{
    if (!heldRaw())
        return {};
    // Each excess gets its own note; none gives no note, like a document that is not held raw.
    switch (*m_excess) {
    case FormattingLimits::Excess::size:
        return tr("Too large to format");
    case FormattingLimits::Excess::longLine:
        return tr("Line too long to format");
    case FormattingLimits::Excess::wideTable:
        return tr("Table too wide to format");
    case FormattingLimits::Excess::none:
        break;
    }
    return {};
}

// While a document is held raw, the stored mode may already be editor or split, so storing it
// again may change nothing. Adding the URL to m_formatAnyway and refreshing directly makes the
// switch show at once. Other choices rely on Settings::changed to refresh.
void EditorAreaView::storeViewMode(ViewMode mode)
{
    // Choosing a formatted mode for a document held raw shows it formatted, at the user's risk.
    if (heldRaw() && (mode == ViewMode::editor || mode == ViewMode::split)) {
        m_formatAnyway.insert(*m_activeURL);
        ViewModes::store(mode);
        refresh();
        return;
    }
    ViewModes::store(mode);
}

// A repeat of the same URL returns early unless that URL has no document yet, in which case the
// document is opened.
void EditorAreaView::activeFileChanged()
{
    const std::optional<QUrl> next = m_state->activeFileURL();
    if (next == m_activeURL && (m_document || !next))
        return;
    if (m_document) {
        // The file left is written now; its load, if any, is dropped.
        m_document->cancelLoad();
        m_document->saveNow();
        disconnect(m_document, nullptr, this, nullptr);
    }
    m_activeURL = next;
    m_document = nullptr;
    // Cleared so that refresh judges the new file's text against the formatting limits, once,
    // after it loads.
    m_excess.reset();
    m_banner->hide();
    if (m_findBar)
        m_findBar->hide();
    if (next) {
        OpenDocument *document = OpenDocument::open(*next);
        m_document = document;
        connect(document, &OpenDocument::stateChanged, this, &EditorAreaView::refresh);
        // Every failure is logged to standard output. The banner appears only when a document that
        // had already loaded fails to reload and is still the active one; a first load that fails
        // shows on the failed page through stateChanged instead.
        connect(document, &OpenDocument::loadFailed, this, [this, document](const QString &message) {
            std::printf("Failed to load file at %s: %s\n", qPrintable(document->url().path()), qPrintable(message));
            std::fflush(stdout);
            if (document->isLoaded() && document == m_document) {
                m_banner->setText(tr("“%1” could not be read again: %2 Your text is kept.")
                                      .arg(fileNameOf(document->url()), asSentence(message)));
                m_banner->show();
            }
        });
        // A successful re-read from disk makes an earlier reload failure moot.
        connect(document, &OpenDocument::textReplacedFromDisk, m_banner, &QLabel::hide);
        // Loading starts only after every connection is made, so no stateChanged or loadFailed is
        // missed.
        document->load();
    }
    refresh();
}

// The project recorded with the open file wins. If the file is listed without one, or not listed
// at all, the answer is the workspace project whose folder contains the URL, if any.
std::optional<ProjectReference> EditorAreaView::projectOfActiveFile() const
{
    if (!m_activeURL)
        return std::nullopt;
    for (const OpenFileReference &file : m_state->openFiles()) {
        if (file.url == *m_activeURL) {
            if (file.project)
                return file.project;
            break;
        }
    }
    return ProjectReference::projectContaining(*m_activeURL, m_state->projects());
}

// Called for nearly every change; it must be cheap when nothing relevant changed, which
// rebuildEditors' identity check provides.
void EditorAreaView::refresh()
{
    const Page current = page();
    if (current == Page::empty) {
        m_controlBar->setNote(QString());
        m_pages->setCurrentWidget(m_emptyPage);
        // An empty identity tears down any editors left from the last file.
        rebuildEditors(QString(), ViewMode::editor);
        return;
    }
    m_pages->setCurrentWidget(m_filePage);
    const QUrl url = *m_activeURL;
    const bool markdown = kindOf(m_document) == DocumentType::markdown;
    // A text the formatted editor would freeze on opens raw, said in the control bar; judged
    // once, so that typing a long line never swaps the editor.
    if (!m_excess && markdown && current == Page::editing)
        m_excess = FormattingLimits::current().excessOf(m_document->text());
    const ViewMode mode = currentViewMode();
    m_controlBar->setFile(url, projectOfActiveFile());
    m_controlBar->setViewModes(availableViewModes(), mode);
    m_controlBar->setFontSize(EditorFontSize::stored());
    m_formatArea->setVisible(markdown);
    // Shown while the document opens or has failed too, disabled: the editor below does not
    // move when the text arrives.
    m_formatToolbar->setDocumentModel(m_document);
    // Enabled only when editing a writable document; setDocumentModel still receives a document
    // that is opening or failed.
    m_formatToolbar->setEnabled(current == Page::editing && !m_document->isReadOnly());

    if (current != Page::editing) {
        m_controlBar->setNote(QString());
        // Dropping the editors while opening or failed means that the editing state, once reached,
        // always builds fresh ones with the loaded text.
        rebuildEditors(QString(), mode);
        const QString name = fileNameOf(url);
        m_openingBox->setVisible(current == Page::opening);
        m_failedBox->setVisible(current == Page::failed);
        m_openingText->setText(tr("Opening %1…").arg(name));
        m_failedTitle->setText(tr("Couldn’t Open %1").arg(name));
        m_failedMessage->setText(m_document ? m_document->errorMessage() : QString());
        m_area->setCurrentWidget(m_statusPage);
        return;
    }
    // A file this process cannot write opens read-only, said in the control bar, instead of
    // failing at every pause in typing.
    const bool readOnly = m_document->isReadOnly();
    QStringList notes;
    if (readOnly)
        notes.append(tr("Read-only"));
    if (heldRaw())
        notes.append(heldRawNote());
    m_controlBar->setNote(notes.join(QStringLiteral(" · ")),
                          heldRaw() ? tr("Shown as Markdown: formatting it would keep the window from answering "
                                         "for a long time. Choose Editor to show it formatted anyway.")
                                    : QString());

    // The identity joins the path, the mode's suffix and a read-only marker, such as "/notes/a.md"
    // + suffix + "#read-only". A new file, mode or writability gives a new identity and new
    // editors. A refresh where all three are unchanged, such as after a projects change, returns
    // false and keeps the editors and their state.
    const bool built = rebuildEditors(
        url.path() + ViewModes::identitySuffix(mode) + (readOnly ? QStringLiteral("#read-only") : QString()), mode);
    m_area->setCurrentWidget(m_editorHost);
    // The editors of a file just shown take the typing, whatever was clicked while it opened;
    // in split mode the left one.
    if (built) {
        // Focus is given only when editors were just built, so later refreshes never pull focus
        // from elsewhere.
        if (QWidget *editor = m_rawEditor ? static_cast<QWidget *>(m_rawEditor) : m_formattedEditor.data())
            editor->setFocus(Qt::OtherFocusReason);
    }
}

// Returns true only when new editors were created; an empty identity or no document ends with no
// editors at all.
bool EditorAreaView::rebuildEditors(const QString &identity, ViewMode mode)
{
    if (identity == m_identity)
        return false;
    m_identity = identity;
    // The same document in another mode keeps the caret of the editor last typed in: what the
    // user types next goes where they were working. Both editors take it as a Markdown offset.
    // The caret's line stays at its height in the view, where it was in view.
    const auto [caret, caretTop] = !identity.isEmpty() ? caretToCarry() : std::pair{-1, -1};
    // A new identity gets new editors: nothing else of one file's or mode's editor state carries over.
    for (QWidget *old : {static_cast<QWidget *>(m_splitter.data()), static_cast<QWidget *>(m_rawEditor.data()),
                         static_cast<QWidget *>(m_formattedEditor.data())}) {
        if (old) {
            old->hide();
            // Hidden at once so the layout stops showing them; deleteLater leaves the deletion to
            // the event loop.
            old->deleteLater();
        }
    }
    m_splitter = nullptr;
    m_rawEditor = nullptr;
    m_formattedEditor = nullptr;
    m_findBar->hide();
    if (identity.isEmpty() || !m_document)
        return false;
    auto *host = static_cast<QVBoxLayout *>(m_editorHost->layout());
    const QString path = m_document->url().path();
    const auto makeRaw = [&](ViewMode shown) {
        auto *editor = new MarkdownEditor;
        // The raw editor's identity uses the mode it is shown in; the formatted one's adds whether
        // it is the right pane of a split.
        editor->setIdentity(path + ViewModes::identitySuffix(shown));
        editor->setEditorFontSize(EditorFontSize::stored());
        editor->setDocumentModel(m_document);
        return editor;
    };
    const auto makeFormatted = [&](bool right) {
        auto *editor = new WYSIWYGEditor;
        editor->setObjectName(QStringLiteral("formattedEditor"));
        editor->setProperty("identity", path + ViewModes::identitySuffix(mode, right));
        editor->setEditorFontSize(EditorFontSize::stored());
        editor->setDocumentModel(m_document);
        return editor;
    };
    // Editor mode gets only the formatted editor, raw and plain text get only the raw one, and
    // split gets both side by side with the raw one on the left.
    switch (mode) {
    case ViewMode::editor:
        m_formattedEditor = makeFormatted(false);
        host->addWidget(m_formattedEditor, 1);
        break;
    case ViewMode::rawMarkdown:
    case ViewMode::plainText:
        m_rawEditor = makeRaw(mode);
        host->addWidget(m_rawEditor, 1);
        break;
    case ViewMode::split: {
        m_splitter = new QSplitter(Qt::Horizontal);
        m_splitter->setObjectName(QStringLiteral("editorSplit"));
        m_splitter->setChildrenCollapsible(false);
        m_splitter->setHandleWidth(1);
        m_rawEditor = makeRaw(mode);
        m_formattedEditor = makeFormatted(true);
        m_rawEditor->setMinimumWidth(200);
        m_formattedEditor->setMinimumWidth(200);
        m_splitter->addWidget(m_rawEditor);
        m_splitter->addWidget(m_formattedEditor);
        host->addWidget(m_splitter, 1);
        break;
    }
    }
    // Searching starts in the raw editor whenever there is one, matching the find shortcut's
    // default.
    m_findBar->setEditor(m_rawEditor ? static_cast<QWidget *>(m_rawEditor) : m_formattedEditor.data());
    // Shown now rather than when the layout gets round to it, so that they can take the focus.
    for (QWidget *shown : {static_cast<QWidget *>(m_splitter.data()), static_cast<QWidget *>(m_rawEditor.data()),
                           static_cast<QWidget *>(m_formattedEditor.data())})
        if (shown)
            shown->show();
    // In split mode the raw editor is the caret's source until focusChanged sees the formatted one
    // take the focus.
    m_caretInFormatted = !m_rawEditor;
    if (caret >= 0) {
        // Laid out first, so that the caret's line is scrolled into the view as it will be.
        host->activate();
        if (m_rawEditor) {
            m_rawEditor->placeCaretAtModel(caret);
            // The caret is placed in each editor that exists; keeping its height is skipped when
            // there was none, or while the editor reports isFilling.
            if (caretTop >= 0 && !m_rawEditor->isFilling())
                keepCaretAt(m_rawEditor.data(), caretTop);
        }
        if (m_formattedEditor) {
            m_formattedEditor->placeCaretAtMarkdown(caret);
            if (caretTop >= 0 && !m_formattedEditor->isFilling())
                keepCaretAt(m_formattedEditor.data(), caretTop);
        }
    }
    return true;
}

// The formatted editor is the source when it is alone or, in split mode, was focused last. Its
// document must still be m_document, otherwise the caret is -1. The height is the cursor
// rectangle's top only when that rectangle lies wholly inside the viewport: a caret at top 240 in
// view gives (position, 240), and one scrolled out gives (position, -1).
std::pair<int, int> EditorAreaView::caretToCarry() const
{
    int caret = -1;
    QRect shown;
    if (!m_document)
        return {-1, -1};
    const bool formatted = m_formattedEditor && (!m_rawEditor || m_caretInFormatted);
    if (formatted && m_formattedEditor->documentModel() == m_document) {
        caret = m_formattedEditor->caretMarkdownPosition();
        shown = m_formattedEditor->viewport()->rect().contains(m_formattedEditor->cursorRect()) ? m_formattedEditor->cursorRect() : QRect();
    } else if (m_rawEditor && m_rawEditor->documentModel() == m_document) {
        caret = m_rawEditor->caretModelPosition();
        shown = m_rawEditor->viewport()->rect().contains(m_rawEditor->cursorRect()) ? m_rawEditor->cursorRect() : QRect();
    }
    return {caret, shown.isValid() ? shown.top() : -1};
}

// Scrolls until the caret's line sits near the height it had in the old editor.
template <class Editor>
void EditorAreaView::keepCaretAt(Editor *editor, int top)
{
    // The raw editor scrolls by lines, the formatted one by pixels: step until the caret's line
    // is within a line of top, never past either end and never out of the view.
    QScrollBar *bar = editor->verticalScrollBar();
    const int height = editor->viewport()->height();
    // Keeps the target where the whole caret line fits: with a viewport 600 high and a caret 20
    // high, top ends up in [0, 580].
    top = std::clamp(top, 0, std::max(0, height - editor->cursorRect().height()));
    int lastOff = 0;
    // At most 1000 steps, so a layout that keeps moving cannot loop forever.
    for (int step = 0; step < 1000; ++step) {
        const QRect caret = editor->cursorRect();
        const int off = caret.top() - top;
        // Close enough, or stepped over it (a tall wrapped line).
        if (std::abs(off) < caret.height() || (lastOff != 0 && (off > 0) != (lastOff > 0)))
            break;
        lastOff = off;
        const int was = bar->value();
        // The raw editor moves one unit per step; the formatted one moves the whole offset at
        // once, so off = 45 adds 45 to the bar.
        bar->setValue(was + (std::is_same_v<Editor, MarkdownEditor> ? (off > 0 ? 1 : -1) : off));
        // An unchanged value means the bar is at an end and cannot get closer.
        if (bar->value() == was)
            break;
    }
    // Whatever the loop reached, the caret ends up visible.
    if (!editor->viewport()->rect().contains(editor->cursorRect()))
        editor->ensureCursorVisible();
}

// Pushes the stored size to the control bar and to whichever editors exist now; editors built
// later read it themselves.
void EditorAreaView::applyFontSize()
{
    const double size = EditorFontSize::stored();
    m_controlBar->setFontSize(size);
    if (m_rawEditor)
        m_rawEditor->setEditorFontSize(size);
    if (m_formattedEditor)
        m_formattedEditor->setEditorFontSize(size);
}

void EditorAreaView::zoomIn()
{
    // The size is stored only when increased changes it, so at the largest size nothing is written
    // and no change is signalled.
    const double size = EditorFontSize::stored();
    if (EditorFontSize::increased(size) != size)
        EditorFontSize::store(EditorFontSize::increased(size));
}

void EditorAreaView::zoomOut()
{
    // Mirrors zoomIn: nothing is stored when decreased returns the same size.
    const double size = EditorFontSize::stored();
    if (EditorFontSize::decreased(size) != size)
        EditorFontSize::store(EditorFontSize::decreased(size));
}

void EditorAreaView::handleNotification(const QString &name, const QVariantMap &info)
{
    // Notifications other than these five are ignored.
    if (name == Notifications::ZoomInFont) {
        zoomIn();
    } else if (name == Notifications::ZoomOutFont) {
        zoomOut();
    } else if (name == Notifications::CreateNewDocument) {
        createNewDocument();
    } else if (name == Notifications::DocumentSaveFailed) {
        handleSaveFailure(info);
    } else if (name == Notifications::FileDidUpdateExternally) {
        const QVariant url = info.value(Notifications::Key::Url);
        // Only a QUrl-typed value naming the active file, with its document present, triggers a
        // reload.
        if (url.typeId() == QMetaType::QUrl && m_activeURL && url.toUrl() == *m_activeURL && m_document)
            m_document->load();
    }
}

void EditorAreaView::applicationStateChanged(Qt::ApplicationState state)
{
    // Any state other than active only flushes pending saves; no reload is started.
    if (state != Qt::ApplicationActive) {
        DocumentStore::shared().flushAll();
        return;
    }
    if (!m_activeURL)
        return;
    const QUrl url = *m_activeURL;
    // The guard covers a view destroyed before the flush finishes; the captured URL checks that
    // the same file is still active.
    QPointer<EditorAreaView> self(this);
    // The reload waits for the flush, so what it reads from disk comes after this process's
    // pending text was written.
    DocumentStore::shared().flushAll().then(this, [self, url](const QList<DocumentSaveFailure> &) {
        // A file still being opened is being read now: reading it again would only start over.
        if (self && self->m_activeURL == url && self->m_document
            && self->m_document->state() != OpenDocument::State::loading)
            self->m_document->load();
    });
}

void EditorAreaView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Only hides from within the application flush pending saves; hides from the window system do
    // not.
    if (!event->spontaneous())
        DocumentStore::shared().flushAll();
}

// Anything but a QUrl URL and a QString message is ignored. It counts as a conflict only when the
// store marks one and the document is still open, and only then does the alert offer choices.
void EditorAreaView::handleSaveFailure(const QVariantMap &info)
{
    const QVariant url = info.value(Notifications::Key::Url);
    const QVariant message = info.value(Notifications::Key::Message);
    if (url.typeId() != QMetaType::QUrl || message.typeId() != QMetaType::QString)
        return;
    const bool conflict = info.value(DocumentStore::ConflictKey).toBool() && OpenDocument::existing(url.toUrl());
    showSaveAlert(fileNameOf(url.toUrl()) + QStringLiteral(": ") + message.toString(),
                  conflict ? url.toUrl() : QUrl());
}

void EditorAreaView::showSaveAlert(const QString &message, const QUrl &conflictURL)
{
    // A failure reported while the alert is up replaces its message (and its choices).
    if (m_saveAlert) {
        m_saveAlert->disconnect(this);
        m_saveAlert->close();
        m_saveAlert->deleteLater();
    }
    auto *alert = new QMessageBox(QMessageBox::Warning, tr("Couldn’t Save Document"),
                                  message.isEmpty() ? tr("The document could not be saved.") : message,
                                  QMessageBox::NoButton, this);
    alert->setObjectName(QStringLiteral("saveAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // Remembers which document the alert's choices refer to; an invalid URL means the alert has
    // none.
    m_alertConflictURL = conflictURL;
    if (conflictURL.isValid()) {
        QPushButton *keep = alert->addButton(tr("Keep My Version"), QMessageBox::AcceptRole);
        keep->setObjectName(QStringLiteral("keepMyVersion"));
        QPushButton *reload = alert->addButton(tr("Reload from Disk"), QMessageBox::DestructiveRole);
        reload->setObjectName(QStringLiteral("reloadFromDisk"));
        QPushButton *later = alert->addButton(tr("Decide Later"), QMessageBox::RejectRole);
        later->setObjectName(QStringLiteral("decideLater"));
        // Keep My Version is the default, so pressing Return never discards text.
        alert->setDefaultButton(keep);
        connect(keep, &QPushButton::clicked, this, [conflictURL] {
            if (OpenDocument *document = OpenDocument::existing(conflictURL))
                document->keepMyVersion();
        });
        // Reloading discards the user's text, so it first asks for confirmation in a second box.
        connect(reload, &QPushButton::clicked, this, [this, conflictURL] { confirmReload(conflictURL); });
    } else {
        // Without a conflict there is nothing to decide, only OK.
        alert->addButton(QMessageBox::Ok);
    }
    m_saveAlert = alert;
    // open() does not block; the choices act through the connected click handlers.
    alert->open();
}

void EditorAreaView::confirmReload(const QUrl &url)
{
    auto *confirm = new QMessageBox(QMessageBox::Warning, tr("Reload “%1” from Disk?").arg(fileNameOf(url)),
                                    tr("Your changes to “%1” will be discarded and the file’s text on disk will be "
                                       "shown. This cannot be undone.")
                                        .arg(fileNameOf(url)),
                                    QMessageBox::NoButton, this);
    confirm->setObjectName(QStringLiteral("confirmReload"));
    confirm->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *reload = confirm->addButton(tr("Discard My Changes and Reload"), QMessageBox::DestructiveRole);
    reload->setObjectName(QStringLiteral("confirmReloadButton"));
    QPushButton *cancel = confirm->addButton(QMessageBox::Cancel);
    // Cancel is the default, the choice that keeps the text.
    confirm->setDefaultButton(cancel);
    // The document is looked up again at click time; if it has closed by then, nothing happens.
    connect(reload, &QPushButton::clicked, this, [url] {
        if (OpenDocument *document = OpenDocument::existing(url))
            document->reloadFromDisk();
    });
    // Cancel keeps the text pending; the conflict is shown again at the next save.
    connect(cancel, &QPushButton::clicked, this, [this, url] {
        showSaveAlert(fileNameOf(url) + QStringLiteral(": ") +
                          tr("The file was changed by another program since it was opened. Your text is kept and "
                             "was not written."),
                      url);
    });
    confirm->open();
}

void EditorAreaView::createNewDocument()
{
    // The fields are the title, the proposed name and the start folder; an empty folder leaves the
    // dialog in its own default place.
    SaveRequest request{tr("New Document"), QStringLiteral("Untitled.md"), QString()};
    // With any projects, the dialog starts in the first one's root folder.
    if (!m_state->projects().isEmpty())
        request.startFolder = standardizedPath(m_state->projects().first().rootURL);
    QPointer<EditorAreaView> self(this);
    m_chooser(this, request, [self](std::optional<QUrl> url) {
        // Nothing happens if the view is gone, the dialog was cancelled, or the answer is not a
        // valid local file.
        if (!self || !url || !url->isValid() || !url->isLocalFile())
            return;
        // Written through the store: atomic, and a failure is reported like any save.
        const QUrl target = *url;
        // An empty text is scheduled for the target and then saved at once, so the new file is
        // created through the same path as any save.
        DocumentStore::shared().scheduleSave(QString(), target);
        DocumentStore::shared().saveNow(target).then(self.data(), [self, target](const QList<DocumentSaveFailure> &failures) {
            if (!failures.isEmpty()) {
                // The alert has told the user; a later flush must not try to create the file again.
                DocumentStore::shared().discardPending(target);
                return;
            }
            if (self)
                self->finishNewDocument(target);
        });
    });
}

void EditorAreaView::finishNewDocument(const QUrl &url)
{
    // The new document starts with an empty text, adopted as the text already saved.
    OpenDocument::open(url)->adoptSavedText(QString());
    QList<ProjectReference> projects = m_state->projects();
    std::optional<ProjectReference> project = ProjectReference::projectContaining(url, projects);
    // A file outside every project makes its own folder a new project, so the sidebar can show it.
    if (!project) {
        const QString folder = QFileInfo(standardizedPath(url)).path();
        project = ProjectReference{QUrl::fromLocalFile(folder)};
        projects.append(*project);
        m_state->setProjects(projects);
    }
    // Activating the file fires activeFileURLChanged, which opens and shows it through
    // activeFileChanged.
    m_state->openAndActivate(OpenFileReference{url, project});
    NotificationCenter::instance().post(Notifications::ProjectFilesChanged);
}

void EditorAreaView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Colours come from the palette, so a palette change (such as a switch between light and dark)
    // redraws them.
    if (event->type() == QEvent::PaletteChange)
        restyle();
}

void EditorAreaView::restyle()
{
    const QPalette base = palette();
    const QColor editorBackground = Color::editorBackground(base);
    const QColor secondary = Color::secondary(base);
    // The empty page and the status page share the editor's background, so switching to the
    // editors shows no flash of another colour.
    for (QWidget *surface : {m_emptyPage, m_statusPage}) {
        QPalette p = surface->palette();
        p.setColor(QPalette::Window, editorBackground);
        surface->setPalette(p);
    }
    QPalette top = m_topSpace->palette();
    top.setColor(QPalette::Window, Color::chromeBackground(base));
    m_topSpace->setPalette(top);
    // Dividers are the window text colour at 12% opacity, so they track light and dark palettes
    // alike.
    QColor line = base.color(QPalette::WindowText);
    line.setAlphaF(0.12f);
    for (QFrame *frame : findChildren<QFrame *>(QStringLiteral("divider"))) {
        QPalette p = frame->palette();
        p.setColor(QPalette::Window, line);
        frame->setPalette(p);
    }
    for (QLabel *label : {m_emptyText, m_openingText, m_failedMessage}) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, secondary);
        label->setPalette(p);
    }
    // The icons are drawn at the widget's device pixel ratio, so they stay sharp on high-density
    // screens.
    m_emptyIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("square.and.pencil"), secondary, 48, devicePixelRatioF()));
    m_failedIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle"), secondary, 28, devicePixelRatioF()));
    const QColor gold = Color::accentGold();
    m_newButton->setStyleSheet(Color::prominentButtonStyle(palette()));
    // The banner is the gold accent at 18% opacity; HexArgb keeps that alpha in the style sheet's
    // colour name.
    QColor bannerBack = gold;
    bannerBack.setAlphaF(0.18f);
    m_banner->setStyleSheet(QStringLiteral("QLabel { background: %1; }").arg(bannerBack.name(QColor::HexArgb)));
}
