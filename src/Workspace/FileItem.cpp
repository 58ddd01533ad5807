/*
 * Gives scanned tree nodes equality, a hash and a sort order; equality and hash recurse into
 * children, and sorting puts folders first, then names compared by a collator from makeCollator.
 */
#include "FileItem.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>

bool operator==(const FileItem &a, const FileItem &b)
{
    return a.url == b.url && a.name == b.name && a.isDirectory == b.isDirectory && a.project == b.project
        && a.documentType == b.documentType && a.children == b.children;
}

size_t qHash(const FileItem &item, size_t seed)
{
    seed = qHash(item.url, seed);
    seed = qHash(item.name, seed);
    seed = qHash(item.isDirectory, seed);
    seed = qHash(item.project, seed);
    // The 0 or 1 marker keeps a file, which has no children, apart from an empty folder with
    // otherwise equal fields.
    if (!item.children)
        return qHash(0, seed);
    seed = qHash(1, seed);
    seed = qHash(item.children->size(), seed);
    for (const FileItem &child : *item.children)
        seed = qHash(child, seed);
    return seed;
}

QCollator FileItem::makeCollator()
{
    // The C locale compares code points and ignores numeric mode; names shown to a user
    // deserve a real collation even when the session has no locale set.
    const QLocale locale = QLocale().language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates)
                                                              : QLocale();
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Numeric mode sorts "file2" before "file10"; case-insensitivity puts "readme" beside
    // "README".
    collator.setNumericMode(true);
    return collator;
}

bool FileItem::treeOrder(const FileItem &a, const FileItem &b, const QCollator &collator)
{
    // When only one of the two is a folder, that one sorts first.
    if (a.isDirectory != b.isDirectory)
        return a.isDirectory;
    return collator.compare(a.name, b.name) < 0;
}

void FileItem::sortByTreeOrder(QList<FileItem> &items, const QCollator &collator)
{
    // The stable sort keeps listing order for names the collator calls equal, such as "a.txt" and
    // "A.txt".
    std::stable_sort(items.begin(), items.end(),
                     [&collator](const FileItem &a, const FileItem &b) { return treeOrder(a, b, collator); });
}
