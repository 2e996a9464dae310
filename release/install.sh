#!/bin/sh
# framepusher's installer, run on the camera from the unpacked folder:
#   sh install.sh --help
# It is plain POSIX sh, as busybox ash runs it. A copy saved with Windows
# line ends (CRLF) refuses at once, on the line below (its own line end is
# inside the comment at its end).
if grep -q "$(printf '\r')" "$0" 2>/dev/null; then printf '%s\n' "install.sh: this copy has Windows line ends (CRLF); unpack the tarball on the camera, or convert it: tr -d '\\r' < install.sh > install-unix.sh" >&2; exit 2; fi #
set -u

usage() {
  cat <<'EOF'
usage: sh install.sh (--login USER | --no-login) [--boot] [options]
       sh install.sh --uninstall [--prefix DIR] [--root DIR]

Checks the camera (framepusher-check), then installs framepusher into DIR for
busybox httpd (or lighttpd): the program, the demo page, the server's
configuration, the settings and the start script DIR/bin/framepusher-server
(start|stop|restart|status), and the default tuning file where the camera
has none. Run again with a newer release to upgrade: the program is
replaced by a rename, so a viewer who watches goes on watching.

The settings (port, user, server, login, boot, the driver's format) are kept
in DIR/etc/settings: a later run keeps every one it is not given again, and
changes those it is given. One prefix at a time: a camera with framepusher
in another folder is refused until that one is removed.

  --prefix DIR        where to install (default: this folder); a writable
                      place such as the SD card; letters, digits and /._-
  --root DIR          install into the image tree DIR instead of this
                      camera (firmware builders); the camera is not checked
  --login USER        viewers log in as USER; the password is read from
                      standard input (or asked for), stored as a hash
  --no-login          no login: anyone who reaches the camera watches it
  --boot              start the web server at boot: /etc/init.d/S90framepusher
                      where the camera has /etc/init.d/rcS, else a line in
                      the script named by --boot-script
  --boot-script FILE  the start script the camera's firmware runs at boot
                      (a link is followed: the file it names is changed)
  --no-boot           no start at boot: what an earlier --boot added goes
  --port N            the web server's port (default 80)
  --user NAME         run the program as NAME (the server's -u), checked
                      with framepusher-check --user NAME; --user "" runs it
                      as the server's own user again
  --server NAME       busybox (busybox httpd, the default) or lighttpd
  --tls               HTTPS: the login and the pictures encrypted. With
                      busybox httpd the front framepusher-tls takes the HTTPS
                      port and busybox httpd listens on 127.0.0.1 only; the
                      HTTP port (--port) answers with a redirect to HTTPS and
                      nothing else. The camera makes its own key and
                      certificate at its first start (with --root: at each
                      camera's first boot); install.sh prints its fingerprint
  --no-tls            plain HTTP again (the key and certificate are kept)
  --tls-port N        the HTTPS port (default 443)
  --tls-cert FILE     your own certificate (PEM) instead of the camera's own,
  --tls-key FILE      with its private key (PEM): copied in, checked to pair
  --tls-new-key       a new key and certificate at the next start (a new
                      fingerprint), in place of the ones the camera has
  --local-port N      with --tls and busybox httpd, the port on 127.0.0.1 that
                      busybox httpd listens on behind the front (default 10080)
  --force             install although the check found faults, or although
                      this camera has no sha256sum to check this folder with
  --uninstall         remove what an earlier run installed (the list in
                      DIR/install-manifest), and nothing else
  --help              this text

A second run without --login or --no-login keeps the login of the first.
EOF
}

say() { printf 'install.sh: %s\n' "$*"; }
die() { printf 'install.sh: %s\n' "$*" >&2; exit 1; }
damaged="the card's file system is damaged: check it on a PC (fsck.fat), then run install.sh again"

src=$(cd "$(dirname "$0")" && pwd) || die "cannot find the folder of install.sh"
tls='' tlsport='' tlscert='' tlskey='' newkey='' localport=''
prefix='' root='' login='' nologin='' boot='' noboot='' bootscript='' port='' user='' usergiven='' server='' force='' uninstall=''
while [ $# -gt 0 ]; do
  case $1 in
    --prefix | --root | --login | --boot-script | --port | --user | --server | --tls-port | --tls-cert | --tls-key | --local-port)
      [ $# -ge 2 ] || die "$1 needs a value (--help)"
      case $1 in
        --prefix) prefix=$2 ;; --root) root=$2 ;; --login) login=$2 ;;
        --boot-script) bootscript=$2 ;; --port) port=$2 ;; --user) user=$2 usergiven=1 ;; --server) server=$2 ;;
        --tls-port) tlsport=$2 ;; --tls-cert) tlscert=$2 ;; --tls-key) tlskey=$2 ;; --local-port) localport=$2 ;;
      esac
      shift 2 ;;
    --tls) [ "$tls" != off ] || die "--tls and --no-tls exclude each other"; tls=on; shift ;;
    --no-tls) [ "$tls" != on ] || die "--tls and --no-tls exclude each other"; tls=off; shift ;;
    --tls-new-key) newkey=1; shift ;;
    --no-login) nologin=1; shift ;;
    --boot) boot=1; shift ;;
    --no-boot) noboot=1; shift ;;
    --force) force=1; shift ;;
    --uninstall) uninstall=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) die "unknown option '$1' (--help)" ;;
  esac
done

