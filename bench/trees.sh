#!/usr/bin/env bash
# Two builds of the tree side by side: the benchmarks both have (same binary, same name), run
# interleaved old, new, old, new ... so that a load on the machine falls on both alike. Prints each
# benchmark's median wall and CPU time per iteration for both trees and new/old.
#
#   bench/trees.sh OLD_BUILD NEW_BUILD [REPEATS]       (REPEATS: 5)
#   BENCHES="encoder/velmora_encoder_bench rtc/rtc_bench capture/velmora_capture_bench"
#   FILTER=<regex of benchmark names>                   (default: all)
set -euo pipefail
old="${1:?old build dir}"
new="${2:?new build dir}"
repeats="${3:-5}"
: "${BENCHES:=encoder/velmora_encoder_bench rtc/rtc_bench capture/velmora_capture_bench}"
: "${FILTER:=.}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

for b in $BENCHES; do
  name="$(basename "$b")"
  if [ ! -x "$old/bench/$b" ] || [ ! -x "$new/bench/$b" ]; then
    echo "skip $b: not in both builds" >&2
    continue
  fi
  # Only what both trees have, so that each pair ran the same work.
  comm -12 <("$old/bench/$b" --benchmark_list_tests | sort) <("$new/bench/$b" --benchmark_list_tests | sort) \
    | grep -E -- "$FILTER" > "$out/$name.list" || true
  [ -s "$out/$name.list" ] || continue
  while read -r test; do
    re="^$(printf '%s' "$test" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"
    for i in $(seq "$repeats"); do
      for side in old new; do
        dir="$old"; [ "$side" = new ] && dir="$new"
        "$dir/bench/$b" --benchmark_filter="$re" --benchmark_format=json 2>/dev/null \
          > "$out/$name.$side.$i.$(printf '%s' "$test" | md5sum | cut -c1-8).json"
      done
    done
  done < "$out/$name.list"
done

python3 - "$out" <<'EOF'
import json, os, statistics, sys
from collections import defaultdict
out = sys.argv[1]
rows = defaultdict(lambda: {"old": [], "new": []})
for f in sorted(os.listdir(out)):
    if not f.endswith(".json"):
        continue
    side = f.split(".")[1]
    try:
        data = json.load(open(os.path.join(out, f)))
    except ValueError:
        continue
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or "error_occurred" in b:
            continue
        rows[b["name"]][side].append((b["real_time"], b["cpu_time"], b["time_unit"]))
print(f"{'benchmark':<70} {'old wall':>10} {'new wall':>10} {'new/old':>7} {'old cpu':>10} {'new cpu':>10} {'new/old':>7}")
for name, sides in rows.items():
    if not sides["old"] or not sides["new"]:
        continue
    unit = sides["old"][0][2]
    ow = statistics.median(r[0] for r in sides["old"]); nw = statistics.median(r[0] for r in sides["new"])
    oc = statistics.median(r[1] for r in sides["old"]); nc = statistics.median(r[1] for r in sides["new"])
    print(f"{name:<70} {ow:>8.3g}{unit:>2} {nw:>8.3g}{unit:>2} {nw/ow:>7.2f} {oc:>8.3g}{unit:>2} {nc:>8.3g}{unit:>2} {nc/oc:>7.2f}")
EOF
