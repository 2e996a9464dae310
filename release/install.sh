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
  --port N            the web server's port (default 80)
  --user NAME         run the program as NAME (the server's -u), checked
                      with framepusher-check --user NAME
  --server NAME       busybox (busybox httpd, the default) or lighttpd
  --force             install although the check found faults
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
prefix='' root='' login='' nologin='' boot='' bootscript='' port='' user='' server='' force='' uninstall=''
while [ $# -gt 0 ]; do
  case $1 in
    --prefix | --root | --login | --boot-script | --port | --user | --server)
      [ $# -ge 2 ] || die "$1 needs a value (--help)"
      case $1 in
        --prefix) prefix=$2 ;; --root) root=$2 ;; --login) login=$2 ;;
        --boot-script) bootscript=$2 ;; --port) port=$2 ;; --user) user=$2 ;; --server) server=$2 ;;
      esac
      shift 2 ;;
    --no-login) nologin=1; shift ;;
    --boot) boot=1; shift ;;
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
[ -z "$port" ] || case $port in *[!0-9]* | 0* | ??????*) die "--port takes a number from 1 to 65535" ;; *) [ "$port" -le 65535 ] || die "--port takes a number from 1 to 65535" ;; esac
[ -z "$server" ] || case $server in busybox | lighttpd) ;; *) die "--server is busybox or lighttpd" ;; esac
[ -z "$user" ] || case $user in -* | *[!A-Za-z0-9._-]* | ?????????????????????????????????*) die "--user takes a user name of at most 32 letters, digits, '.', '_' and '-'" ;; esac
# busybox httpd refuses a right password for longer names.
[ -z "$login" ] || case $login in -* | *[!A-Za-z0-9._-]* | ?????????????????????????????????*) die "--login takes a user name of at most 32 letters, digits, '.', '_' and '-'" ;; esac
[ -z "$login" ] || [ -z "$nologin" ] || die "--login and --no-login exclude each other"
[ -z "$bootscript" ] || clean_path "$bootscript" || die "--boot-script must be an absolute path of letters, digits and /._-"
[ -z "$bootscript" ] || boot=1

etc=$prefix/etc
settings=$etc/settings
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
    *\ ro,* | *\ ro) die "$1 is on a read-only file system: choose a writable --prefix (such as the SD card)" ;;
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
  printf '%s\n' "$old_manifest" | while read -r kind path; do
    [ -n "$kind" ] || continue
    manifest_line_ok "$kind" "$path" || die "$(at "$manifest") names '$kind $path', which install.sh never writes: it is not install.sh's manifest; nothing was changed"
  done || exit 1
}
in_manifest() { printf '%s\n' "$old_manifest" | grep -qxF "$1 $2"; }

