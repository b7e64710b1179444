#!/usr/bin/env bash
# deps.sh's demo set holds everything that building the demo's programs and
# running demo.sh use, so that ./demo.sh works on a machine with only that
# set installed. Checked against what is really used, not by uninstalling:
# - every file the demo's configuration found (compiler, make, pkg-config,
#   the libraries of vestrel and vestrel-server), from a fresh tree
#   configured as demo.sh configures its own;
# - every system header and library that the programs' objects were built
#   from and linked with in this build tree (the tests' own left out);
# - every program demo.sh runs.
# Each file's package must be in the set, be pulled in by a package of the
# set, or be essential to Debian (there on every system).
set -u
: "${VESTREL_BUILD:?VESTREL_BUILD must name the build directory}"
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $1"; exit 1; }

"$source_dir/deps.sh" --list demo >"$work/set" || fail "deps.sh --list demo failed"
[ -s "$work/set" ] || fail "the demo set is empty"
"$source_dir/deps.sh" --list nonesuch >/dev/null 2>&1 && fail "deps.sh took an unknown set"

cmake -S "$source_dir" -B "$work/demo-tree" -DVESTREL_REPORT_HOST=localhost -DVESTREL_REPORT_PORT=80 \
    -DVESTREL_TESTS=OFF >"$work/configure.log" 2>&1 || fail "configuring as the demo does: $(tail -5 "$work/configure.log")"

{
    # Files the configuration found.
    sed -n 's/^[A-Za-z0-9_]*:FILEPATH=\(\/.*\)$/\1/p' "$work/demo-tree/CMakeCache.txt"
    sed -n 's/^CMAKE_COMMAND:INTERNAL=\(\/.*\)$/\1/p' "$work/demo-tree/CMakeCache.txt"
    # Headers the programs' objects were built from, libraries they were
    # linked with: everything outside the tests', the benchmarks' and
    # GoogleTest's folders.
    find "$VESTREL_BUILD" \( -path "$VESTREL_BUILD/tests" -o -path "$VESTREL_BUILD/googletest" -o -path "$VESTREL_BUILD/bench" \
        -o -path "$VESTREL_BUILD/fuzz" -o -name 'demo.*' \) -prune -o \( -name '*.o.d' -o -name link.txt \) -print |
        xargs -r cat | tr ' \\:' '\n\n\n' | grep '^/' | grep -v "^$source_dir/\|^$VESTREL_BUILD/"
    # The programs demo.sh runs: every word of its code that names a
    # program on PATH (neither a builtin nor a keyword).
    grep -v '^ *#' "$source_dir/demo.sh" | grep -oE '[A-Za-z][A-Za-z0-9_.-]*' | sort -u | while read -r word; do
        [ "$(type -t "$word" 2>/dev/null)" = file ] && command -v "$word"
    done
} | grep -v -- '-NOTFOUND$' | sort -u >"$work/files"
[ "$(grep -c . "$work/files")" -gt 10 ] || fail "too few files found to check: $(cat "$work/files")"
grep -q 'ncursesw' "$work/files" || fail "the terminal dialog's library is not among the files: the search is broken"

/usr/bin/python3 - "$work/set" "$work/files" <<'PY'
import os, subprocess, sys

wanted = [line.strip() for line in open(sys.argv[1]) if line.strip()]
files = [line.strip() for line in open(sys.argv[2]) if line.strip()]

# Installed packages: what each provides, depends on, and which count as given.
fields = "${Package}\t${Status}\t${Essential}\t${Priority}\t${Provides}\t${Depends}, ${Pre-Depends}\n"
listing = subprocess.run(["dpkg-query", "-W", "-f", fields], capture_output=True, text=True).stdout
installed, provides, depends, given = set(), {}, {}, set()
for line in listing.splitlines():
    name, status, essential, priority, provided, needs = (line.split("\t") + [""] * 6)[:6]
    if not status.endswith("installed") or "not-installed" in status:
        continue
    installed.add(name)
    if essential == "yes" or priority == "required":
        given.add(name)
    for item in provided.split(","):
        item = item.strip().split(" ")[0].split(":")[0]
        if item:
            provides.setdefault(item, set()).add(name)
    alternatives = []
    for group in needs.split(","):
        choice = set()
        for item in group.split("|"):
            item = item.strip().split(" ")[0].split(":")[0]
            if item:
                choice.add(item)
        if choice:
            alternatives.append(choice)
    depends.setdefault(name, []).extend(alternatives)

missing = [name for name in wanted if name not in installed]
if missing:
    print("FAIL: packages of the demo set that are not installed here: " + " ".join(missing))
    sys.exit(1)

# The set and everything it pulls in.
closure, todo = set(), list(wanted) + sorted(given)
while todo:
    name = todo.pop()
    if name in closure:
        continue
    closure.add(name)
    for choice in depends.get(name, []):
        for item in choice:
            for real in ({item} if item in installed else set()) | provides.get(item, set()):
                if real not in closure:
                    todo.append(real)

def parse_owners(output):
    found = {}
    for line in output.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        names, path = line.rsplit(": ", 1)
        for item in names.split(","):
            found.setdefault(path, set()).add(item.strip().split(":")[0])
    return found

# One query for all files as they are named and as their links resolve;
# a file that dpkg knows only under /lib (merged /usr) is asked for again.
existing = [path for path in files if os.path.exists(path)]
names_of = {path: {path, os.path.realpath(path)} for path in existing}
asked = sorted(set().union(*names_of.values())) if names_of else []
known = parse_owners(subprocess.run(["dpkg-query", "-S"] + asked, capture_output=True, text=True).stdout)
for path in asked:
    if path not in known and path.startswith("/usr/"):
        found = parse_owners(subprocess.run(["dpkg-query", "-S", path[4:]], capture_output=True, text=True).stdout)
        if path[4:] in found:
            known[path] = found[path[4:]]

def owners(path):
    result = set()
    for name in names_of[path]:
        result |= known.get(name, set())
    return result

problems = []
checked = 0
for path in existing:
    names = owners(path)
    if not names:
        problems.append(path + " belongs to no package")
        continue
    checked += 1
    if not names & closure:
        problems.append(path + " comes from " + ", ".join(sorted(names)) + ", which the demo set does not bring")
if problems:
    print("FAIL: the demo set lacks what the demo uses:\n  " + "\n  ".join(problems))
    sys.exit(1)
print("ok: %d files that the demo's build and demo.sh use all come with the demo set (%d packages with what they pull in)"
      % (checked, len(closure)))
PY
