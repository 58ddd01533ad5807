#pragma once

#include "MarkdownSourceMap.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

// The lines of a document's Markdown that may define references (see MarkdownSourceMap::split),
// kept by what each edit removed and added; their map is made again when asked for after a
// change of them, not per edit.
class ReferenceDefinitionsIndex {
public:
    // Every line of lines counted; the map is made when next asked for.
    void setLines(const QStringList &lines);
    // An edit replaced removed by added (whole lines).
    void follow(QStringView removed, QStringView added);
    // The definitions that the lines make.
    const MarkdownSourceMap::DefinitionMap &map();
    const QHash<QString, int> &lines() const { return m_lines; }

private:
    QHash<QString, int> m_lines; // line -> times it occurs
    MarkdownSourceMap::DefinitionMap m_map;
    bool m_mapped = false;
};
