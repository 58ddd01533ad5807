/*
 * Decides whether a file URL lies in a project folder, what it is called there, and which of
 * several projects holds it. Decoded paths are compared as plain strings. The file's path is
 * standardised first; the root only loses its trailing slashes. projectContaining chooses by the
 * length of the matching root.
 */
#include "ProjectReference.h"

#include <QDir>

namespace {
QString decodedPath(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.path(QUrl::FullyDecoded);
}

QString withoutTrailingSeparators(QString path)
{
    // The size check keeps "/" itself as a path.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}
} // namespace

QString standardizedPath(const QUrl &url)
{
    const QString path = decodedPath(url);
    if (path.isEmpty())
        return path;
    return withoutTrailingSeparators(QDir::cleanPath(path));
}

QString plainPath(const QUrl &url)
{
    return withoutTrailingSeparators(decodedPath(url));
}

bool ProjectReference::contains(const QUrl &url) const
{
    const QString root = plainPath(rootURL);
    const QString path = standardizedPath(url);
    if (root.isEmpty() || path.isEmpty())
        return false;
    // Paths are byte strings here: compared unit by unit, never normalised.
    if (path == root)
        return true;
    // Checking for the slash keeps "/a/bc" out of the root "/a/b". The size test asks for at least
    // one character after that slash.
    return path.size() > root.size() + 1 && path.startsWith(root) && path.at(root.size()) == QLatin1Char('/');
}

std::optional<QString> ProjectReference::relativePath(const QUrl &url) const
{
    if (!contains(url))
        return std::nullopt;
    const QString root = plainPath(rootURL);
    const QString path = standardizedPath(url);
    if (path == root) {
        if (root == QLatin1String("/"))
            return root;
        // The root itself is named by its last component: "/home/me/notes" gives "notes".
        return root.mid(root.lastIndexOf(QLatin1Char('/')) + 1);
    }
    return path.mid(root.size() + 1);
}

std::optional<ProjectReference> ProjectReference::projectContaining(const QUrl &url,
                                                                    const QList<ProjectReference> &projects)
{
    std::optional<ProjectReference> best;
    qsizetype bestLength = -1;
    for (const ProjectReference &project : projects) {
        if (!project.contains(url))
            continue;
        const qsizetype length = plainPath(project.rootURL).size();
        // The strict comparison keeps the earlier project when two roots are equally long.
        if (length > bestLength) {
            best = project;
            bestLength = length;
        }
    }
    return best;
}
