#!/usr/bin/env bash
# How often the Linux build's GPS reader wakes up, and what the process
# costs, while the simulated receiver writes at a real line's byte pace.
#
#   bench/measure_wakeups.sh [--scenario NAME] [--seconds N] [--build DIR]
#
# Scenarios (the receiver's side):
#   pace       every sentence type once a second, a byte at a time at 4800
#              baud (about 500 bytes a burst: the line hardly rests) [default]
#   short      GGA and RMC only, once a second at 4800 baud (a short burst,
#              then the line rests for most of the second)
#   fast       ten bursts a second at 38400 baud (more than the line carries)
#   idle       a line that is open but silent
#   unplugged  the pace receiver, killed at the start of the measurement
#
# The dialog runs under tmux, in a private user and network namespace (so no
# report leaves the machine and no running instance gets in the way); Start
# is pressed, and from then on for N seconds (60) the reader thread's
# voluntary context switches (/proc/PID/task/TID/status: each is one time it
# went to sleep and was woken again) and the process's processor time (all
# its threads, /proc/PID/task/*/schedstat) are counted. The reader is the
# thread started last.
set -euo pipefail

scenario=pace
seconds=60
build=${VESTREL_BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}
while [ $# -gt 0 ]; do
    case "$1" in
        --scenario) scenario=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "measure_wakeups.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
vestrel=${VESTREL_BIN:-$build/vestrel}
sim=$build/tools/vestrel_sim_gps
for file in "$vestrel" "$sim"; do
    [ -x "$file" ] || { echo "measure_wakeups.sh: $file is not built" >&2; exit 1; }
done
for tool in tmux unshare; do
    command -v "$tool" >/dev/null || { echo "measure_wakeups.sh: $tool is not installed" >&2; exit 1; }
done

baud=4800
sim_args=(--byte-pace)
case "$scenario" in
    pace|unplugged) ;;
    short) ;;
    fast) baud=38400; sim_args+=(--hz 10) ;;
    idle) ;;
    *) echo "measure_wakeups.sh: unknown scenario $scenario" >&2; exit 2 ;;
esac
sim_args+=(--baud "$baud")

work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-wakeups.XXXXXX")
socket=$work/tmux.sock
sim_pid=
tm() { tmux -S "$socket" "$@"; }
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [ -f "$work/vestrel.pid" ] && kill -KILL "$(cat "$work/vestrel.pid")" 2>/dev/null
    tm kill-server 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "measure_wakeups.sh: $1" >&2; exit 1; }
# wait_for TEST... : up to 15 s
wait_for() {
    local step
    for ((step = 0; step < 150; ++step)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
screen_has() { tm capture-pane -p -t main | grep -Eq -- "$1"; }

cp "$vestrel" "$work/vestrel"
printf '# written by measure_wakeups.sh\n./gps\n%s\nbench\nbench\n30\n' "$baud" > "$work/settings.ini"
unshare -rn tmux -S "$socket" -f /dev/null new-session -d -s bench -n main -x 80 -y 24 \
    "cd '$work' && exec env TERM=xterm-256color PS1='$ ' bash --norc --noprofile" || fail "could not start tmux"
wait_for screen_has '^\$' || fail "no shell in tmux"

if [ "$scenario" = idle ]; then
    # Another window's terminal: open, and nobody writes to it.
    tm new-window -d -n receiver 'sleep 100000'
    ln -s "$(tm display -p -t receiver '#{pane_tty}')" "$work/gps"
else
    if [ "$scenario" = short ]; then
        printf '%s\n' \
            '$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76' \
            '$GPRMC,092750.000,A,5321.6802,N,00630.3372,W,0.02,31.66,280511,,,A*43' \
            '$GPGGA,092751.000,5321.6802,N,00630.3371,W,1,8,1.03,61.7,M,55.3,M,,*75' \
            '$GPRMC,092751.000,A,5321.6802,N,00630.3371,W,0.06,31.66,280511,,,A*45' > "$work/short.nmea"
        sim_args+=(--replay "$work/short.nmea")
    fi
    "$sim" --link "$work/gps" "${sim_args[@]}" > "$work/sim.log" &
    sim_pid=$!
    wait_for grep -q -- '-> /dev/pts/' "$work/sim.log" || fail "the simulated GPS did not start"
fi

tm send-keys -t main "sh -c 'echo \$\$ > vestrel.pid; exec ./vestrel'" Enter
wait_for screen_has 'Exit \[F1\]' || fail "the dialog did not come up"
pid=$(cat "$work/vestrel.pid")
tm send-keys -t main F2
wait_for screen_has 'Trying to get data from GPS' || fail "Start did not start reporting"
threads() { ls "/proc/$pid/task" | sort -n; }
wait_for test "$(threads | wc -l)" -ge 3 || fail "the reader thread did not start"
reader=$(threads | tail -n 1)

switches() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$pid/task/$reader/status"; }
process_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{ sum += $1 } END { printf "%d\n", sum }'; }
reader_ns() { awk '{ print $1 }' "/proc/$pid/task/$reader/schedstat"; }
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"; }

start_ns=$(date +%s%N)
v0=$(switches voluntary_ctxt_switches)
n0=$(switches nonvoluntary_ctxt_switches)
p0=$(process_ns)
r0=$(reader_ns)
t0=$(ticks)
if [ "$scenario" = unplugged ]; then
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
fi
sleep "$seconds"
v1=$(switches voluntary_ctxt_switches)
n1=$(switches nonvoluntary_ctxt_switches)
p1=$(process_ns)
r1=$(reader_ns)
t1=$(ticks)
end_ns=$(date +%s%N)

# The reader did read: 30 s after Start the cycle logs the position it took.
fix=no
if [ "$seconds" -ge 32 ] && screen_has '│-?[0-9]+\.[0-9]+ -?[0-9]+\.[0-9]+ [0-9.e+-]+ *│'; then fix=yes; fi

awk -v scenario="$scenario" -v baud="$baud" -v cores="$(nproc)" -v ns=$((end_ns - start_ns)) \
    -v v=$((v1 - v0)) -v n=$((n1 - n0)) -v p=$((p1 - p0)) -v r=$((r1 - r0)) -v t=$((t1 - t0)) \
    -v hz="$(getconf CLK_TCK)" -v fix="$fix" 'BEGIN {
    s = ns / 1e9
    printf "scenario %s (%d baud), %.1f s after Start, %d cores\n", scenario, baud, s, cores
    printf "reader wake-ups: %d (%.2f a second); involuntary switches: %d\n", v, v / s, n
    printf "reader CPU: %.1f ms; process CPU: %.1f ms (%.4f %% of one core; utime+stime %d ticks of 1/%d s)\n",
           r / 1e6, p / 1e6, p / 1e9 / s * 100, t, hz
    printf "position logged by the report cycle: %s\n", fix
}'
