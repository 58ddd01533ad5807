#include "SkippedFolders.h"

#include <algorithm>

namespace SkippedFolders {

const QStringList &names(Walk walk)
{
    // The two walks have their own lists: the trees are what the user browses, the context
    // search only wants text the user wrote.
    static const QStringList tree{QStringLiteral("node_modules"), QStringLiteral("target"), QStringLiteral(".git"),
                                  QStringLiteral("DerivedData"),  QStringLiteral(".gradle"), QStringLiteral(".idea"),
                                  QStringLiteral("build"),        QStringLiteral(".build"),  QStringLiteral(".gemini")};
    static const QStringList context{QStringLiteral(".git"),        QStringLiteral(".build"),
                                     QStringLiteral(".swiftpm"),    QStringLiteral("build"),
                                     QStringLiteral("DerivedData"), QStringLiteral("node_modules"),
                                     QStringLiteral("target"),      QStringLiteral("xcuserdata")};
    return walk == Walk::projectTree ? tree : context;
}

bool contains(Walk walk, QStringView folderName)
{
    const QStringList &list = names(walk);
    return std::any_of(list.cbegin(), list.cend(), [&](const QString &name) { return name == folderName; });
}

} // namespace SkippedFolders