# ---- values: checked against a plain pattern, never escaped, so that what
# reaches a configuration or the start script is only ever a name or a path.
plain() { case $1 in '' | *[!A-Za-z0-9/._-]*) return 1 ;; esac; }
clean_path() {  # absolute, plain, no empty, "." or ".." part
  case $1 in /*) ;; *) return 1 ;; esac
  plain "$1" || return 1
  case $1/ in *//* | */./* | */../*) return 1 ;; esac
}
[ -n "$prefix" ] || { [ -z "$root" ] || die "--root needs --prefix (the folder as the camera sees it)"; prefix=$src; }
prefix=${prefix%/}
clean_path "$prefix" || die "--prefix must be an absolute path of letters, digits and /._- (no . or .. parts), not /"
if [ -n "$root" ]; then root=${root%/}; clean_path "$root" || die "--root must be an absolute path of letters, digits and /._-"; fi
# Each setting and what it may be: the options and the settings file are
# checked alike, for their meaning.
setting_ok() {  # KEY VALUE
  case $1 in
    port | tls_port | local_port) case $2 in '' | *[!0-9]* | 0* | ??????*) return 1 ;; esac; [ "$2" -le 65535 ] ;;
    tls) case $2 in on | off) ;; *) return 1 ;; esac ;;
    user) case $2 in -* | *[!A-Za-z0-9._-]* | ?????????????????????????????????*) return 1 ;; esac ;;
    server) case $2 in busybox | lighttpd) ;; *) return 1 ;; esac ;;
    login) case $2 in on | off) ;; *) return 1 ;; esac ;;
    format) case $2 in keep | set) ;; *) return 1 ;; esac ;;
    boot) [ -z "$2" ] || [ "$2" = init ] || clean_path "$2" ;;
    *) return 1 ;;
  esac
}
allowed() {  # KEY: what it may be, in words
  case $1 in
    port | tls_port | local_port) echo "a number from 1 to 65535" ;;
    tls) echo "on or off" ;;
    user) echo "a user name of at most 32 letters, digits, '.', '_' and '-', or nothing" ;;
    server) echo "busybox or lighttpd" ;;
    login) echo "on or off" ;;
    format) echo "keep or set" ;;
    boot) echo "init, the absolute path of a start script, or nothing" ;;
  esac
}
[ -z "$port" ] || setting_ok port "$port" || die "--port takes a number from 1 to 65535"
[ -z "$tlsport" ] || setting_ok port "$tlsport" || die "--tls-port takes a number from 1 to 65535"
[ -z "$localport" ] || setting_ok port "$localport" || die "--local-port takes a number from 1 to 65535"
case $tlscert:$tlskey in ?*: | :?*) die "--tls-cert and --tls-key go together: your certificate and its own key" ;; esac
[ -z "$tlscert" ] || [ "$tls" != off ] || die "--tls-cert and --tls-key are for --tls, not --no-tls"
[ -z "$tlscert" ] || [ -z "$newkey" ] || die "--tls-new-key makes the camera's own key: it excludes --tls-cert and --tls-key"
# A firmware image flashed to many cameras must not carry one key for all.
[ -z "$root" ] || [ -z "$tlscert" ] || die "--tls-cert with --root would put one private key into every camera made from the image; each camera makes its own at its first boot, or install your own on each camera with --tls-cert there"
[ -z "$server" ] || setting_ok server "$server" || die "--server is busybox or lighttpd"
setting_ok user "$user" || die "--user takes a user name of at most 32 letters, digits, '.', '_' and '-'"
# busybox httpd refuses a right password for longer names.
[ -z "$login" ] || case $login in -* | *[!A-Za-z0-9._-]* | ?????????????????????????????????*) die "--login takes a user name of at most 32 letters, digits, '.', '_' and '-'" ;; esac
[ -z "$login" ] || [ -z "$nologin" ] || die "--login and --no-login exclude each other"
[ -z "$bootscript" ] || clean_path "$bootscript" || die "--boot-script must be an absolute path of letters, digits and /._-"
[ -z "$bootscript" ] || boot=1
[ -z "$boot" ] || [ -z "$noboot" ] || die "--boot (or --boot-script) and --no-boot exclude each other"

etc=$prefix/etc
settings=$etc/settings
certfile=$etc/tls-cert.pem keyfile=$etc/tls-key.pem
manifest=$prefix/install-manifest
initscript=/etc/init.d/S90framepusher
tuning=/usr/local/isp_sc1346.conf
hookline="$prefix/bin/framepusher-server start   # framepusher (install.sh)"

# Paths below are the camera's; $root is put in front when files are touched.
at() { printf '%s%s' "$root" "$1"; }

# ---- a file system that fails: the card damaged (the kernel remounts a
# FAT card read-only when it finds a broken cluster chain) or read-only.
mount_of() {  # PATH: "TYPE OPTIONS" of the file system holding it
  best='' found=''
  while read -r _dev mnt type opts _rest; do
    case $1/ in "${mnt%/}"/*) if [ ${#mnt} -ge ${#best} ]; then best=$mnt found="$type $opts"; fi ;; esac
  done </proc/mounts 2>/dev/null
  printf '%s' "$found"
}
fs_fault() {  # PATH ERROR-TEXT: dies with the line that fits
  m=$(mount_of "$1")
  case $2 in *"I/O error"* | *"Input/output error"*) die "$damaged" ;; esac
  case $m in
    vfat\ ro,* | msdos\ ro,* | fat\ ro,*) die "$damaged" ;;
    *\ ro,* | *\ ro) case $1 in "$(at "$prefix")"/*) die "$1 is on a read-only file system: choose a writable --prefix (such as the SD card)" ;; esac
      die "$1 is on a read-only file system: it cannot be changed here" ;;
  esac
  die "cannot write $1: ${2:-failed}"
}
# sync: a camera loses its power without warning, and a FAT card whose
# writes were still in memory then has broken files.
flush() { sync 2>/dev/null || :; }

# ---- the manifest: one line per thing written, "f PATH" (a file), "d PATH"
# (a folder it made), "t PATH" (the default tuning file where there was
# none), "l PATH" (its line in the owner's start script), "n PATH" (the last
# newline it added to that script). Only paths in the
# prefix and those places are ever named; --uninstall refuses any other.
manifest_line_ok() {  # KIND PATH
  clean_path "$2" || return 1
  case $1 in
    f) case $2 in "$prefix"/* | "$initscript") return 0 ;; esac ;;
    # An earlier release also made the folders above the prefix; rmdir
    # removes only an empty one.
    d) case $2 in "$prefix" | "$prefix"/*) return 0 ;; esac
       case $prefix in "$2"/*) return 0 ;; esac ;;
    t) [ "$2" = "$tuning" ] && return 0 ;;
    l | n) return 0 ;;
  esac
  return 1
}
old_manifest=''
read_manifest() {
  [ -f "$(at "$manifest")" ] || return 0
  old_manifest=$(cat "$(at "$manifest")") || fs_fault "$(at "$manifest")" "cannot read it"
  # A run from a release folder whose path held a space wrote lines of a
  # relative path (the source's path cut at the space) and stopped before it
  # wrote anything there: they name nothing, and are dropped.
  if printf '%s\n' "$old_manifest" | grep -q '^f [^/]'; then
    old_manifest=$(printf '%s\n' "$old_manifest" | grep -v '^f [^/]')
    say "dropped from $manifest: lines of a relative path, which a run from a folder whose path holds a space left (nothing was written there)"
  fi
  printf '%s\n' "$old_manifest" | while read -r kind path; do
    [ -n "$kind" ] || continue
    manifest_line_ok "$kind" "$path" || die "$(at "$manifest") names '$kind $path', which install.sh never writes: it is not install.sh's manifest; nothing was changed"
  done || exit 1
}
in_manifest() { printf '%s\n' "$old_manifest" | grep -qxF "$1 $2"; }

# ---- settings: key=value lines, read as data, each value checked for what
# it means (a login=yes must never read as "no login"). A file saved on a PC
# with Windows line ends is read as it was meant.
s_port='' s_user='' s_server='' s_login='' s_format='' s_boot='' s_tls='' s_tls_port='' s_local_port=''
cr=$(printf '\r')
read_settings() {
  f=$(at "$settings")
  [ -f "$f" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%"$cr"}
    case $line in '' | '#'*) continue ;; esac
    key=${line%%=*} value=${line#*=}
    case $line in
      port=* | user=* | server=* | login=* | format=* | boot=* | tls=* | tls_port=* | local_port=*) ;;
      *) die "$f: '$line' is not a setting: the settings are port, user, server, login, format, boot, tls, tls_port and local_port (install.sh --help)" ;;
    esac
    setting_ok "$key" "$value" || die "$f: $line: $key takes $(allowed "$key")"
    case $key in
      port) s_port=$value ;; user) s_user=$value ;; server) s_server=$value ;;
      login) s_login=$value ;; format) s_format=$value ;; boot) s_boot=$value ;;
      tls) s_tls=$value ;; tls_port) s_tls_port=$value ;; local_port) s_local_port=$value ;;
    esac
  done <"$f"
}

# ---- writing: each file made in the work folder, then copied beside its
# place, flushed and renamed over it, so that a full card or a power cut
# leaves the old file or the new one, never a part of one. A file with the
# same bytes is not rewritten, at most its mode set (a FAT card keeps its own).
# shellcheck disable=SC2012 # busybox has ls everywhere, stat not always
mode_of() { ls -ld "$1" | cut -c1-10; }
changed=''  # the camera paths this run rewrote
place() {  # WORKFILE CAMERA-PATH MODE [quiet]
  dest=$(at "$2")
  chmod "$3" "$1" 2>/dev/null
  if [ -f "$dest" ] && cmp -s "$1" "$dest"; then
    [ "$(mode_of "$1")" = "$(mode_of "$dest")" ] || chmod "$3" "$dest" 2>/dev/null
    leftovers "$2"
    [ $# -ge 4 ] || say "unchanged: $2"
    return 0
  fi
  if [ -e "$dest" ] && ! cmp -s "$dest" "$dest" 2>/dev/null; then fs_fault "$dest" "$(cmp "$dest" "$dest" 2>&1)"; fi
  new=$dest.new.$$
  err=$({ cp "$1" "$new" && { chmod "$3" "$new" 2>/dev/null || :; } && flush && mv -f "$new" "$dest"; } 2>&1) || {
    rm -f "$new" 2>/dev/null
    fs_fault "$dest" "$err"
  }
  flush
  leftovers "$2"
  changed="$changed $2"
  [ $# -ge 4 ] || say "wrote: $2"
}
# What a run cut short left beside a file (a copy with a hash in it, maybe):
# "NAME.new" of 1.0.0, "NAME.new.PID" of this release.
leftovers() { rm -f "$(at "$1").new" "$(at "$1")".new.[0-9]* 2>/dev/null; }
make_dir() {
  [ -d "$(at "$1")" ] && return 0
  err=$(mkdir "$(at "$1")" 2>&1) || fs_fault "$(at "$1")" "$err"
}
# Each removal is flushed: a power cut after it never brings the file back.
remove() {  # CAMERA-PATH
  leftovers "$1"
  [ -e "$(at "$1")" ] || return 0
  err=$(rm -f "$(at "$1")" 2>&1) || fs_fault "$(at "$1")" "$err"
  [ ! -e "$(at "$1")" ] || fs_fault "$(at "$1")" "it is still there"
  flush
  say "removed: $1"
}

# shellcheck disable=SC2317 # with_hook and without_hook are run by name
# The boot hook goes where it runs at every boot: before the script's first
# top-level exit or exec that always runs, before a top-level endless loop
# (while true), else before a last top-level command that is a program in
# the foreground (it may never return; our line started first does no harm),
# else at the end, a missing last newline added first. A script that leaves
# from inside a case (an init script's start) ends in exit) is refused: where
# its start runs is the owner's to say. Quotes and comments are read
# roughly, as words; the script's own lines are never changed.
with_hook() {  # FILE: the script with our line; status 3 and the line's number where it is refused
  awk -v hook="$hookline" '
    function push(k) { stack[++depth] = k }
    function pop() { if (depth > 0) depth-- }
    { line[NR] = $0 }
    END {
      depth = 0; at = 0; refuse = 0; last = 0; lastfg = 0
      for (i = 1; i <= NR; i++) {
        s = line[i]
        gsub(/\047[^\047]*\047/, "q", s); gsub(/"([^"\\]|\\.)*"/, "q", s)
        sub(/(^|[ \t])#.*/, "", s)
        gsub(/;;/, " \002 ", s); gsub(/&&|\|\|?/, " \001 ", s); gsub(/&/, " \003 ", s); gsub(/;/, " \004 ", s)
        gsub(/[()]/, " & ", s)
        n = split(s, w, /[ \t]+/)
        cmd = 1; sure = 1
        for (j = 1; j <= n; j++) {
          t = w[j]
          if (t == "") continue
          if (t == "\001") { cmd = 1; sure = 0; continue }
          if (t == "\004") { cmd = 1; sure = 1; continue }
          if (t == "\003") { cmd = 1; sure = 1; if (depth == 0 && last == lastfg) lastfg = 0; continue }
          if (pattern) {
            if (t == "esac") { pattern = 0; pop() } else if (t == ")") { pattern = 0; cmd = 1; pat[depth] = p } else p = p " " t
            continue
          }
          if (t == "\002") { pattern = 1; p = ""; continue }
          if (incase) { if (t == "in") { incase = 0; pattern = 1; p = "" } continue }
          # name() { ... }: a function, whose body runs only when it is called
          if (t == ")" && w[j-1] == "(") { cmd = 1; continue }
          if (!cmd || t == "(" || t == ")") continue
          if (t ~ /^[A-Za-z_][A-Za-z0-9_]*=/) continue
          if (depth == 0) { last = i; lastfg = 0 }
          if (t == "if" || t == "{") { push(t); continue }
          if (t == "case") { push(t); incase = 1; cmd = 0; continue }
          if (t == "while" || t == "until" || t == "for") {
            if (depth == 0 && !at && t != "for" && ((t == "while" && (w[j+1] == "true" || w[j+1] == ":")) || (t == "until" && w[j+1] == "false"))) at = i
            push(t); continue
          }
          if (t == "then" || t == "else" || t == "elif" || t == "do") continue
          if (t == "fi" || t == "done" || t == "}" || t == "esac") { pop(); cmd = 0; continue }
          cmd = 0
          if (t == "exit" || t == "exec") {
            if (depth == 0 && sure && !at) at = i
            # Inside a branch that the boot takes (start, or any word)
            for (k = depth; k > 0; k--) if (stack[k] == "case") break
            if (k && !at && !refuse && (pat[k] ~ /start|\*|^ *q? *$/)) refuse = i
            continue
          }
          if (depth == 0 && t !~ /^(echo|printf|:|true|false|set|unset|export|readonly|umask|ulimit|cd|trap|wait|shift|sleep|test|\[|return|\.|source|local|alias)$/) lastfg = i
        }
      }
      if (refuse) { print refuse; exit 3 }
      if (!at && lastfg) at = lastfg
      if (!at) at = NR + 1
      for (i = 1; i <= NR; i++) { if (i == at) print hook; print line[i] }
      if (at == NR + 1) print hook
    }' "$1"
}
# Our line, also where the owner put it himself (indented, in a start branch).
# shellcheck disable=SC2317
without_hook() { awk -v hook="$hookline" '{ l = $0; sub(/^[ \t]+/, "", l) } l != hook' "$1"; }
has_hook() { [ -f "$1" ] && awk -v hook="$hookline" '{ sub(/^[ \t]+/, "") } $0 == hook { found = 1 } END { exit !found }' "$1"; }
# shellcheck disable=SC2317
without_hook_and_newline() { without_hook "$1" | awk 'NR > 1 { printf "\n" } { printf "%s", $0 }'; }
rewrite_script() {  # CAMERA-PATH FILTER
  file=$(at "$1") new=$(at "$1").new.$$
  # A copy keeps the script's owner and mode; its bytes are then replaced.
  err=$({ cp -p "$file" "$new" && "$2" "$file" >"$new" && flush && mv -f "$new" "$file"; } 2>&1) || {
    rm -f "$new" 2>/dev/null
    fs_fault "$file" "$err"
  }
  flush
  leftovers "$1"
}
# The owner's start script as its firmware runs it: a link is followed to
# the file it names, which is changed; the link stays a link.
resolve() {  # CAMERA-PATH
  r=$1 n=0
  while [ -L "$(at "$r")" ] && [ $n -lt 20 ]; do
    t=$(readlink "$(at "$r")")
    case $t in /*) r=$t ;; *) r=$(dirname "$r")/$t ;; esac
    n=$((n + 1))
  done
  printf '%s' "$r"
}

# ---- the web servers of this prefix's configuration, as /proc shows them:
# the daemon (the one whose parent is none of them) and its children, one a
# connection, which go on relaying a stream after the daemon has gone. The
# start script of an earlier release tracked its server its own way (1.0.0:
# /tmp/framepusher-server.pid), this one's knows only the server it started.
prefix_servers() {
  for d in /proc/[0-9]*; do
    args=$(tr '\0' ' ' 2>/dev/null <"$d/cmdline") || continue
    case " $args" in *"httpd "*" -c $etc/httpd.conf "* | *"lighttpd "*" -f $etc/lighttpd.conf "*) printf '%s ' "${d#/proc/}" ;; esac
  done
}
stop_prefix_servers() {
  pids=$(prefix_servers)
  [ -n "$pids" ] || return 0
  daemons=''
  for p in $pids; do
    pp=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$p/status" 2>/dev/null)
    case " $pids" in *" $pp "*) ;; *) daemons="$daemons $p" ;; esac
  done
  # shellcheck disable=SC2086 # lists of pids
  { kill $daemons; kill $pids; } 2>/dev/null
  n=0
  while [ -n "$(prefix_servers)" ] && [ $n -lt 50 ]; do sleep 0.1 2>/dev/null || sleep 1; n=$((n + 1)); done
  left=$(prefix_servers)
  # shellcheck disable=SC2086
  [ -z "$left" ] || kill -9 $left 2>/dev/null
  rm -f /tmp/framepusher-server.pid /tmp/framepusher-lighttpd.pid
  say "stopped the web server of an earlier install (pid${daemons}) and its connections"
}

# ---- one run at a time on a prefix: a lock that names its run's process,
# taken over only when that process is gone (killed, or before a reboot).
lock=${TMPDIR:-/tmp}/framepusher-install$(printf '%s' "$root$prefix" | tr / _).lock
locked='' work='' echo_off=''
take_lock() {
  if ! ln -s "$$" "$lock" 2>/dev/null; then
    holder=$(readlink "$lock" 2>/dev/null)
    case $holder in '' | *[!0-9]*) ;; *) [ -d "/proc/$holder" ] || rm -f "$lock" ;; esac
    ln -s "$$" "$lock" 2>/dev/null || die "another install.sh is at work on $prefix (pid ${holder:-unknown}): wait until it ends, then run this one again"
  fi
  locked=1
}
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  if [ -n "$echo_off" ]; then stty echo 2>/dev/null; echo >&2; fi
  [ -z "$work" ] || rm -rf "$work"
  [ -z "$locked" ] || rm -f "$lock"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The start hooks of the manifest but KEEP (init, a start script's path, or
# nothing): the line in each owner's start script, S90framepusher when it
# starts this prefix.
remove_hooks() {  # KEEP
  printf '%s\n' "$old_manifest" | sed -n 's/^l //p' | while read -r path; do
    [ "$path" != "$1" ] || continue
    file=$(resolve "$path")
    leftovers "$file"
    has_hook "$(at "$file")" || continue
    if in_manifest n "$path"; then rewrite_script "$file" without_hook_and_newline; else rewrite_script "$file" without_hook; fi
    say "removed the start line from $path"
  done || exit 1
  [ "$1" != init ] && in_manifest f "$initscript" || return 0
  if [ -f "$(at "$initscript")" ] && ! grep -qF "exec $prefix/bin/framepusher-server " "$(at "$initscript")"; then
    say "left: $initscript (it starts another install)"
  else remove "$initscript"; fi
}

# ---- removal
uninstall() {
  # A first run cut before its list was in place left the list beside it,
  # and nothing more than the prefix folder: that is the list.
  if [ ! -f "$(at "$manifest")" ]; then
    for f in "$(at "$manifest")".new.[0-9]* "$(at "$manifest").new"; do
      if [ -f "$f" ]; then mv -f "$f" "$(at "$manifest")" 2>/dev/null; break; fi
    done
  fi
  [ -f "$(at "$manifest")" ] || die "nothing to remove: no $(at "$manifest") (was the program installed with --prefix $prefix?)"
  take_lock
  read_manifest
  # The start script reads the settings as data and passes over what it does
  # not know; --uninstall needs none of them.
  if [ -z "$root" ]; then
    [ ! -x "$prefix/bin/framepusher-server" ] || [ ! -f "$settings" ] || "$prefix/bin/framepusher-server" stop
    stop_prefix_servers
  fi
  # The start hooks first, each flushed: a run that fails half-way (a full
  # card) or a power cut leaves an install that still starts, or none that
  # starts, never a start hook without its program.
  remove_hooks ''
  # The settings next: a cut after it never leaves them naming a login that
  # the server's configuration, removed after them, no longer holds.
  remove "$settings"
  printf '%s\n' "$old_manifest" | while read -r kind path; do
    case $kind in
      f) [ "$path" != "$manifest" ] && [ "$path" != "$initscript" ] || continue
         remove "$path" ;;
      t) # The default tuning file it put where the camera had none, unless
         # someone has changed it since.
         if [ ! -e "$(at "$path")" ]; then :
         elif cmp -s "$(at "$path")" "$src/isp_sc1346.conf"; then remove "$path" >/dev/null; say "removed: $path (the default tuning file it had installed)"
         else say "left: $path (it is not this release's default: changed, or another release's)"; fi ;;
    esac
  done || exit 1
  remove "$prefix/server.pid" >/dev/null
  remove "$prefix/tls.pid" >/dev/null
  # Folders last, the deepest first; one that holds files of others stays.
  printf '%s\n' "$old_manifest" | sed -n 's/^d //p' | sort -r | while read -r path; do
    case $path in '' | "$prefix") continue ;; esac
    if rmdir "$(at "$path")" 2>/dev/null; then say "removed: $path/"; elif [ -d "$(at "$path")" ]; then say "left: $path/ (it holds files install.sh did not write)"; fi
  done
  # The list goes last: a run cut short can be run again.
  if [ -d "$(at "$prefix")" ]; then
    remove "$manifest" >/dev/null
    if ! in_manifest d "$prefix"; then :
    elif rmdir "$(at "$prefix")" 2>/dev/null; then say "removed: $prefix/"
    else say "left: $prefix/ (it holds files install.sh did not write)"; fi
  fi
  flush
  say "left as they were: the tuning file $tuning where the camera had one, and everything else install.sh did not write"
}

if [ -n "$uninstall" ]; then
  uninstall
  exit 0
fi

# ---- the folder: every file as the tarball has it, before anything is
# written (a card pulled or a power cut while unpacking leaves files short).
sums=$src/SHA256SUMS
[ -f "$sums" ] || die "no $sums: this folder is not a whole release; unpack the tarball again, run sync, then install.sh"
bad=''
if ! command -v sha256sum >/dev/null 2>&1; then
  [ -n "$force" ] || die "this camera has no sha256sum (its busybox is built without it), so this folder's files cannot be checked against SHA256SUMS: check them on the PC (sha256sum -c SHA256SUMS in this folder), then run install.sh again with --force"
  say "NOTE: this camera has no sha256sum: this folder's files were not checked against SHA256SUMS (--force)"
else
  bad=$(cd "$src" && grep -v '  install\.sh$' SHA256SUMS | sha256sum -c - 2>/dev/null | grep -v ': OK$')
  want=$(sed -n 's/^\([0-9a-f]*\)  install\.sh$/\1/p' "$sums")
  got=$(sha256sum <"$0" | cut -d' ' -f1)
  [ "$want" = "$got" ] || bad="${bad:+$bad
}install.sh: FAILED"
fi
if [ -n "$bad" ]; then
  printf '%s\n' "$bad" >&2
  die "this folder's files differ from its list SHA256SUMS (above): unpack the tarball again, run sync, then install.sh"
fi

# ---- the camera's processor: the programs are 32-bit little-endian ARM,
# ARMv5TE and newer.
cpu_check() {
  arch=$(sed -n 's/^CPU architecture[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo 2>/dev/null | head -n 1)
  model=$(grep -i -E -m 1 '^(model name|Processor)[[:space:]]*:' /proc/cpuinfo 2>/dev/null)
  machine=$(uname -m 2>/dev/null)
  case $model in *'(v'[0-9]*'b)'*) die "this camera's processor runs big-endian ($model): framepusher's programs are little-endian ARM and cannot run here" ;; esac
  case $machine in armeb | arm*b) die "this camera runs big-endian ARM ($machine): framepusher's programs are little-endian ARM and cannot run here" ;; esac
  [ -n "$arch" ] || case $machine in armv[0-9]*) arch=${machine#armv} ;; esac
  case $arch in
    AArch64 | aarch64 | [89] | [1-9][0-9]*)
      "$src/framepusher-check" --help </dev/null >/dev/null 2>&1 ||
        die "this is a 64-bit ARM system that does not run 32-bit ARM programs (uname -m: $machine): framepusher cannot run here" ;;
    [0-4] | [0-4][!0-9]* | 5 | 5T | 5[!T]* | 5T[!E]*)
      die "this camera's processor is ARMv$arch: framepusher's programs need ARMv5TE or newer and cannot run here" ;;
    '')
      case $machine in arm* | aarch64) ;;
        *) die "this is not an ARM camera (uname -m: ${machine:-unknown}): framepusher's programs run on 32-bit ARM" ;;
      esac ;;
  esac
}
[ -n "$root" ] || cpu_check

# ---- what was there: the manifest of an earlier run and its settings.
take_lock
read_manifest
earlier=''
if [ -f "$(at "$prefix/bin/framepusher-server")" ] && ! cmp -s "$(at "$prefix/bin/framepusher-server")" "$src/framepusher-server"; then earlier=1; fi
read_settings
# An install of 1.0.0 kept no settings file: its settings are read from
# what it wrote, its start script (the server's command line, the format),
# the server's configuration (the login) and the manifest (the start hooks).
from_release_1_0() {
  sc=$(at "$prefix/bin/framepusher-server")
  if grep -q '^pidfile=/tmp/framepusher-server\.pid$' "$sc" 2>/dev/null; then
    if grep -q '^ *lighttpd -D -f ' "$sc"; then s_server=lighttpd; else s_server=busybox; fi
    serve=$(grep -m 1 ' -c /[A-Za-z0-9/._-]*/etc/httpd\.conf' "$sc")
    s_port=$(printf '%s\n' "$serve" | sed -n 's/.* -p \([0-9]*\) .*/\1/p')
    s_user=$(printf '%s\n' "$serve" | sed -n 's/.* -u \([A-Za-z0-9._-]*\) .*/\1/p')
    if grep -q '/bin/framepusher-check --set-format' "$sc"; then s_format='set'; else s_format='keep'; fi
  elif in_manifest f "$etc/lighttpd.conf" && ! in_manifest f "$etc/httpd.conf"; then s_server=lighttpd
  fi
  lc=$(at "$etc/lighttpd.conf") hc=$(at "$etc/httpd.conf")
  if [ "$s_server" = lighttpd ] && [ -f "$lc" ]; then
    s_port=$(sed -n 's/^server\.port *= *\([0-9]*\)$/\1/p' "$lc" | head -n 1)
    # It named the user, and dropped the group, only where --user was given.
    grep -q '^server\.groupname ' "$lc" || s_user=$(sed -n 's/^server\.username *= *"\([A-Za-z0-9._-]*\)"$/\1/p' "$lc" | head -n 1)
    if grep -q '^auth\.require ' "$lc"; then s_login=on; else s_login=off; fi
  elif grep -q -e '^/cgi-bin:' -e '^/:' "$hc" 2>/dev/null; then s_login=on
  elif [ -f "$hc" ]; then s_login=off
  fi
  if in_manifest f "$initscript"; then s_boot=init; fi
  l=$(printf '%s\n' "$old_manifest" | sed -n 's/^l //p' | head -n 1)
  [ -z "$l" ] || s_boot=$l
  # What it cannot tell is left to the defaults and the options.
  setting_ok port "$s_port" || s_port=''
  setting_ok user "$s_user" || s_user=''
  setting_ok login "$s_login" || s_login=''
  setting_ok format "$s_format" || s_format=''
  setting_ok boot "$s_boot" || s_boot=''
}
if [ -n "$old_manifest" ] && [ ! -f "$(at "$settings")" ]; then
  from_release_1_0
  say "an install of release 1.0.0: its settings carried over (port ${s_port:-80}, server ${s_server:-busybox}, login ${s_login:-not known}${s_user:+, user $s_user}${s_boot:+, boot $s_boot})"
