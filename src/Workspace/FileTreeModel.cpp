/*
 * Exposes the scanned FileItem trees as a one-column item model. Each index carries a Node
 * pointing into m_roots or into some item's children list, and m_top stands for the invisible
 * root. Child nodes are created only when index or childIndex first asks for a parent's rows,
 * while rowCount reads sizes straight from the items. setRoots drops every node inside a model
 * reset, which is what lets nodes hold plain pointers into m_roots. The active file URL only
 * changes what data returns for files.
 */
#include "FileTreeModel.h"

#include "WidgetKit/Color.h"
#include "WidgetKit/SymbolIcon.h"

#include <QGuiApplication>
#include <QIcon>

namespace {
constexpr int kIconSide = 13;
}

FileTreeModel::FileTreeModel(QObject *parent)
    : QAbstractItemModel(parent)
{
}

FileTreeModel::~FileTreeModel() = default;

void FileTreeModel::setRoots(const QList<FileItem> &roots)
{
    beginResetModel();
    // Nodes point into the old m_roots, so they go before the list is replaced, inside the reset
    // so that views drop their indexes too.
    m_top.kids.clear();
    m_top.built = false;
    m_roots = roots;
    endResetModel();
}

void FileTreeModel::setActiveFileURL(const std::optional<QUrl> &url)
{
    // Only stores the URL; data reads it on every call, so rows pick it up the next time they are
    // drawn.
    m_activeFileURL = url;
}

QString FileTreeModel::fileSymbol(const std::optional<DocumentType> &kind)
{
    // A file with no detected kind gets "doc"; markdown gets its own symbol, and every other kind
    // the plain-text one.
    if (!kind)
        return QStringLiteral("doc");
    return *kind == DocumentType::markdown ? QStringLiteral("text.document") : QStringLiteral("doc.plaintext");
}

FileTreeModel::Node *FileTreeModel::nodeFor(const QModelIndex &index) const
{
    // An invalid index stands for the invisible root, whose children are m_roots.
    if (!index.isValid())
        return &m_top;
    return static_cast<Node *>(index.internalPointer());
}

const QList<FileItem> *FileTreeModel::childrenOf(const Node *node) const
{
    if (node == &m_top)
        return &m_roots;
    // A file has no children list and so no rows, while an empty folder yields an empty list.
    if (!node->item->children)
        return nullptr;
    return &*node->item->children;
}

void FileTreeModel::ensureKids(Node *node) const
{
    if (node->built)
        return;
    // Marked built before the lookup, so a file is never looked up again.
    node->built = true;
    const QList<FileItem> *children = childrenOf(node);
    if (!children)
        return;
    node->kids.reserve(children->size());
    for (int row = 0; row < children->size(); ++row) {
        auto kid = std::make_unique<Node>();
        // The pointer stays valid until setRoots replaces m_roots, which resets the model and
        // discards these nodes.
        kid->item = &children->at(row);
        kid->parent = node;
        kid->row = row;
        node->kids.push_back(std::move(kid));
    }
}

QString FileTreeModel::symbolOf(Node *node) const
{
    // An empty symbol means not yet decided; once set it is kept for the node's life.
    if (node->symbol.isEmpty())
        node->symbol = node->item->isDirectory ? FolderSymbol : fileSymbol(node->item->documentType);
    return node->symbol;
}

const FileItem *FileTreeModel::item(const QModelIndex &index) const
{
    if (!index.isValid())
        return nullptr;
    return nodeFor(index)->item;
}

QModelIndex FileTreeModel::childIndex(const QModelIndex &parent, const QUrl &url) const
{
    // The parent's child nodes are built first, so the index found has a node pointer to carry.
    Node *node = nodeFor(parent);
    ensureKids(node);
    for (const auto &kid : node->kids) {
        if (kid->item->url == url)
            return createIndex(kid->row, 0, kid.get());
    }
    return {};
}

QModelIndex FileTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    Node *node = nodeFor(parent);
    ensureKids(node);
    // A row past the end, such as row 3 of a folder with 3 entries, gives an invalid index.
    if (row >= int(node->kids.size()))
        return {};
    return createIndex(row, 0, node->kids[size_t(row)].get());
}

QModelIndex FileTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    Node *node = nodeFor(child);
    // Top-level nodes have m_top as parent, which views see as the invalid index.
    if (!node->parent || node->parent == &m_top)
        return {};
    // The parent's row among its own siblings, set when ensureKids made it.
    return createIndex(node->parent->row, 0, node->parent);
}

int FileTreeModel::rowCount(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return 0;
    // Counts from the item lists rather than the nodes, so asking for a row count builds no nodes.
    const QList<FileItem> *children = childrenOf(nodeFor(parent));
    return children ? int(children->size()) : 0;
}

int FileTreeModel::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant FileTreeModel::data(const QModelIndex &index, int role) const
{
    const FileItem *node = item(index);
    if (!node)
        return {};
    // Only files can be active; a folder with the same URL is not marked.
    const bool active = !node->isDirectory && m_activeFileURL && *m_activeFileURL == node->url;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return node->name;
    case UrlRole:
        return node->url;
    case IsDirectoryRole:
        return node->isDirectory;
    case IsActiveRole:
        return active;
    case SymbolRole:
        return symbolOf(nodeFor(index));
    case Qt::DecorationRole: {
        // Folders take the palette's highlight colour; files take the gold accent when active and
        // the secondary colour otherwise.
        const QPalette palette = QGuiApplication::palette();
        if (node->isDirectory)
            return SymbolIcon::icon(FolderSymbol, palette.color(QPalette::Highlight), kIconSide);
        const QColor color = active ? Color::accentGold() : Color::secondary(palette);
        return SymbolIcon::icon(symbolOf(nodeFor(index)), color, kIconSide);
    }
    case Qt::ForegroundRole:
        if (active)
            return Color::accentGold();
        // An empty variant leaves the view's own text colour.
        return {};
    default:
        return {};
    }
}

Qt::ItemFlags FileTreeModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Enabled but not selectable, so clicks reach the view without any selection being kept.
    return Qt::ItemIsEnabled;
}
