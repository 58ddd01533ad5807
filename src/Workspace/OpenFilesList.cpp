/*
 * Shows the workspace's open files as rows, each with a name, an optional project caption and a
 * close button, kept in step with WorkspaceState. On each openFilesChanged, rebuild keeps rows
 * whose entry is unchanged and leaves null slots for new entries; buildRows fills those slots, 64
 * at once and the rest in timed slices on the event loop. placeRows positions the rows by hand
 * inside the scroll area's column, and updateHeight sizes the scroll area up to the cap the
 * sidebar sets. Row clicks and close buttons are turned into changes of WorkspaceState.
 */
#include "OpenFilesList.h"

#include "WidgetKit/Alert.h"
#include "WidgetKit/Color.h"
#include "FileTreeModel.h"
#include "WidgetKit/Header.h"
#include "WidgetKit/SymbolIcon.h"
#include "WidgetKit/TintedLabel.h"
#include "WorkspaceState.h"

#include "Documents/DocumentType.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QMultiHash>
#include <QResizeEvent>
#include <QTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

namespace {

QString lastPathComponent(const QUrl &url)
{
    const QString path = plainPath(url);
    // The root has no file name, so it is shown as "/" itself.
    if (path == QLatin1String("/"))
        return path;
    return QFileInfo(path).fileName();
}

// The small round close button of a row.
class CloseButton : public QToolButton {
public:
    explicit CloseButton(QWidget *parent)
        : QToolButton(parent)
    {
        setObjectName(QStringLiteral("closeButton"));
        setCursor(Qt::ArrowCursor);
        setFixedSize(14, 14);
        setAutoRaise(true);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = Color::secondary(palette());
        fill.setAlphaF(0.1f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(rect());
        // A 3-pixel inset in the 14-pixel button leaves an 8-pixel square, the side the pixmap is
        // drawn at.
        const QRect glyph = rect().adjusted(3, 3, -3, -3);
        painter.drawPixmap(glyph, SymbolIcon::pixmap(QStringLiteral("xmark"), Color::secondary(palette()), 8,
                                                     devicePixelRatioF()));
    }
};

// The column the rows sit in; it tells when its width changed.
class RowsColumn : public QWidget {
public:
    std::function<void()> widthChanged;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        // Only width changes are reported: rows are laid out at the column's width, and a height
        // change needs no relayout.
        if (event->oldSize().width() != width() && widthChanged)
            widthChanged();
    }
};

} // namespace

OpenFileRow::OpenFileRow(const OpenFileReference &file, bool active, QWidget *parent)
    : QWidget(parent)
    , m_file(file)
    , m_active(active)
    , m_symbol(FileTreeModel::fileSymbol(DocumentTypes::detect(file.url)))
    , m_icon(new QLabel(this))
    , m_name(new TintedLabel(lastPathComponent(file.url), this))
    , m_close(new CloseButton(this))
{
    m_icon->setFixedSize(13, 13);
    m_name->setObjectName(QStringLiteral("fileName"));
    QFont bodyFont = m_name->font();
    bodyFont.setPixelSize(13);
    m_name->setFont(bodyFont);
    // The lambda reads m_active each time it runs, so the label's colour follows the row's active
    // state.
    m_name->setTint([this](const QPalette &p) {
        return m_active ? Color::accentGold() : p.color(QPalette::WindowText);
    });

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    texts->addWidget(m_name);
    if (file.project) {
        m_project = new TintedLabel(lastPathComponent(file.project->rootURL), this);
        m_project->setObjectName(QStringLiteral("projectName"));
        QFont captionFont = m_project->font();
        captionFont.setPixelSize(10);
        m_project->setFont(captionFont);
        // Passed as a Tint, so it is called with the surrounding palette on every reapplication.
        m_project->setTint(&Color::secondary);
        texts->addWidget(m_project);
    }

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    layout->addLayout(texts);
    layout->addStretch(1);
    layout->addWidget(m_close, 0, Qt::AlignVCenter);

    // The row sends its own reference, so the list needs no mapping from buttons to entries.
    connect(m_close, &QToolButton::clicked, this, [this] { emit closeRequested(m_file); });
    updateIcon();
}

void OpenFileRow::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    // Setting the tint makes the label reapply it now; changing m_active alone would leave the old
    // colour.
    m_name->setTint([this](const QPalette &p) {
        return m_active ? Color::accentGold() : p.color(QPalette::WindowText);
    });
    updateIcon();
}

