#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz/) and runs each one for FUZZ_SECONDS (default
# 600) on a working copy of its seed corpus, all targets at once, one core each. Findings go to
# build-fuzz/findings/NAME/; the exit status is non-zero when any target found something.
# Long: start it in the background, e.g.  fuzz/run.sh > build-fuzz.log 2>&1 &
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-600}
out=build-fuzz
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_FUZZ=ON \
  -DQUORVEL_BUILD_SHELL=OFF -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF \
  ${CMAKE_EXTRA:-}
targets=()
for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
cmake --build "$out" -j"${JOBS:-4}" --target "${targets[@]/#/fuzz_}"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  cp -n fuzz/corpus/"$t"/* "$out/corpus/$t/"
  "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$out/findings/$t/" -print_final_stats=1 "$out/corpus/$t" \
    > "$out/fuzz_$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=clean; else result="FOUND SOMETHING"; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/fuzz_$t.log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz_$t: $result, $runs runs in ${seconds} s (log $out/fuzz_$t.log)"
done
exit $status
