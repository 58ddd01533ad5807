#include "ReferenceDefinitionsIndex.h"

using namespace MarkdownSourceMap;

void ReferenceDefinitionsIndex::setLines(const QStringList &lines)
{
    m_lines.clear();
    for (const QString &line : lines)
        ++m_lines[line];
    m_mapped = false;
}

void ReferenceDefinitionsIndex::follow(QStringView removed, QStringView added)
{
    if (!mayHoldDefinition(removed) && !mayHoldDefinition(added))
        return;
    const QStringList gone = definitionLines(removed);
    const QStringList come = definitionLines(added);
    if (gone == come)
        return; // an edit next to definitions, not in them
    // The map is made again only when a line comes or goes, not when its count changes.
    for (const QString &line : gone) {
        auto it = m_lines.find(line);
        if (it != m_lines.end() && --*it <= 0) {
            m_lines.erase(it);
            m_mapped = false;
        }
    }
    for (const QString &line : come) {
        if (++m_lines[line] == 1)
            m_mapped = false;
    }
}

const DefinitionMap &ReferenceDefinitionsIndex::map()
{
    if (!m_mapped) {
        // Sorted, so that the same lines always give the same map.
        QStringList lines = m_lines.keys();
        lines.sort();
        m_map = definitionMap(lines);
        m_mapped = true;
    }
    return m_map;
}