fi

# One prefix at a time: the start hooks and the running servers of another.
other=''
if [ -f "$(at "$initscript")" ]; then
  o=$(sed -n 's|^exec \(/[A-Za-z0-9/._-]*\)/bin/framepusher-server .*|\1|p' "$(at "$initscript")" | head -n 1)
  [ -z "$o" ] || [ "$o" = "$prefix" ] || other=$o
fi
for f in "$bootscript" "$s_boot"; do
  case $f in /*) ;; *) continue ;; esac
  o=$(sed -n 's|^\(/[A-Za-z0-9/._-]*\)/bin/framepusher-server start   # framepusher (install.sh)$|\1|p' "$(at "$f")" 2>/dev/null | grep -vxF "$prefix" | head -n 1)
  [ -z "$o" ] || other=$o
done
if [ -z "$root" ] && [ -z "$other" ]; then
  for d in /proc/[0-9]*; do
    args=$(tr '\0' ' ' 2>/dev/null <"$d/cmdline") || continue
    case " $args" in
      *"httpd "*" -c /"*"/etc/httpd.conf "* | *"lighttpd "*"-f /"*"/etc/lighttpd.conf "*)
        o=${args#* -[cf] }; o=${o%%/etc/*}
        if [ "$o" != "$prefix" ] && [ -f "$o/install-manifest" ]; then other=$o; break; fi ;;
    esac
  done
fi
[ -z "$other" ] || die "framepusher is installed in $other: one prefix at a time on a camera; upgrade it with --prefix $other, or remove it first (sh install.sh --uninstall --prefix $other)"

# ---- the settings of this run: those given, else the last run's.
port=${port:-${s_port:-80}}
server=${server:-${s_server:-busybox}}
[ -n "$usergiven" ] || user=$s_user
[ -n "$tls" ] || tls=${s_tls:-off}
[ -z "$tlscert" ] || tls=on
tls_port=${tlsport:-${s_tls_port:-443}}
local_port=${localport:-${s_local_port:-10080}}
if [ "$tls" = on ]; then
  [ "$tls_port" != "$port" ] || die "--tls-port and --port are both $port: HTTPS and the HTTP port's redirect need a port each"
  if [ "$server" = busybox ] && { [ "$local_port" = "$port" ] || [ "$local_port" = "$tls_port" ]; }; then
    die "--local-port $local_port is the HTTP or the HTTPS port: busybox httpd behind the front needs a port of its own (--local-port N)"
  fi
fi
if [ -n "$bootscript" ]; then boot=$bootscript
elif [ -n "$boot" ]; then boot=init
elif [ -n "$noboot" ]; then boot=''
else boot=$s_boot; fi
if [ -n "$login" ]; then loginset=on
elif [ -n "$nologin" ]; then loginset=off
elif [ -n "$s_login" ]; then loginset=$s_login
else die "say --login USER (viewers log in) or --no-login (anyone who reaches the camera watches it)"; fi
# lighttpd runs the program as www-data when no user is named.
runas=$user
[ -n "$runas" ] || [ "$server" != lighttpd ] || runas=www-data

work=$(mktemp -d "${TMPDIR:-/tmp}/framepusher-install.XXXXXX") || die "cannot make a work folder in ${TMPDIR:-/tmp}"
staged=$work/files
mkdir "$staged" || die "cannot write in $work"

# What the start at boot needs is known before anything is written: the
# place of the line, a writable /etc (often read-only on a camera).
# The mount's options tell, where test -w does not (busybox's says yes to
# root also on a read-only file system); nothing is written to find out.
writable() {  # CAMERA-DIR WHAT HINT
  case $(mount_of "$(at "$1")") in *\ ro,* | *\ ro) ;; *) [ ! -w "$(at "$1")" ] || return 0 ;; esac
  die "$2: $1 is not writable here (a read-only /etc?); nothing was written: $3"
}
ro_hint="name a start script in a writable place with --boot-script FILE, or install without a start at boot (--no-boot)"
printf '%s\n' '#!/bin/sh' '# framepusher: the web server for the camera stream (install.sh).' \
  "exec $prefix/bin/framepusher-server \"\${1:-start}\"" >"$staged/S90framepusher"
bootfile=''
if [ "$boot" = init ]; then
  [ -f "$(at /etc/init.d/rcS)" ] || die "--boot: this camera has no /etc/init.d/rcS; name the script its firmware runs at boot with --boot-script FILE"
  cmp -s "$staged/S90framepusher" "$(at "$initscript")" || writable /etc/init.d --boot "$ro_hint"
elif [ -n "$boot" ]; then
  bootfile=$(resolve "$boot")
  [ -f "$(at "$bootfile")" ] || die "no start script $(at "$boot")"
  # The script with our line where it runs; an owner's own line stays where he put it.
  if grep -qxF "$hookline" "$(at "$bootfile")" || ! has_hook "$(at "$bootfile")"; then
    without_hook "$(at "$bootfile")" >"$work/unhooked"
    if ! with_hook "$work/unhooked" >"$staged/boot-script"; then
      die "$boot: line $(cat "$staged/boot-script") leaves the script from inside a case (an init script's start branch), where a line at its end never runs: add the line '$hookline' yourself where the start runs at boot (before that exit), then run install.sh again"
    fi
  else cp "$(at "$bootfile")" "$staged/boot-script"
  fi
  cmp -s "$staged/boot-script" "$(at "$bootfile")" || writable "$(dirname "$bootfile")" "--boot-script $boot" "$ro_hint"
fi
# What an earlier --boot added and this run does without.
if [ "$boot" != init ] && in_manifest f "$initscript" && [ -f "$(at "$initscript")" ] && grep -qF "exec $prefix/bin/framepusher-server " "$(at "$initscript")"; then
  writable /etc/init.d "the start at boot goes ($initscript)" "install with --boot again, or make /etc writable"
fi
printf '%s\n' "$old_manifest" | sed -n 's/^l //p' | while read -r path; do
  [ "$path" != "$boot" ] && has_hook "$(at "$(resolve "$path")")" || continue
  writable "$(dirname "$(resolve "$path")")" "the start line goes from $path" "install with --boot-script $path again, or make it writable"
done || exit 1


# ---- the check, on the camera itself
check=$src/framepusher-check
program=framepusher
# Only a camera runs the camera's programs: a PC would take one for a script.
runs_here() { { [ -z "$root" ] || case $(uname -m) in arm*) true ;; *) false ;; esac; } && "$1" --help </dev/null >/dev/null 2>&1; }
format=${s_format:-keep}
if [ -n "$root" ]; then
  say "installing into the image tree $root: the running camera is not checked"
else
  [ -x "$check" ] || die "no $check: run install.sh from the unpacked folder"
  set -- --program "$src/framepusher"
  [ -z "$runas" ] || set -- "$@" --user "$runas"
  check_faults="the check found faults (the FAULT lines above): mend them and run install.sh again, or add --force"
  out=$("$check" "$@"); status=$?
  printf '%s\n' "$out"
  case $status in 0 | 1 | 3) ;; *) die "the check did not run to its end (status $status): $check" ;; esac
  # The one fault it mends is the driver's pixel format; any other stops
  # it without --force.
  mendable_format='^FAULT: capture format: .*, not planar YUV 4:2:0 (YU12); set it '
  faults=$(printf '%s\n' "$out" | grep '^FAULT: ' | grep -v "$mendable_format")
  if printf '%s\n' "$out" | grep -q "$mendable_format"; then format="set"; fi
  if [ "$status" = 3 ]; then say "a viewer is watching: the devices were left alone, and that viewer goes on"; fi
  if [ -n "$faults" ] && [ -z "$force" ]; then
    die "$check_faults"
  fi
  if [ "$format" = set ] && [ "$status" != 3 ]; then
    after=$("$check" --set-format --program "$src/framepusher")
    line=$(printf '%s\n' "$after" | grep '^[A-Za-z]*: capture format: ' | head -n 1)
    printf '%s\n' "$line"
    case $line in 'ok: capture format: set to YU12'*) ;;
      *) [ -n "$force" ] || die "the capture driver's format could not be set (above): the program cannot stream on this camera" ;;
    esac
    # With YU12 the check tries the program's own set-up, which it could not
    # before.
    setup=$(printf '%s\n' "$after" | grep '^FAULT: capture set-up: ')
    if [ -n "$setup" ]; then
      printf '%s\n' "$setup"
      [ -n "$force" ] || die "$check_faults"
    fi
  fi
fi

# ---- the owner's own certificate: checked by the front itself, as it will
# load it, before anything is written.
if [ -n "$tlscert" ]; then
  fp=$("$src/framepusher-tls" --fingerprint "$tlscert" --key "$tlskey" 2>&1) || die "--tls-cert $tlscert with --tls-key $tlskey: ${fp#framepusher-tls: }"
fi

# ---- the login: the password is read from standard input by the program
# that hashes it, never put on a command line or into a file.
hash='' hashed_login=''
hash_here() {  # reads the password from standard input
  if runs_here "$check"; then
    "$check" --password-hash
    return
  fi
  # A PC that cannot run the camera's programs (--root): a hasher of its own.
  IFS= read -r pw || [ -n "$pw" ] || { echo "no password on standard input" >&2; return 1; }
  [ "$(printf '%s' "$pw" | wc -c)" -le 511 ] || { pw=''; echo "the password is too long (at most 511 bytes)" >&2; return 1; }
  [ -n "$pw" ] || { echo "the password is empty" >&2; return 1; }
  if command -v busybox >/dev/null 2>&1 && busybox --list 2>/dev/null | grep -qx mkpasswd; then
    # busybox's mkpasswd reads the password from a pipe, all 511 bytes.
    printf '%s\n' "$pw" | busybox mkpasswd -m md5
  elif command -v openssl >/dev/null 2>&1; then
    # openssl passwd -stdin hashes only the first 256 bytes of a line.
    [ "$(printf '%s' "$pw" | wc -c)" -le 256 ] || { pw=''; echo "the password is too long for openssl on this PC (at most 256 bytes here, 511 on the camera)" >&2; return 1; }
    printf '%s\n' "$pw" | openssl passwd -1 -stdin
  elif command -v mkpasswd >/dev/null 2>&1; then printf '%s\n' "$pw" | mkpasswd -m md5crypt --stdin
  else pw=''; echo "this machine cannot run the camera's framepusher-check, and has neither busybox's mkpasswd, openssl nor mkpasswd to hash the password: install busybox or openssl" >&2; return 1
  fi
  ok=$?; pw=''; return $ok
}
if [ -n "$login" ]; then
  if [ -t 0 ]; then
    printf 'Password for %s (not shown): ' "$login" >&2
    stty -echo 2>/dev/null && echo_off=1
    hash=$(hash_here); ok=$?
    stty echo 2>/dev/null; echo_off=''; echo >&2
  else
    hash=$(hash_here); ok=$?
  fi
  case $hash in "\$1\$"*) ;; *) ok=1 ;; esac
  [ "$ok" = 0 ] || die "no password hash (the password is read from standard input)"
  hashed_login=$login
elif [ "$loginset" = on ]; then
  # The login of the last run, from the file of the last run's server.
  # shellcheck disable=SC2016 # the hash's own dollars
  from_httpd() { sed -n 's/^\/\(cgi-bin\)*:\([A-Za-z0-9._-]*\):\(\$1\$[^:]*\)$/\2:\3/p' "$(at "$etc/httpd.conf")" 2>/dev/null | head -n 1; }
  # shellcheck disable=SC2016
  from_htpasswd() { grep -m 1 '^[A-Za-z0-9._-]*:\$1\$[^:]*$' "$(at "$etc/htpasswd")" 2>/dev/null; }
  if [ "${s_server:-busybox}" = lighttpd ]; then l=$(from_htpasswd); [ -n "$l" ] || l=$(from_httpd)
  else l=$(from_httpd); [ -n "$l" ] || l=$(from_htpasswd); fi
  [ -n "$l" ] || die "the last run had a login, and neither $etc/httpd.conf nor $etc/htpasswd holds it now: give --login USER again"
  hashed_login=${l%%:*} hash=${l#*:}
fi

# ---- the files of this run, made in the work folder first, in the order in
# which they are written: each one before what reads it, so that a power cut
# between two leaves a camera that starts as before or as after, and never
# one whose settings believe in a login that its server does not ask for.
# The programs first (the old configuration serves them); the server's
# configuration before the settings that name that server and its login;
# the start script, which reads the settings, after them; the start at boot
# last. A login that goes off goes off in the settings first.
plan=''   # "MODE CAMERA-PATH SOURCE" lines: the source last, its path may hold a space
want() { plan="$plan$3 $2 $1
"; }
want "$src/$program" "$prefix/www/cgi-bin/framepusher" 0755
want "$src/index.html" "$prefix/www/index.html" 0644
want "$check" "$prefix/bin/framepusher-check" 0755
want "$src/framepusher-tls" "$prefix/bin/framepusher-tls" 0755
# The owner's own key: copied by way of the work folder, which only we
# read, so that no copy of it is ever readable to others; the certificate
# first, whose key is removed before it (below).
if [ -n "$tlscert" ]; then
  (umask 077 && cp "$tlscert" "$staged/tls-cert.pem" && cp "$tlskey" "$staged/tls-key.pem") || die "cannot read --tls-cert $tlscert or --tls-key $tlskey"
  want "$staged/tls-cert.pem" "$certfile" 0644
  want "$staged/tls-key.pem" "$keyfile" 0600
fi

settings_file() {  # SERVER LOGIN
  echo "# framepusher's install settings, written by install.sh and read by it and by"
  echo "# bin/framepusher-server. Run install.sh again to change them (--help)."
  echo "port=$port"
  echo "user=$user"
  echo "server=$1"
  echo "login=$2"
  echo "format=$format"
  echo "boot=$boot"
  echo "tls=$tls"
  echo "tls_port=$tls_port"
  echo "local_port=$local_port"
}
settings_file "$server" "$loginset" >"$staged/settings"
if [ "$loginset" = off ] && [ "$s_login" = on ] && [ -f "$(at "$settings")" ]; then
  settings_file "${s_server:-busybox}" off >"$staged/settings-first"
  want "$staged/settings-first" "$settings" 0644
fi

# The web server reads its configuration as the user it runs as: with
# --user, busybox httpd drops to that user first. The file holds the login's
# hash, never the password.
confmode=0600
[ -z "$user" ] || confmode=0644
if [ "$server" = busybox ]; then
  # The owner's own lines (A:/D: address rules, other paths) stay.
  old=$(at "$etc/httpd.conf")
  {
    echo "# framepusher (install.sh): the login of the stream; lines of your own stay."
    # The login holds for every path: on a FAT card /CGI-BIN/framepusher or
    # /cgi-bin./framepusher is the program file too, which busybox httpd,
    # seeing no /cgi-bin/ in it, would hand out as it is past a rule for
    # /cgi-bin alone (earlier releases wrote that one, replaced here).
    if [ "$loginset" = on ]; then echo "/:$hashed_login:$hash"
    else echo "# framepusher (install.sh): no login, anyone who reaches the camera watches it."; fi
    if [ -f "$old" ]; then
      oldformat=''
      grep -q '^# busybox httpd for framepusher (install.sh)' "$old" && oldformat=1
      grep -v -e '^/cgi-bin:' -e '^/:' -e '^# framepusher (install.sh)' -e '^# busybox httpd for framepusher (install.sh)' \
        -e '^# the password is stored as its hash\. Run install\.sh --login again to change it\.$' \
        -e '^# reaches the camera watches it\. install\.sh --login USER adds one\.$' "$old" |
        if [ -n "$oldformat" ]; then grep -vx 'A:\*'; else cat; fi
    fi
  } >"$staged/httpd.conf"
  want "$staged/httpd.conf" "$etc/httpd.conf" "$confmode"
else
  auth=''
  [ "$loginset" != on ] || auth=1
  {
    echo "# lighttpd for framepusher, written by install.sh from the settings (etc/settings)."
    if [ "$tls" = on ]; then
      # HTTPS by lighttpd's own mod_openssl; its modules first, so that the
      # plain port's redirect comes before any login.
      echo "var.fp_tls_port = \"$tls_port\""
      echo "var.fp_tls_cert = \"$certfile\""
      echo "var.fp_tls_key  = \"$keyfile\""
      echo "include \"$etc/lighttpd-tls.conf\""
      if [ -n "$auth" ]; then echo 'server.modules      += ("mod_auth", "mod_authn_file", "mod_cgi")'
      else echo 'server.modules      += ("mod_cgi")'; fi
    elif [ -n "$auth" ]; then echo 'server.modules       = ("mod_auth", "mod_authn_file", "mod_cgi", "mod_access")'
    else echo 'server.modules       = ("mod_cgi", "mod_access")'; fi
    echo "server.port          = $port"
    echo "server.document-root = \"$prefix/www\""
    echo "server.pid-file      = \"$prefix/server.pid\""
    echo "server.errorlog      = \"/tmp/framepusher-lighttpd.log\""
    echo "server.username      = \"$runas\""
    [ -n "$user" ] || echo 'server.groupname     = "www-data"'
    grep -v -e '^server\.modules ' -e '^server\.port ' -e '^server\.document-root ' -e '^server\.pid-file ' \
      -e '^server\.errorlog ' -e '^server\.username ' -e '^server\.groupname ' "$src/lighttpd.conf"
    if [ -n "$auth" ]; then
      echo 'auth.backend = "htpasswd"'
      echo "auth.backend.htpasswd.userfile = \"$etc/htpasswd\""
      # Every path, as for busybox httpd: a FAT card's other spellings of
      # /cgi-bin/ are served as files.
      echo 'auth.require = ("" => ("method" => "basic", "realm" => "framepusher", "require" => "valid-user"))'
    fi
  } >"$staged/lighttpd.conf"
  [ "$tls" != on ] || want "$src/lighttpd-tls.conf" "$etc/lighttpd-tls.conf" 0644
  want "$staged/lighttpd.conf" "$etc/lighttpd.conf" 0644
  if [ -n "$auth" ]; then
    # lighttpd reads it as its own user, at each request.
    printf '%s:%s\n' "$hashed_login" "$hash" >"$staged/htpasswd"
    want "$staged/htpasswd" "$etc/htpasswd" 0644
  fi
fi
want "$staged/settings" "$settings" 0644
want "$src/framepusher-https.sh" "$prefix/bin/framepusher-https.sh" 0644
want "$src/framepusher-server" "$prefix/bin/framepusher-server" 0755
[ "$boot" != init ] || want "$staged/S90framepusher" "$initscript" 0755

# ---- never over what install.sh did not write: a file there before the
# first run is the camera's own (its maker's login, its page).
printf '%s' "$plan" | while read -r _mode path _from; do
  if [ -e "$(at "$path")" ] && ! in_manifest f "$path"; then
    die "$path is there already and install.sh did not write it: it leaves the camera's own files alone; choose another --prefix (or move that file away)"
  fi
done || exit 1
[ -e "$(at "$prefix")" ] || [ -d "$(at "$(dirname "$prefix")")" ] ||
  die "$(dirname "$prefix") does not exist (is the card mounted?): install.sh makes only the prefix itself"

# ---- the manifest, before any file it names is written: a run cut short
# is then removed, or finished by a run again, as a whole.
dirs=''
for d in "$prefix" "$prefix/www" "$prefix/www/cgi-bin" "$prefix/bin" "$etc"; do
  [ -d "$(at "$d")" ] || dirs="${dirs}d $d
"
done
tunenew=''
if [ ! -e "$(at "$tuning")" ] && [ ! -L "$(at "$tuning")" ] && [ -d "$(at /usr/local)" ] && [ -w "$(at /usr/local)" ]; then tunenew=1; fi
{
  [ -z "$old_manifest" ] || printf '%s\n' "$old_manifest"
  printf '%s' "$dirs"
  printf '%s' "$plan" | while read -r _mode path _from; do echo "f $path"; done
  echo "f $prefix/server.pid"
  # What the start script writes: the front's pid, the camera's own key.
  echo "f $prefix/tls.pid"
  echo "f $certfile"
  echo "f $keyfile"
  [ -z "$tunenew" ] || echo "t $tuning"
  case $boot in /*) echo "l $boot" ;; esac
  case $boot in /*) if ! has_hook "$(at "$bootfile")" && [ -s "$(at "$bootfile")" ] && [ -n "$(tail -c 1 "$(at "$bootfile")")" ]; then echo "n $boot"; fi ;; esac
} | grep . | sort -u >"$work/manifest"
make_dir "$prefix"
place "$work/manifest" "$manifest" 0644 quiet
printf '%s' "$dirs" | while read -r _d path; do make_dir "$path"; done || exit 1

# ---- HTTPS: a key goes before anything that could leave it beside another
# certificate, so that a cut leaves the pair, or no key (the start script
# then makes the camera's own), never a key that the front refuses at every
# boot. An image tree carries none: each camera makes its own.
if [ -n "$root" ]; then
  for f in "$keyfile" "$certfile"; do
    [ ! -e "$(at "$f")" ] || { remove "$f" >/dev/null; say "removed: $f (an image carries no key: each camera makes its own at its first boot)"; }
  done
elif [ -n "$newkey" ] || { [ -n "$tlscert" ] && ! cmp -s "$staged/tls-cert.pem" "$(at "$certfile")"; }; then
  remove "$keyfile"
  [ -z "$newkey" ] || remove "$certfile"
fi

# ---- the files
while read -r mode path from; do
  [ -n "$path" ] || continue
  case $from in */settings-first) place "$from" "$path" "$mode" quiet ;; *) place "$from" "$path" "$mode" ;; esac
  if [ "$path" = "$prefix/www/cgi-bin/framepusher" ] && [ ! -x "$(at "$path")" ]; then
    die "$prefix/www/cgi-bin/framepusher cannot be executed there (a FAT card mounted without exec?): choose another --prefix"
  fi
