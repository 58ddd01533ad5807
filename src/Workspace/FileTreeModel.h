#pragma once

#include "FileItem.h"

#include "Documents/DocumentType.h"

#include <QAbstractItemModel>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

// The project trees as an item model. Index nodes are made lazily, so handing over a new
// scan result costs nothing until rows are shown.
class FileTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Role { UrlRole = Qt::UserRole + 1, IsDirectoryRole, IsActiveRole, SymbolRole };

    explicit FileTreeModel(QObject *parent = nullptr);
    ~FileTreeModel() override;

    void setRoots(const QList<FileItem> &roots);
    const QList<FileItem> &roots() const { return m_roots; }
    void setActiveFileURL(const std::optional<QUrl> &url);

    const FileItem *item(const QModelIndex &index) const;
    // The child of parent whose node has the url, or an invalid index.
    QModelIndex childIndex(const QModelIndex &parent, const QUrl &url) const;

    static QString fileSymbol(const std::optional<DocumentType> &kind);
    static inline const QString FolderSymbol = QStringLiteral("folder");

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Node {
        const FileItem *item = nullptr;
        Node *parent = nullptr;
        int row = 0;
        bool built = false;
        QString symbol; // decided on first use: the kind of a file may take a read to detect
        std::vector<std::unique_ptr<Node>> kids;
    };
    Node *nodeFor(const QModelIndex &index) const;
    const QList<FileItem> *childrenOf(const Node *node) const;
    void ensureKids(Node *node) const;
    QString symbolOf(Node *node) const;

    QList<FileItem> m_roots;
    mutable Node m_top;
    std::optional<QUrl> m_activeFileURL;
};
