#!/usr/bin/env bash
# Builds the codec's libFuzzer target with clang and runs it for the given number of seconds.
# Usage: bench/fuzz/run.sh SECONDS [libFuzzer options...]
# Build, corpus and findings go to $FUZZ_DIR (default build-fuzz/); FUZZ_JOBS=N runs N processes.
set -euo pipefail
duration="${1:?usage: run.sh SECONDS}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${FUZZ_DIR:-$root/build-fuzz}"
mkdir -p "$out/corpus" "$out/artifacts"

# Qt's headers ask for position-independent code.
# shellcheck disable=SC2046
clang++ -std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" $(pkg-config --cflags Qt6Gui Qt6Core) \
  "$here/fuzz_codec.cpp" "$root"/src/Markdown/*.cpp \
  $(pkg-config --libs Qt6Gui Qt6Core) -o "$out/fuzz_codec"

export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
parallel=()
if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then
  parallel=(-fork="$FUZZ_JOBS")
fi
exec "$out/fuzz_codec" -max_total_time="$duration" -timeout=10 -rss_limit_mb=4096 -max_len=8192 \
  -dict="$here/markdown.dict" -artifact_prefix="$out/artifacts/" -print_final_stats=1 \
  "${parallel[@]}" "${@:2}" "$out/corpus" "$root/tests/Markdown/data"
