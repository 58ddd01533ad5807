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

# libFuzzer comes with clang, which the normal build does not need.
if ! command -v clang++ >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends clang
fi

# A clang build of its own, instrumented throughout: CMake runs moc and links cmark-gfm as the
# normal build does.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g"
cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DINKWRIGHT_FUZZER=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$out/build" --target fuzz_codec --parallel "${FUZZ_BUILD_JOBS:-3}"
cp "$out/build/bench/fuzz_codec" "$out/fuzz_codec"

export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
parallel=()
if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then
  parallel=(-fork="$FUZZ_JOBS")
fi
exec "$out/fuzz_codec" -max_total_time="$duration" -timeout=10 -rss_limit_mb=4096 -max_len=8192 \
  -dict="$here/markdown.dict" -artifact_prefix="$out/artifacts/" -print_final_stats=1 \
  "${parallel[@]}" "${@:2}" "$out/corpus" "$root/tests/Markdown/data"