QString OpenFileRow::nameText() const
{
    return m_name->text();
}

QString OpenFileRow::projectText() const
{
    return m_project ? m_project->text() : QString();
}

QColor OpenFileRow::nameColor() const
{
    return m_name->textColor();
}

void OpenFileRow::updateIcon()
{
    // The icon follows the name's rule: gold when active, the secondary colour of this row's
    // palette otherwise.
    const QColor color = m_active ? Color::accentGold() : Color::secondary(palette());
    m_icon->setPixmap(SymbolIcon::pixmap(m_symbol, color, 13, devicePixelRatioF()));
}

void OpenFileRow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The pixmap is drawn in a fixed colour, so a palette change has to redraw it.
    if (event->type() == QEvent::PaletteChange)
        updateIcon();
}

void OpenFileRow::mouseReleaseEvent(QMouseEvent *event)
{
    // The whole row takes the click, the gaps between its parts included.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit activateRequested(m_file);
    QWidget::mouseReleaseEvent(event);
}

OpenFilesList::OpenFilesList(WorkspaceState *state, QWidget *parent)
    : QWidget(parent)
    , m_state(state)
    , m_empty(new Alert(QStringLiteral("No Open Files"), std::nullopt, nullptr, this))
    , m_scroll(new QScrollArea(this))
    , m_rowsContainer(new RowsColumn)
{
    // A width change lays out every row again from the top at the new width.
    static_cast<RowsColumn *>(m_rowsContainer)->widthChanged = [this] { placeRows(0); };
    m_scroll->setWidget(m_rowsContainer);
    // The sidebar paints its own background; setWidget turned the container opaque.
    m_rowsContainer->setAutoFillBackground(false);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Rows always take the column's width, so there is nothing to scroll sideways.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new Header(QStringLiteral("Open Files"), nullptr, this));
    layout->addWidget(m_empty);
    layout->addWidget(m_scroll);

    connect(m_state, &WorkspaceState::openFilesChanged, this, &OpenFilesList::rebuild);
    connect(m_state, &WorkspaceState::activeFileURLChanged, this, &OpenFilesList::markActiveFile);
    rebuild();
}

QList<OpenFileRow *> OpenFilesList::rows() const
{
    QList<OpenFileRow *> result;
    // Slots whose rows are not built yet are null and skipped.
    for (OpenFileRow *row : m_slots) {
        if (row)
            result.append(row);
    }
    return result;
}

bool OpenFilesList::showsEmptyNotice() const
{
    return !m_empty->isHidden();
}

void OpenFilesList::setMaximumRowsHeight(int height)
{
    // Each sidebar resize calls this; an unchanged cap skips the remeasure.
    if (height == m_maximumRowsHeight)
        return;
    m_maximumRowsHeight = height;
    updateHeight();
}

namespace {
// Rows built at once, whatever they cost; a longer list gets the rest in slices of this many
// milliseconds, so that opening a thousand files never holds up the window.
constexpr int kRowsAtOnce = 64;
constexpr int kSliceMs = 12;
} // namespace

void OpenFilesList::rebuild()
{
    const QList<OpenFileReference> &files = m_state->openFiles();
    // Rows are found by URL, but one is kept only when its whole reference equals the new entry,
    // so the same file listed under another project gets a fresh row.
    QMultiHash<QUrl, OpenFileRow *> reusable;
    for (OpenFileRow *row : std::as_const(m_slots)) {
        if (row)
            reusable.insert(row->file().url, row);
    }
    m_slots.clear();
    m_slots.reserve(files.size());
    // m_next becomes the first slot without a row, or the list's size when every entry kept one;
    // for old rows A, B and the new list A, C, B the slots are [A, null, B] and m_next is 1.
    m_next = -1;
    for (qsizetype i = 0; i < files.size(); ++i) {
        OpenFileRow *kept = nullptr;
        for (auto it = reusable.find(files[i].url); it != reusable.end() && it.key() == files[i].url; ++it) {
            if (it.value()->file() == files[i]) {
                kept = it.value();
                reusable.erase(it);
                break;
            }
        }
        if (!kept && m_next < 0)
            m_next = i;
        m_slots.append(kept);
    }
    if (m_next < 0)
        m_next = m_slots.size();
    // Rows may be removed from inside one of their own click handlers: delete them later.
    for (OpenFileRow *row : std::as_const(reusable)) {
        // Hidden at once, so the stale row is gone from view even though its deletion waits for
        // the event loop.
        row->hide();
        row->deleteLater();
    }
    m_empty->setVisible(files.isEmpty());
    m_scroll->setVisible(!files.isEmpty());
    // Kept rows may have changed activity since they were built.
    markActiveFile();
    // Lays out the kept rows first; null slots take no space until their rows exist.
    placeRows(0);
    buildRows(kRowsAtOnce, kSliceMs);
}

