#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// One project folder of the workspace. Equal, hashed and identified by its root URL.
struct ProjectReference {
    QUrl rootURL;

    QUrl id() const { return rootURL; }

    // Whether the file (standardised lexically first) lies in this project, the root included.
    bool contains(const QUrl &url) const;
    // The path shown for the file inside the project, or nullopt when it lies outside.
    std::optional<QString> relativePath(const QUrl &url) const;
    // The containing project with the longest root path; the first in list order on a tie.
    static std::optional<ProjectReference> projectContaining(const QUrl &url,
                                                             const QList<ProjectReference> &projects);

    friend bool operator==(const ProjectReference &a, const ProjectReference &b) { return a.rootURL == b.rootURL; }
};

inline size_t qHash(const ProjectReference &p, size_t seed = 0) { return qHash(p.rootURL, seed); }

// The decoded file-system path of a URL with dot components resolved lexically and no
// trailing separator (except for "/" itself). Symbolic links are not followed.
QString standardizedPath(const QUrl &url);
// The path of a URL exactly as stored (no standardisation), without a trailing separator.
QString plainPath(const QUrl &url);
