#!/usr/bin/env bash
# Types 200 characters with xdotool into the formatted editor over a 1 MB document under Xvfb and
# prints the editor process's CPU time per key (user + system, from /proc/<pid>/stat).
#   bench/formatted_editor_typing.sh [DISPLAY_NUMBER] [BUILD_DIR]
set -euo pipefail
display=":${1:-13}"
build="${2:-$(dirname "$0")/../build}"
work=$(mktemp -d)
trap 'kill "$app" 2>/dev/null || true; rm -rf "$work"' EXIT

# A 1 MB document that mixes every construct.
python3 - "$work/doc.md" <<'PY'
import sys
unit = """# Chapter

A paragraph with **bold**, *italic*, `code` and a [link](https://example.org) that wraps.

- bullet
- [ ] task
1. one

> quote

```
code
```

| a | b |
| --- | --- |
| 1 | 2 |

---

"""
text = ""
while len(text.encode()) < (1 << 20):
    text += unit
open(sys.argv[1], "w").write(text)
PY

DISPLAY=$display "$build/bench/formatted_editor" --window "$work/doc.md" --width 1000 --height 800 >"$work/out" 2>/dev/null &
app=$!
for _ in $(seq 1 3000); do grep -q '^pid' "$work/out" 2>/dev/null && break; sleep 0.1; done
sleep 2
cpu() { awk '{print $14 + $15}' "/proc/$app/stat"; }
window=$(DISPLAY=$display xdotool search --pid "$app" --onlyvisible | head -1)
DISPLAY=$display xdotool windowactivate --sync "$window" 2>/dev/null || DISPLAY=$display xdotool windowfocus --sync "$window"
# Caret into the first paragraph.
DISPLAY=$display xdotool mousemove --window "$window" 300 140 click 1
sleep 1
ticks=$(getconf CLK_TCK)
before=$(cpu)
DISPLAY=$display xdotool type --delay 20 "$(printf 'a%.0s' $(seq 1 200))"
# Wait until the editor has worked through the queued keys.
last=-1
while :; do
  sleep 2
  now=$(cpu)
  [ "$now" = "$last" ] && break
  last=$now
done
after=$(cpu)
awk -v b="$before" -v a="$after" -v t="$ticks" 'BEGIN { printf "typing 200 keys into 1 MB: %.1f ms CPU per key (target <= 8.9 ms)\n", (a - b) * 1000 / t / 200 }'
