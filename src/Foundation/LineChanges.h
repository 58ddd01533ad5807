#pragma once

#include <QStringView>

#include <vector>

// Where one text differs from another, line by line: the stretches of whole lines of before that
// give way to lines of after, in order. Lines end at '\n' or U+2029, taken as the same ending (a
// text document holds both as a block separator).
//
// Meant for a long text of which a few lines changed: lines are matched again within a window
// past each difference; beyond it, the rest is one change. Applying the changes to before, last
// first, always gives after, however well lines were matched.
struct LineChange {
    int before = 0;       // where it starts in before
    int removed = 0;      // characters of before
    int after = 0;        // where its replacement starts in after
    int inserted = 0;     // characters of after
};

std::vector<LineChange> lineChanges(QStringView before, QStringView after);

// The same changes, each narrowed to the characters that differ (never between the halves of a
// surrogate pair): a line written again mostly differs in a marker or two, and an edit inside a
// line is cheaper for a text document than one over its ending.
void narrowToCharacters(std::vector<LineChange> &changes, QStringView before, QStringView after);
