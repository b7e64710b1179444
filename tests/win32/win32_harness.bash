# Shared by the Win32 layer test harnesses. Each harness is the runner of a
# test program: harness.sh [its options] wine-run.sh --prefix=DIR program.exe [arguments]
# It sets up the Linux-side peers, runs the program under Wine, and ends
# the peers it started.

peers=()
stop_peers() {
  local pid
  for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${peers[@]}"; do wait "$pid" 2>/dev/null; done
  peers=()
}
trap stop_peers EXIT

# True when the program is only asked for its list of tests.
only_listing() {
  local argument
  for argument in "$@"; do
    [ "$argument" = "--gtest_list_tests" ] && return 0
  done
  return 1
}

# The prefix named by the runner's --prefix=DIR (WINEPREFIX wins).
runner_prefix() {
  local argument
  for argument in "$@"; do
    case "$argument" in --prefix=*) echo "${WINEPREFIX:-${argument#--prefix=}}"; return 0 ;; esac
  done
  echo "${WINEPREFIX:-}"
}

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  local port tries
  for tries in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Starts a socat peer in the background with no terminal and no pipes of
# ours (test discovery would wait for them), and remembers it.
start_peer() {
  socat "$@" </dev/null >/dev/null 2>&1 &
  peers+=("$!")
}

# Starts a socat peer that listens on a free port of 127.0.0.1 and leaves
# the port in listener_port: start_listener socat-arguments..., where
# @PORT@ stands for the port. Another test may take the same port first; then another is tried.
listener_port=""
start_listener() {
  local port tries wait pid argument
  local arguments=()
  for tries in $(seq 1 10); do
    port="$(free_port)" || return 1
    arguments=()
    for argument in "$@"; do arguments+=("${argument//@PORT@/$port}"); done
    start_peer "${arguments[@]}"
    pid="${peers[-1]}"
    for wait in $(seq 1 100); do
      if ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$pid,"; then
        listener_port="$port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break  # it could not listen there
      sleep 0.1
    done
  done
  echo "harness: cannot start a peer on 127.0.0.1" >&2
  return 1
}
