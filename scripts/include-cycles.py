#!/usr/bin/env python3
# Usage: scripts/include-cycles.py [FOLDER]   (default src/Markdown; exits 1 when there is a cycle)
# Include cycles among the components of one folder (X.h with X.cpp), from their #include "..." lines:
# a component depends on every header that its header or its source includes.
import os, re, sys
folder = sys.argv[1] if len(sys.argv) > 1 else 'src/Markdown'
files = sorted(f for f in os.listdir(folder) if f.endswith(('.h', '.cpp')))
stem = lambda f: os.path.splitext(f)[0]
prefix = os.path.basename(os.path.normpath(folder)) + '/'
edges = {stem(f): set() for f in files}
for f in files:
    for line in open(os.path.join(folder, f), encoding='utf-8'):
        m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if m:
            name = m.group(1)
            name = name[len(prefix):] if name.startswith(prefix) else name
            if name in files and stem(name) != stem(f):
                edges[stem(f)].add(stem(name))
cycles, seen = [], set()
def visit(node, path):
    for d in sorted(edges[node]):
        if d in path:
            cyc = path[path.index(d):]
            i = cyc.index(min(cyc)); cyc = cyc[i:] + cyc[:i]
            if tuple(cyc) not in seen:
                seen.add(tuple(cyc)); cycles.append(cyc)
        elif len(path) < 12:
            visit(d, path + [d])
for f in sorted(edges):
    visit(f, [f])
for c in cycles:
    print('cycle: ' + ' -> '.join(c + [c[0]]))
print(f'{len(files)} files, {len(edges)} components, {sum(len(v) for v in edges.values())} includes, {len(cycles)} cycles')
sys.exit(1 if cycles else 0)
