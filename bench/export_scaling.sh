#!/usr/bin/env bash
# The export's time against the range's size, beside gpsbabel's. For each
# size a SQLite store is filled by SQL (one login, one position a second,
# plus as many of another login interleaved, so the login's index is the one
# walked), then `vestrel-server export` writes it as CSV, GPX and GeoJSON,
# and gpsbabel converts that GPX to CSV. Time is wall seconds and processor
# seconds (user and system; steadier than wall time on a shared machine),
# memory the largest resident set, all from /usr/bin/time; with RUNS=N each
# command runs N times and the median times (and the largest memory) show.
# Each output is written anew (removed first), as into a fresh directory.
#
#   bench/export_scaling.sh [VESTREL_SERVER [SIZE...]]
#       default: build-bench/server/vestrel-server, 125000 250000 500000 1000000
#   environment: KEEP_DIR (a directory to keep the stores and outputs in),
#                RUNS (runs of each command, 1 by default)
#
# Needs sqlite3, gpsbabel and /usr/bin/time (the Debian packages of those
# names and `time`).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-$here/build-bench/server/vestrel-server}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(125000 250000 500000 1000000)
for tool in sqlite3 gpsbabel /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "export_scaling.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$server" ] || { echo "export_scaling.sh: no $server (build it first)" >&2; exit 1; }
if [ -n "${KEEP_DIR:-}" ]; then
    work=$KEEP_DIR
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

runs=${RUNS:-1}
# Wall seconds, processor seconds and KB of a command, as "S/CPU KB": the
# medians of $runs runs and the largest resident set of any. The last
# argument is the output file, removed before each run.
measure() {
    local output=${!#}
    : >"$work/times"
    for ((run = 0; run < runs; ++run)); do
        rm -f "$output"
        /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
            { cat "$work/stderr" >&2; return 1; }
        cat "$work/time" >>"$work/times"
    done
    local wall cpu kb
    wall=$(awk '{ print $1 }' "$work/times" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    cpu=$(awk '{ printf "%.2f\n", $2 + $3 }' "$work/times" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    kb=$(awk '$4 > kb { kb = $4 } END { print kb }' "$work/times")
    echo "$wall/$cpu $kb"
}

start_ms=1796083200000  # 2026-12-01T00:00Z
printf '%9s  %-22s %-22s %-22s %-22s\n' positions "csv s/cpu (KB)" "gpx s/cpu (KB)" "geojson s/cpu (KB)" \
    "gpsbabel gpx->csv s/cpu"
for size in "${sizes[@]}"; do
    db=$work/store-$size.db
    if [ ! -f "$db" ]; then
        printf 'bench-pw\n' | "$server" account add walker --password-stdin --db "$db" >/dev/null
        # A store that keeps positions in login order takes them there
        # directly, as its intake would have moved them.
        table=positions
        [ "$(sqlite3 "$db" "SELECT count(*) FROM sqlite_master WHERE name = 'positions_sorted'")" = 1 ] &&
            table=positions_sorted
        sqlite3 "$db" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2 * $size - 1)
            INSERT INTO $table(id, login, received_ms, latitude, longitude, speed, address)
            SELECT i + 1, CASE i % 2 WHEN 0 THEN 'walker' ELSE 'other' END, $start_ms + (i / 2) * 1000,
                   48.1173 + (i % 1000) * 0.0001, 11.5167 - (i % 777) * 0.0001, (i % 50) * 0.5, '192.0.2.7'
            FROM n;"
        # Ids are given, so this runs on the layout of any version.
        if [ "$table" = positions_sorted ]; then
            sqlite3 "$db" "UPDATE sqlite_sequence SET seq = max(seq, 2 * $size) WHERE name = 'positions_intake'"
        fi
        if [ "$(sqlite3 "$db" "SELECT count(*) FROM sqlite_master WHERE name = 'position_ids'")" = 1 ]; then
            sqlite3 "$db" "UPDATE position_ids SET last = max(last, 2 * $size)"
        fi
    fi
    line=$(printf '%9s ' "$size")
    for format in csv gpx geojson; do
        result=$(measure "$server" export --db "$db" --login walker --from 2026-12-01 --to 2027-12-31 \
            --format $format --output "$work/out-$size.$format")
        line+=$(printf ' %-22s' "${result% *} (${result#* })")
    done
    result=$(measure gpsbabel -i gpx -f "$work/out-$size.gpx" -o unicsv -F "$work/babel-$size.csv")
    line+=$(printf ' %-22s' "${result% *} (${result#* })")
    echo "$line"
    lines=$(($(wc -l <"$work/out-$size.csv") - 1))
    [ "$lines" -eq "$size" ] || { echo "export_scaling.sh: $lines rows exported of $size" >&2; exit 1; }
done