done <<EOF
$plan
EOF
# What no longer belongs: lighttpd's login file, without a login or with
# busybox httpd (whose login is in httpd.conf), so that no old hash stays.
if { [ "$loginset" != on ] || [ "$server" = busybox ]; } && in_manifest f "$etc/htpasswd" && [ -e "$(at "$etc/htpasswd")" ]; then remove "$etc/htpasswd"; changed="$changed $etc/htpasswd"; fi

# ---- the tuning file: the camera's own is never touched.
if in_manifest t "$tuning" && [ -f "$(at "$tuning")" ] && cmp -s "$(at "$tuning")" "$src/isp_sc1346.conf"; then
  say "unchanged: $tuning (the default tuning file it installed where the camera had none)"
elif [ -e "$(at "$tuning")" ] || [ -L "$(at "$tuning")" ]; then
  say "left as it is: the camera's tuning file $tuning"
elif [ -n "$tunenew" ]; then
  place "$src/isp_sc1346.conf" "$tuning" 0644 quiet
  say "wrote: $tuning (the default tuning file: neutral, tuned for no sensor; the camera had none)"
else
  say "NOTE: the program reads its tuning file from $tuning, and /usr/local is not writable here (a read-only root?):"
  say "      put the camera maker's tuning file (or isp_sc1346.conf of this folder) there in the firmware image,"
  say "      or mount a writable folder holding it on /usr/local at boot"
