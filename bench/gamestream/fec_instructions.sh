#!/usr/bin/env bash
# Instructions per FEC block under callgrind, build_fec (laying the shards out and the parity)
# beside ISA-L's ec_encode_data on the same shards, for the frames of run.sh: a count that the
# load of a shared machine does not move. The first build_fec of a run makes the field's tables,
# so each benchmark runs long enough (half a second under valgrind) for that to fade.
#   bench/gamestream/fec_instructions.sh [build dir]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
bench="$build/bench/gamestream/velmora_gamestream_bench"
[ -x "$bench" ] || cmake --build "$build" --target velmora_gamestream_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "callgrind instructions per block: build_fec vs ec_encode_data (same shards)"
for turns in 1 4; do
  for n in 100000 248358 1000000; do
    for b in BuildFec IsalParity; do
      valgrind --tool=callgrind --callgrind-out-file="$out/$b" "$bench" --benchmark_filter="BM_$b/$n/$turns\$" \
        --benchmark_min_time=0.5 >/dev/null 2>&1
    done
    python3 - "$out" "$n/$turns" <<'PY'
import re, sys
# Inclusive cost of the calls to a function, over the calls, from callgrind's cfn=/calls= records.
def per_call(path, want):
    names, fn, callee, counting, calls, cost = {}, "", "", False, 0, 0
    def name(text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m: return text
        if m.group(2): names[m.group(1)] = m.group(2)
        return names.get(m.group(1), "")
    for line in open(path):
        if line.startswith("fn="): fn = name(line[3:].strip())
        elif line.startswith("cfn="): callee = name(line[4:].strip())
        elif line.startswith("calls="):
            counting = want in callee and want not in fn
            if counting: calls += int(line[6:].split()[0])
        elif counting:
            cost += int(line.split()[1])
            counting = False
    return cost / max(calls, 1)
ours, isal = per_call(sys.argv[1] + "/BuildFec", "build_fec("), per_call(sys.argv[1] + "/IsalParity", "ec_encode_data")
print("  %-10s build_fec %9.0f  ec_encode_data %9.0f  ISA-L / ours %.3f" % (sys.argv[2], ours, isal, isal / ours))
PY
  done
done