void OpenFilesList::buildRows(int atLeast, int budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    const std::optional<QUrl> &active = m_state->activeFileURL();
    const qsizetype first = m_next;
    int built = 0;
    for (; m_next < m_slots.size(); ++m_next) {
        if (m_slots[m_next])
            continue;
        // The clock is checked only after atLeast rows, so every call makes progress: rebuild
        // builds 64 rows even if they take longer than 12 ms.
        if (built >= atLeast && clock.elapsed() >= budgetMs)
            break;
        const OpenFileReference &file = m_state->openFiles().at(m_next);
        auto *row = new OpenFileRow(file, active && *active == file.url, m_rowsContainer);
        connect(row, &OpenFileRow::activateRequested, this, &OpenFilesList::activateFile);
        connect(row, &OpenFileRow::closeRequested, this, &OpenFilesList::closeFile);
        row->show();
        m_slots[m_next] = row;
        ++built;
    }
    // Every slot before `first` already had its row, so only rows from there on need placing.
    if (built > 0)
        placeRows(first);
    updateHeight();
    // One pending slice at a time: a rebuild during slicing does not queue a second timer, and the
    // queued slice carries on from the new m_next.
    if (isComplete() || m_sliceQueued)
        return;
    m_sliceQueued = true;
    // The zero-delay timer lets painting and input run between slices; later slices need only one
    // row before the 12 ms budget applies.
    QTimer::singleShot(0, this, [this] {
        m_sliceQueued = false;
        buildRows(1, kSliceMs);
    });
}

void OpenFilesList::placeRows(qsizetype from)
{
    // Every entry before `from` has its row (rows are built in list order).
    int y = 0;
    // Starts below the row before `from` when it exists, and otherwise lays out everything from
    // the top; bottom() + 1 is needed because a QRect's bottom is its last pixel row.
    if (from > 0 && from <= m_slots.size() && m_slots[from - 1])
        y = m_slots[from - 1]->geometry().bottom() + 1;
    else
        from = 0;
    const int width = m_rowsContainer->width();
    for (qsizetype i = from; i < m_slots.size(); ++i) {
        OpenFileRow *row = m_slots[i];
        if (!row)
            continue;
        const int height = row->sizeHint().height();
        row->setGeometry(0, y, width, height);
        y += height;
    }
    // The scroll area resizes the column to its widget, so this minimum height is what makes every
    // placed row reachable by scrolling.
    m_rowsContainer->setMinimumHeight(y);
}

void OpenFilesList::markActiveFile()
{
    const std::optional<QUrl> &active = m_state->activeFileURL();
    for (OpenFileRow *row : std::as_const(m_slots)) {
        if (row)
            row->setActive(active && *active == row->file().url);
    }
}

void OpenFilesList::updateHeight()
{
    // Only as many rows as fill the visible height are measured.
    const int limit = qMax(m_maximumRowsHeight, 40);
    int height = 0;
    for (OpenFileRow *row : std::as_const(m_slots)) {
        // Also stops at the first unbuilt slot; buildRows calls this again after each slice as
        // more rows appear.
        if (!row || height >= limit)
            break;
        height += row->sizeHint().height();
    }
    // With 30-pixel rows and a 200-pixel cap, seven rows measure 210 and the height is clipped to
    // 200.
    m_scroll->setFixedHeight(qMin(height, limit));
}

void OpenFilesList::closeFile(const OpenFileReference &file)
{
    QList<OpenFileReference> files = m_state->openFiles();
    // indexOf compares whole references, so only that exact entry is removed.
    const qsizetype index = files.indexOf(file);
    if (index < 0)
        return;
    files.removeAt(index);
    const bool wasActive = m_state->activeFileURL() && *m_state->activeFileURL() == file.url;
    // The list is updated before the active file moves, so the rows are rebuilt before activity is
    // marked.
    m_state->setOpenFiles(files);
    if (wasActive)
        m_state->setActiveFileURL(files.isEmpty() ? std::nullopt : std::optional<QUrl>(files.last().url));
}

void OpenFilesList::activateFile(const OpenFileReference &file)
{
    m_state->setActiveFileURL(file.url);
}
