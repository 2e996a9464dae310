#!/usr/bin/env bash
# The fresh-machine trial: the test command (README.md, "Test command") as a
# new Debian 12 machine runs it. A clean Debian 12 root (debootstrap,
# minbase and git, from this machine's own apt sources) is made once under
# build/fresh/base and reused; each run gets a new root laid over it
# (overlayfs), with the certificates this machine trusts beyond Debian's, a
# clean clone of HEAD and ../shared beside it, proc, sys, dev and a tmpfs on
# /tmp, and runs scripts/test.sh there as root (the builds named, else all
# ten). Nothing of this machine's packages is in that root, so a build that
# leans on what another build installed fails here. Each run lives in a
# mount and PID namespace of its own: when it ends, however it ends, its
# mounts and processes are gone. Prints each build's result and time; a
# run's whole output is in build/fresh/logs/. Not part of the test command:
# run it after every change to what a build installs (docs/testing.md).
# Needs root.
# Usage: scripts/fresh.sh [--new] [--each] [BUILD...]
#   --new    make the base root again (after a point release, say)
#   --each   every build alone, each on its own new root
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
all=(format lint docs host asan armhf armel release target fuzz)
new='' each='' builds=()
for a in "$@"; do
  case "$a" in
    -h|--help) usage; exit 0 ;;
    --new) new=1 ;;
    --each) each=1 ;;
    -*) usage >&2; exit 2 ;;
    *) builds+=("$a") ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "fresh.sh: run as root (debootstrap, chroot, mounts)" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
shared=$(cd "$root/../shared" && pwd -P)
fresh=$root/build/fresh
suite=bookworm
mkdir -p "$fresh/runs" "$fresh/logs"

# The Debian mirror of this machine's sources for the suite (deb822 or
# one-line form).
mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in
      *.sources) awk -v s="$suite" 'BEGIN { RS = "" } /(^|\n)Types:[^\n]*deb([ \n]|$)/ {
                   if (match($0, /(^|\n)Suites:[^\n]*/) && (" " substr($0, RSTART, RLENGTH) " ") ~ (" " s " ") &&
                       match($0, /(^|\n)URIs: *[^ \n]+/)) { u = substr($0, RSTART, RLENGTH); sub(/.*URIs: */, "", u); print u; exit } }' "$f" ;;
      *) sed -n "s/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) $suite .*/\2/p" "$f" ;;
    esac
  done | head -n 1
}

