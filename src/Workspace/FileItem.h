#pragma once

#include "Documents/DocumentType.h"
#include "Documents/ProjectReference.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

class QCollator;

// One node of a project's folder tree. Nodes are built by the folder scan and never changed.
struct FileItem {
    QUrl url;
    QString name;
    bool isDirectory = false;
    ProjectReference project;
    // A folder's accepted entries in tree order (possibly empty); absent for a file.
    std::optional<QList<FileItem>> children;
    // The file's kind as the scan found it (nullopt for folders), so that views never read the file.
    std::optional<DocumentType> documentType;

    QUrl id() const { return url; }

    friend bool operator==(const FileItem &a, const FileItem &b);
    friend bool operator!=(const FileItem &a, const FileItem &b) { return !(a == b); }

    // Folders before files; then names in the user's natural order (case-insensitive, digit
    // runs by value). The collator must be set up by makeCollator.
    static bool treeOrder(const FileItem &a, const FileItem &b, const QCollator &collator);
    // Stable: names that compare the same keep their listing order.
    static void sortByTreeOrder(QList<FileItem> &items, const QCollator &collator);
    static QCollator makeCollator();
};

size_t qHash(const FileItem &item, size_t seed = 0);
