#include "OpenFilesList.h"

#include "Alert.h"
#include "Color.h"
#include "FileTreeModel.h"
#include "Header.h"
#include "SymbolIcon.h"
#include "TintedLabel.h"
#include "WorkspaceState.h"

#include "Documents/DocumentType.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QString lastPathComponent(const QUrl &url)
{
    const QString path = plainPath(url);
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
        const QRect glyph = rect().adjusted(3, 3, -3, -3);
        painter.drawPixmap(glyph, SymbolIcon::pixmap(QStringLiteral("xmark"), Color::secondary(palette()), 8,
                                                     devicePixelRatioF()));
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
    m_name->setTint([active](const QPalette &p) {
        return active ? Color::accentGold() : p.color(QPalette::WindowText);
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
        m_project->setTint(&Color::secondary);
        texts->addWidget(m_project);
    }

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    layout->addLayout(texts);
    layout->addStretch(1);
    layout->addWidget(m_close, 0, Qt::AlignVCenter);

    connect(m_close, &QToolButton::clicked, this, [this] { emit closeRequested(m_file); });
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
    const QColor color = m_active ? Color::accentGold() : Color::secondary(palette());
    m_icon->setPixmap(SymbolIcon::pixmap(m_symbol, color, 13, devicePixelRatioF()));
}

void OpenFileRow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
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
    , m_rowsContainer(new QWidget)
    , m_rowsLayout(new QVBoxLayout(m_rowsContainer))
{
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    m_scroll->setWidget(m_rowsContainer);
    // The sidebar paints its own background; setWidget turned the container opaque.
    m_rowsContainer->setAutoFillBackground(false);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new Header(QStringLiteral("Open Files"), nullptr, this));
    layout->addWidget(m_empty);
    layout->addWidget(m_scroll);

    connect(m_state, &WorkspaceState::openFilesChanged, this, &OpenFilesList::rebuild);
    connect(m_state, &WorkspaceState::activeFileURLChanged, this, &OpenFilesList::rebuild);
    rebuild();
}

QList<OpenFileRow *> OpenFilesList::rows() const
{
    QList<OpenFileRow *> result;
    for (int i = 0; i < m_rowsLayout->count(); ++i) {
        if (auto *row = qobject_cast<OpenFileRow *>(m_rowsLayout->itemAt(i)->widget()))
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
    if (height == m_maximumRowsHeight)
        return;
    m_maximumRowsHeight = height;
    rebuild();
}

void OpenFilesList::rebuild()
{
    // Rows may be rebuilt from inside one of their own click handlers: delete them later.
    while (QLayoutItem *item = m_rowsLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const QList<OpenFileReference> &files = m_state->openFiles();
    m_empty->setVisible(files.isEmpty());
    m_scroll->setVisible(!files.isEmpty());
    int height = 0;
    for (const OpenFileReference &file : files) {
        const bool active = m_state->activeFileURL() && *m_state->activeFileURL() == file.url;
        auto *row = new OpenFileRow(file, active, m_rowsContainer);
        connect(row, &OpenFileRow::activateRequested, this, &OpenFilesList::activateFile);
        connect(row, &OpenFileRow::closeRequested, this, &OpenFilesList::closeFile);
        m_rowsLayout->addWidget(row);
        height += row->sizeHint().height();
    }
    m_scroll->setFixedHeight(qMin(height, qMax(m_maximumRowsHeight, 40)));
}

void OpenFilesList::closeFile(const OpenFileReference &file)
{
    QList<OpenFileReference> files = m_state->openFiles();
    const qsizetype index = files.indexOf(file);
    if (index < 0)
        return;
    files.removeAt(index);
    const bool wasActive = m_state->activeFileURL() && *m_state->activeFileURL() == file.url;
    m_state->setOpenFiles(files);
    if (wasActive)
        m_state->setActiveFileURL(files.isEmpty() ? std::nullopt : std::optional<QUrl>(files.last().url));
}

void OpenFilesList::activateFile(const OpenFileReference &file)
{
    m_state->setActiveFileURL(file.url);
}