# ---- settings: key=value lines, read as data.
s_port='' s_user='' s_server='' s_login='' s_format='' s_boot=''
read_settings() {
  f=$(at "$settings")
  [ -f "$f" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      '' | '#'*) ;;
      port=*) s_port=${line#port=} ;; user=*) s_user=${line#user=} ;; server=*) s_server=${line#server=} ;;
      login=*) s_login=${line#login=} ;; format=*) s_format=${line#format=} ;;
      boot=*) s_boot=${line#boot=} ;;
      *) die "$f: '$line' is not a setting (install.sh --help)" ;;
    esac
  done <"$f"
  for v in "$s_port" "$s_user" "$s_server" "$s_login" "$s_format" "$s_boot"; do
    [ -z "$v" ] || plain "$v" || die "$f: '$v' is not a plain value"
  done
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
    [ $# -ge 4 ] || say "unchanged: $2"
    return 0
  fi
  if [ -e "$dest" ] && ! cmp -s "$dest" "$dest" 2>/dev/null; then fs_fault "$dest" "$(cmp "$dest" "$dest" 2>&1)"; fi
  err=$({ cp "$1" "$dest.new" && { chmod "$3" "$dest.new" 2>/dev/null || :; } && flush && mv -f "$dest.new" "$dest"; } 2>&1) || {
    rm -f "$dest.new" 2>/dev/null
    fs_fault "$dest" "$err"
  }
  flush
  changed="$changed $2"
  [ $# -ge 4 ] || say "wrote: $2"
}
make_dir() {
  [ -d "$(at "$1")" ] && return 0
  err=$(mkdir "$(at "$1")" 2>&1) || fs_fault "$(at "$1")" "$err"
}
remove() {  # CAMERA-PATH
  [ -e "$(at "$1")" ] || return 0
  err=$(rm -f "$(at "$1")" 2>&1) || fs_fault "$(at "$1")" "$err"
  [ ! -e "$(at "$1")" ] || fs_fault "$(at "$1")" "it is still there"
  say "removed: $1"
}

# shellcheck disable=SC2317 # with_hook and without_hook are run by name
# The boot hook: our line before the script's final exit or exec line (a line
# after it would never run), a missing last newline added first.
with_hook() {  # FILE: the script with our line
  awk -v hook="$hookline" '
    { line[NR] = $0 }
    END {
      at = NR + 1
      for (i = NR; i > 0; i--) {
        if (line[i] ~ /^[ \t]*(#.*)?$/) continue
        if (line[i] ~ /^[ \t]*(exit|exec)([ \t;]|$)/) at = i
        break
      }
      for (i = 1; i <= NR; i++) { if (i == at) print hook; print line[i] }
      if (at == NR + 1) print hook
    }' "$1"
}
# shellcheck disable=SC2317
without_hook() { grep -vxF "$hookline" "$1" || [ $? = 1 ]; }
# shellcheck disable=SC2317
without_hook_and_newline() { without_hook "$1" | awk 'NR > 1 { printf "\n" } { printf "%s", $0 }'; }
rewrite_script() {  # CAMERA-PATH FILTER
  file=$(at "$1")
  # A copy keeps the script's owner and mode; its bytes are then replaced.
  err=$({ cp -p "$file" "$file.new" && "$2" "$file" >"$file.new" && flush && mv -f "$file.new" "$file"; } 2>&1) || {
    rm -f "$file.new" 2>/dev/null
    fs_fault "$file" "$err"
  }
  flush
}

# ---- removal
uninstall() {
  [ -f "$(at "$manifest")" ] || die "nothing to remove: no $(at "$manifest") (was the program installed with --prefix $prefix?)"
  read_manifest
  read_settings
  if [ -z "$root" ] && [ -x "$prefix/bin/framepusher-server" ] && [ -f "$settings" ]; then
    "$prefix/bin/framepusher-server" stop
  fi
  # The start lines first: a run that fails half-way (a full card) leaves an
  # install that still starts, never a start line without its program.
  printf '%s\n' "$old_manifest" | sed -n 's/^l //p' | while read -r path; do
    if [ -f "$(at "$path")" ] && grep -qxF "$hookline" "$(at "$path")"; then
      if in_manifest n "$path"; then rewrite_script "$path" without_hook_and_newline; else rewrite_script "$path" without_hook; fi
      say "removed the start line from $path"
    fi
  done || exit 1
  printf '%s\n' "$old_manifest" | while read -r kind path; do
    case $kind in
      f) [ "$path" != "$manifest" ] || continue
         if [ "$path" = "$initscript" ] && [ -f "$(at "$path")" ] && ! grep -qF "exec $prefix/bin/framepusher-server " "$(at "$path")"; then
           say "left: $path (it starts another install)"; continue
         fi
         remove "$path" ;;
      t) # The default tuning file it put where the camera had none, unless
         # someone has changed it since.
         if [ ! -e "$(at "$path")" ]; then :
         elif cmp -s "$(at "$path")" "$src/isp_sc1346.conf"; then remove "$path" >/dev/null; say "removed: $path (the default tuning file it had installed)"
         else say "left: $path (it is not this release's default: changed, or another release's)"; fi ;;
    esac
  done || exit 1
  remove "$prefix/server.pid" >/dev/null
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
bad=$(cd "$src" && grep -v '  install\.sh$' SHA256SUMS | sha256sum -c - 2>/dev/null | grep -v ': OK$')
want=$(sed -n 's/^\([0-9a-f]*\)  install\.sh$/\1/p' "$sums")
got=$(sha256sum <"$0" | cut -d' ' -f1)
[ "$want" = "$got" ] || bad="${bad:+$bad
}install.sh: FAILED"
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
read_manifest
read_settings
# A run of an earlier release, before the settings file: its login and server.
if [ -n "$old_manifest" ] && [ -z "$s_server" ]; then
  if in_manifest f "$etc/lighttpd.conf" && ! in_manifest f "$etc/httpd.conf"; then s_server=lighttpd; fi
  if grep -q -e '^/cgi-bin:' -e '^/:' "$(at "$etc/httpd.conf")" 2>/dev/null || [ -f "$(at "$etc/htpasswd")" ]; then s_login=on
  elif [ -f "$(at "$etc/httpd.conf")" ] || [ -f "$(at "$etc/lighttpd.conf")" ]; then s_login=off; fi
  if in_manifest f "$initscript"; then s_boot=init; fi
  l=$(printf '%s\n' "$old_manifest" | sed -n 's/^l //p' | head -n 1)
  [ -z "$l" ] || s_boot=$l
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
[ -n "$user" ] || user=$s_user
case $s_boot in init | /*) ;; *) s_boot='' ;; esac
if [ -n "$bootscript" ]; then boot=$bootscript
elif [ -n "$boot" ]; then boot=init
else boot=$s_boot; fi
if [ -n "$login" ]; then loginset=on
elif [ -n "$nologin" ]; then loginset=off
elif [ -n "$s_login" ]; then loginset=$s_login
else die "say --login USER (viewers log in) or --no-login (anyone who reaches the camera watches it)"; fi
# lighttpd runs the program as www-data when no user is named.
runas=$user
[ -n "$runas" ] || [ "$server" != lighttpd ] || runas=www-data

# What --boot needs is known before anything is written.
if [ "$boot" = init ]; then
  [ -f "$(at /etc/init.d/rcS)" ] || die "--boot: this camera has no /etc/init.d/rcS; name the script its firmware runs at boot with --boot-script FILE"
elif [ -n "$boot" ]; then
  [ -f "$(at "$boot")" ] || die "no start script $(at "$boot")"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/framepusher-install.XXXXXX") || die "cannot make a work folder in ${TMPDIR:-/tmp}"
echo_off=''
trap 'if [ -n "$echo_off" ]; then stty echo 2>/dev/null; echo >&2; fi; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

# ---- the check, on the camera itself
check=$src/framepusher-check
program=framepusher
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

# ---- the login: the password is read from standard input by the program
# that hashes it, never put on a command line or into a file.
hash='' hashed_login=''
hash_here() {  # reads the password from standard input
  # Only a camera runs the camera's programs: a PC would take one for a script.
  if [ -z "$root" ] || case $(uname -m) in arm*) true ;; *) false ;; esac && "$check" --help </dev/null >/dev/null 2>&1; then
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

# ---- the files of this run, made in the work folder first.
staged=$work/files
mkdir "$staged" || die "cannot write in $work"
plan=''   # "SOURCE CAMERA-PATH MODE" lines
want() { plan="$plan$1 $2 $3
"; }
want "$src/$program" "$prefix/www/cgi-bin/framepusher" 0755
want "$src/index.html" "$prefix/www/index.html" 0644
want "$check" "$prefix/bin/framepusher-check" 0755
want "$src/framepusher-server" "$prefix/bin/framepusher-server" 0755

{
  echo "# framepusher's install settings, written by install.sh and read by it and by"
  echo "# bin/framepusher-server. Run install.sh again to change them (--help)."
  echo "port=$port"
  echo "user=$user"
  echo "server=$server"
  echo "login=$loginset"
  echo "format=$format"
  echo "boot=$boot"
} >"$staged/settings"
want "$staged/settings" "$settings" 0644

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
    if [ -n "$auth" ]; then echo 'server.modules       = ("mod_auth", "mod_authn_file", "mod_cgi", "mod_access")'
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
  want "$staged/lighttpd.conf" "$etc/lighttpd.conf" 0644
  if [ -n "$auth" ]; then
    # lighttpd reads it as its own user, at each request.
    printf '%s:%s\n' "$hashed_login" "$hash" >"$staged/htpasswd"
    want "$staged/htpasswd" "$etc/htpasswd" 0644
  fi
fi
if [ "$boot" = init ]; then
  printf '%s\n' '#!/bin/sh' '# framepusher: the web server for the camera stream (install.sh).' \
    "exec $prefix/bin/framepusher-server \"\${1:-start}\"" >"$staged/S90framepusher"
  want "$staged/S90framepusher" "$initscript" 0755
fi

# ---- never over what install.sh did not write: a file there before the
# first run is the camera's own (its maker's login, its page).
printf '%s' "$plan" | while read -r _from path _mode; do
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
  printf '%s' "$plan" | while read -r _from path _mode; do echo "f $path"; done
  echo "f $prefix/server.pid"
  [ -z "$tunenew" ] || echo "t $tuning"
  case $boot in /*) echo "l $boot" ;; esac
  case $boot in /*) if ! grep -qxF "$hookline" "$(at "$boot")" && [ -s "$(at "$boot")" ] && [ -n "$(tail -c 1 "$(at "$boot")")" ]; then echo "n $boot"; fi ;; esac
} | grep . | sort -u >"$work/manifest"
make_dir "$prefix"
place "$work/manifest" "$manifest" 0644 quiet
printf '%s' "$dirs" | while read -r _d path; do make_dir "$path"; done || exit 1

# ---- the files
while read -r from path mode; do
  [ -n "$path" ] || continue
  place "$from" "$path" "$mode"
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

# ---- start at boot: a line in the owner's script.
case $boot in
  /*) if grep -qxF "$hookline" "$(at "$boot")"; then say "unchanged: $boot"
      else rewrite_script "$boot" with_hook; say "added to $boot: $hookline"; fi ;;
esac

# ---- the web server: started, or stopped and started again when its
# configuration changed (neither server reads all of it again on a signal).
status=0
if [ -z "$root" ]; then
  server_files=" $settings $etc/httpd.conf $etc/lighttpd.conf $etc/htpasswd $prefix/bin/framepusher-server "
  action=start
  for p in $changed; do case $server_files in *" $p "*) action=restart ;; esac; done
  "$prefix/bin/framepusher-server" "$action"
  if "$prefix/bin/framepusher-server" status >/dev/null; then
    case $port in 80) at_port='' ;; *) at_port=:$port ;; esac
    say "the web server is up: http://CAMERA$at_port/ (the page), http://CAMERA$at_port/cgi-bin/framepusher (the stream)"
  else
    say "NOTE: the web server is not up (its message above); the files are installed: mend that, then $prefix/bin/framepusher-server start"
    status=1
  fi
fi
if [ "$loginset" = off ]; then
  say "no login: anyone who reaches this camera's port $port watches it, and holds the camera while watching"
fi
say "done; install.sh --uninstall --prefix $prefix${root:+ --root $root} removes what it wrote"
exit $status
