#pragma once

#include <QStringList>
#include <QStringView>

// Folders whose contents a walk of a project never enters. Names are compared with a folder's
// own name, exactly and case-sensitively ("Build" is entered); files of these names are not
// affected, and neither is the folder the walk starts from.
namespace SkippedFolders {

enum class Walk {
    projectTree,   // the sidebar's folder trees
    contextSearch, // the search for context files that match a prompt
};

// In their listed order.
const QStringList &names(Walk walk);
bool contains(Walk walk, QStringView folderName);

} // namespace SkippedFolders