fi

# ---- start at boot: a line in the owner's script, where it runs; then
# what an earlier --boot added and this run does without.
# shellcheck disable=SC2317 # run by name
hooked() { cat "$staged/boot-script"; }
if [ -n "$bootfile" ]; then
  if cmp -s "$staged/boot-script" "$(at "$bootfile")"; then say "unchanged: $boot"
  elif has_hook "$(at "$bootfile")"; then rewrite_script "$bootfile" hooked; say "moved the start line in $boot to where it runs: before line $(grep -nxF "$hookline" "$staged/boot-script" | cut -d: -f1)"
  else rewrite_script "$bootfile" hooked; say "added to $boot: $hookline"; fi
fi
remove_hooks "$boot"

# ---- the web server: started, or stopped and started again when its
# configuration changed (neither server reads all of it again on a signal).
status=0
if [ -z "$root" ]; then
  server_files=" $settings $etc/httpd.conf $etc/lighttpd.conf $etc/htpasswd $prefix/bin/framepusher-server $prefix/bin/framepusher-https.sh $prefix/bin/framepusher-tls $etc/lighttpd-tls.conf $certfile $keyfile "
  action=start
  [ -z "$newkey" ] || action=restart
  for p in $changed; do case $server_files in *" $p "*) action=restart ;; esac; done
  # The server that an earlier release's start script started: this one's
  # would not know it, and would start a second one beside it.
  if [ -n "$earlier" ]; then stop_prefix_servers; action=restart; fi
  "$prefix/bin/framepusher-server" "$action"
  if "$prefix/bin/framepusher-server" status >/dev/null; then
    case $port in 80) at_port='' ;; *) at_port=:$port ;; esac
    if [ "$tls" = on ]; then
      case $tls_port in 443) at_tls='' ;; *) at_tls=:$tls_port ;; esac
      say "the web server is up: https://CAMERA$at_tls/ (the page), https://CAMERA$at_tls/cgi-bin/framepusher (the stream); http://CAMERA$at_port/ redirects there"
      if fp=$("$src/framepusher-tls" --fingerprint "$(at "$certfile")" 2>&1); then
        say "the camera's certificate, SHA-256 fingerprint: $fp"
        say "compare it with the one your browser shows at the first visit (INSTALL: HTTPS)"
      else say "NOTE: no certificate to show: $fp"; status=1; fi
    else
      say "the web server is up: http://CAMERA$at_port/ (the page), http://CAMERA$at_port/cgi-bin/framepusher (the stream)"
    fi
  else
    say "NOTE: the web server is not up (its message above); the files are installed: mend that, then $prefix/bin/framepusher-server start"
    status=1
  fi
fi
if [ "$tls" = on ]; then
  case $(mount_of "$(at "$prefix")") in vfat\ * | msdos\ * | fat\ *)
    say "NOTE: $prefix is on a FAT card, which keeps no file modes: every local user of the camera can read the HTTPS key; for a key of root's alone give --prefix a folder on a Linux file system (INSTALL: HTTPS)" ;;
  esac
fi
if [ "$tls" = on ] && [ -n "$root" ]; then
  say "HTTPS: each camera made from this image makes its own key and certificate at its first boot; $prefix/bin/framepusher-server status there prints the fingerprint"
fi
if [ "$loginset" = off ]; then
  say "no login: anyone who reaches this camera's port $port watches it, and holds the camera while watching"
fi
say "done; install.sh --uninstall --prefix $prefix${root:+ --root $root} removes what it wrote"
exit $status
