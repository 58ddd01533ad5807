#pragma once

#include "ProjectReference.h"

#include <QUrl>

#include <optional>

// One open document and the project it belongs to (absent for a file opened on its own).
struct OpenFileReference {
    QUrl url;
    std::optional<ProjectReference> project;

    QUrl id() const { return url; }

    friend bool operator==(const OpenFileReference &a, const OpenFileReference &b)
    {
        return a.url == b.url && a.project == b.project;
    }
};

inline size_t qHash(const OpenFileReference &f, size_t seed = 0)
{
    seed = qHash(f.url, seed);
    if (!f.project)
        return qHash(0, seed);
    return qHash(f.project->rootURL, qHash(1, seed));
}