# This machine's apt sources and their keys, and its Acquire settings (a
# mirror that serves a snapshot needs its Valid-Until check off), into the
# root: its packages come from where this machine's do.
copy_apt() {
  local base=$1 f k
  rm -f "$base/etc/apt/sources.list" "$base"/etc/apt/sources.list.d/*
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] || continue
    cp "$f" "$base$f"
    sed -n 's/.*[Ss]igned-[Bb]y[:=] *\([^] ]*\).*/\1/p' "$f" | while IFS= read -r k; do
      [ -f "$k" ] && [ ! -e "$base$k" ] && mkdir -p "$base$(dirname "$k")" && cp "$k" "$base$k" || true
    done
  done
  for f in /etc/apt/apt.conf.d/*; do
    grep -q '^ *Acquire::' "$f" 2>/dev/null && cp "$f" "$base$f" || true
  done
}

# The certificates this machine trusts beyond Debian's own (a proxy's, say),
# where the root's ca-certificates takes them in when a build installs it:
# npm reaches its registry from there as it does from here.
machine_cas() {
  local dir=$1/usr/local/share/ca-certificates
  mkdir -p "$dir"
  [ -f /etc/ssl/certs/ca-certificates.crt ] || return 0
  find /usr/share/ca-certificates -name '*.crt' -exec cat {} + 2>/dev/null |
    B=/etc/ssl/certs/ca-certificates.crt D=$dir awk '
      FNR == 1 { bundle = FILENAME == ENVIRON["B"] }
      /-----BEGIN CERTIFICATE-----/ { on = 1; body = ""; text = $0 "\n"; next }
      /-----END CERTIFICATE-----/ && on {
        on = 0
        if (!bundle) known[body] = 1
        else if (!(body in known)) printf "%s%s\n", text, $0 > (ENVIRON["D"] "/machine-" ++n ".crt")
        next }
      on { body = body $0; text = text $0 "\n" }' - /etc/ssl/certs/ca-certificates.crt
}

# The base is made under an exclusive lock; each run then holds a shared one
# until it ends, so a --new of another trial waits for the runs on the old base,
# while trials on a base already made run side by side.
make_base() {
  local base=$fresh/base m
  exec 9>"$fresh/base.lock"
  if [ -z "$new" ]; then
    flock -s 9
    [ -f "$fresh/base.made" ] && return 0
  fi
  flock 9
  if [ -n "$new" ] || [ ! -f "$fresh/base.made" ]; then
    m=$(mirror)
    [ -n "$m" ] || { echo "fresh.sh: no Debian mirror for $suite in /etc/apt/sources.list*" >&2; exit 1; }
    command -v debootstrap >/dev/null || { echo "fresh.sh: needs debootstrap (apt-get install debootstrap)" >&2; exit 1; }
    rm -f "$fresh/base.made"
    rm -rf "$base"
    echo "fresh.sh: debootstrap $suite from $m into build/fresh/base"
    debootstrap --variant=minbase --include=git "$suite" "$base" "$m" >"$fresh/logs/debootstrap.log" 2>&1 ||
      { tail -n 20 "$fresh/logs/debootstrap.log" >&2; exit 1; }
    copy_apt "$base"
    rm -rf "$base"/var/lib/apt/lists/* "$base"/var/cache/apt/archives/*.deb
    date -u +%FT%TZ >"$fresh/base.made"
  fi
  flock -s 9
}

# Runs inside the run's own mount and PID namespace: lays the run's root
# over the base, mounts what the tests need, clones, runs the test command.
# Its mounts go with the namespace.
inside() {
  local run=$1 base=$2 repo=$3 head=$4 shared=$5
  shift 5
  local r=$run/root
  mkdir -p "$run/upper" "$run/work" "$r"
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$r"
  mount -t proc proc "$r/proc"
  mount -t sysfs sysfs "$r/sys"
  mount --rbind /dev "$r/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  cp /etc/resolv.conf "$r/etc/resolv.conf"
  mkdir -p "$r/src"
  git clone -q --no-local --no-checkout "$repo" "$r/src/framepusher"
  git -C "$r/src/framepusher" checkout -q --detach "$head"
  cp -r "$shared" "$r/src/shared"
  # Each build's start is the time its first "=== BUILD:" line appears.
  # shellcheck disable=SC2016 # expanded by the root's shell
  exec chroot "$r" /usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'set -o pipefail; builds=$1; shift; cd /src/framepusher && scripts/test.sh "$@" 2>&1 | while IFS= read -r l || [ -n "$l" ]; do
        printf "%s\n" "$l"
        case "$l" in "=== "*:*) b=${l#=== } b=${b%%:*}
          case " $builds " in *" $b "*) grep -qsx "[0-9]* $b" /fresh.starts || echo "$(date +%s) $b" >>/fresh.starts ;; esac ;; esac
      done' test.sh "${all[*]}" "$@"
}

pid=
cleanup() {
  [ -z "$pid" ] || { kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  pid=
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# trial NAME BUILD...: one new root, the test command with BUILD... in it;
# prints each build's result and time.
trial() {
  local name=$1 run log start rc=0 b t next now starts s i
  shift
  run=$(mktemp -d "$fresh/runs/$name.XXXXXX")
  machine_cas "$run/upper"
  log=$fresh/logs/$(basename "$run").log
  start=$(date +%s)
  echo "[$name] running; its output: build/fresh/logs/${log##*/}"
  unshare --mount --propagation private --pid --fork --kill-child=KILL \
    bash -c "all=(${all[*]}); $(declare -f inside); inside \"\$@\"" inside "$run" "$fresh/base" "$root" "$(git -C "$root" rev-parse HEAD)" "$shared" "$@" \
    </dev/null >"$log" 2>&1 9>&- &
  pid=$!
  wait "$pid" || rc=$?
  pid=
  now=$(date +%s)
  starts=$run/upper/fresh.starts
  [ -s "$starts" ] || echo "$start ${1:-all}" >"$starts"
  # Each build's time, its installs included, runs from its first line to
  # the next build's (the first's from the run's start: the clone too).
  local -a lines
  mapfile -t lines <"$starts"
  for i in "${!lines[@]}"; do
    b=${lines[$i]#* }
    t=${lines[$i]%% *}
    [ "$i" -gt 0 ] || t=$start
    next=$now
    [ $((i + 1)) -ge ${#lines[@]} ] || next=${lines[$((i + 1))]%% *}
    if [ "$rc" -eq 0 ] || [ $((i + 1)) -lt ${#lines[@]} ]; then s=passed; else s=FAILED; fi
    printf '%-8s %-6s %3d min %02d s\n' "$b" "$s" $(((next - t) / 60)) $(((next - t) % 60))
  done
  printf '%-8s %-6s %3d min %02d s   (%s)\n' "[$name]" "$([ "$rc" -eq 0 ] && echo passed || echo FAILED)" \
    $(((now - start) / 60)) $(((now - start) % 60)) "build/fresh/logs/${log##*/}"
  if [ "$rc" -ne 0 ]; then
    tail -n 25 "$log" | sed 's/^/  | /'
    echo "  root kept for a look: ${run#"$root"/}/upper"
  else
    rm -rf "$run"
  fi
  return "$rc"
}

if ! git -C "$root" diff --quiet HEAD -- 2>/dev/null; then
  echo "fresh.sh: the tree has changes that are not committed; the trial runs HEAD without them" >&2
fi
make_base
failed=0
if [ -n "$each" ]; then
  [ ${#builds[@]} -gt 0 ] || builds=("${all[@]}")
  for b in "${builds[@]}"; do
    trial "$b" "$b" || failed=$((failed + 1))
  done
  echo "fresh.sh: $(( ${#builds[@]} - failed )) of ${#builds[@]} builds passed, each alone on a new root"
else
  trial "$(IFS=+; echo "${builds[*]:-all}")" "${builds[@]}" || failed=1
fi
[ "$failed" -eq 0 ]
