#!/usr/bin/env bash
# Takes the picture of the terminal dialog for the README: a real run with
# the simulated GPS and the local report server, in a private user and
# network namespace, after Start and the first successful report.
#
#   tools/dialog_picture.sh BUILD_DIR [OUT.png]   (default docs/terminal-dialog.png)
#
# Needs tmux, unshare, ip, python3 with Pillow (python3-pil). Takes about
# 35 seconds: the first report goes out 30 seconds after Start.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [OUT.png]}" && pwd)
out=${2:-$here/../docs/terminal-dialog.png}
work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-picture.XXXXXX")
socket="$work/tmux.sock"
tm() { tmux -S "$socket" "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$work"' EXIT

wait_for() {  # window, pattern, tenths of a second
    local step
    for ((step = 0; step < $3; ++step)); do
        tm capture-pane -p -t "$1" | grep -q -- "$2" && return 0
        sleep 0.1
    done
    echo "window $1 never showed '$2':" >&2
    tm capture-pane -p -t "$1" >&2
    exit 1
}

cp "$build/vestrel" "$work/vestrel"
printf './gps\n4800\ndemo\ndemo\n30\n' > "$work/settings.ini"
PATH=$PATH:/usr/sbin:/sbin unshare -rn sh -c 'ip link set lo up && exec "$@"' sh \
    tmux -S "$socket" -f /dev/null new-session -d -x 80 -y 24 -n server \
    "'$build/tools/vestrel_test_server' --listen 127.0.0.1:80 --login demo --password demo"
tm new-window -d -n gps "'$build/tools/vestrel_sim_gps' --link '$work/gps'"
for ((step = 0; step < 50; ++step)); do [ -e "$work/gps" ] && break; sleep 0.1; done
tm new-window -d -n main "cd '$work' && exec env TERM=xterm-256color ./vestrel"
wait_for main 'Exit' 50
tm send-keys -t main F2
wait_for main 'Sent successfully.' 600
tm capture-pane -e -p -N -t main > "$work/capture.txt"
mkdir -p "$(dirname "$out")"
python=python3
"$python" -c 'import PIL' 2>/dev/null || python=/usr/bin/python3
"$python" "$here/render_terminal_png.py" "$work/capture.txt" "$out"
echo "wrote $out"
