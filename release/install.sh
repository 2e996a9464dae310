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
configuration and a start script, and the default tuning file where the
camera has none. Run again with a newer release to upgrade: the program is
replaced by a rename, so a viewer who watches goes on watching.

  --prefix DIR        where to install (default: this folder); a writable
                      place such as the SD card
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

src=$(cd "$(dirname "$0")" && pwd) || die "cannot find the folder of install.sh"
prefix='' root='' login='' nologin='' boot='' bootscript='' port=80 user='' server=busybox force='' uninstall=''
while [ $# -gt 0 ]; do
  case $1 in
    --prefix|--root|--login|--boot-script|--port|--user|--server)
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
    -h|--help) usage; exit 0 ;;
    *) die "unknown option '$1' (--help)" ;;
  esac
done

[ -n "$prefix" ] || { [ -z "$root" ] || die "--root needs --prefix (the folder as the camera sees it)"; prefix=$src; }
case $prefix in /*) ;; *) die "--prefix must be an absolute path" ;; esac
case $root in ''|/*) ;; *) die "--root must be an absolute path" ;; esac
root=${root%/}
prefix=${prefix%/}
case $port in ''|*[!0-9]*) die "--port takes a number" ;; esac
case $server in busybox|lighttpd) ;; *) die "--server is busybox or lighttpd" ;; esac
case $login in *[!A-Za-z0-9._-]*) die "--login takes a user name of letters, digits, '.', '_' and '-'" ;; esac
[ -z "$login" ] || [ -z "$nologin" ] || die "--login and --no-login exclude each other"

manifest=$prefix/install-manifest
hookline="$prefix/bin/framepusher-server start   # framepusher (install.sh)"
initscript=/etc/init.d/S90framepusher

# Paths below are the camera's; $root is put in front when files are touched.
at() { printf '%s%s' "$root" "$1"; }

# ---- the manifest: one line per thing written, "f PATH", "d PATH" or
# "l FILE" (the start line in the owner's start script).
newlist=''
remember() { newlist="$newlist$1 $2
"; }
# Written also when a run stops half-way, so that --uninstall finds all.
write_manifest() {
  [ -n "$newlist" ] && [ -d "$(at "$prefix")" ] || return 0
  { [ -f "$(at "$manifest")" ] && cat "$(at "$manifest")"; printf '%s' "$newlist"; } | sort -u > "$work/manifest"
  replace_if_changed "$work/manifest" "$manifest" 0644 quiet
}

# ---- writing files: made in a work folder, compared, then copied beside
# the old one and renamed over it; a file with the same bytes and mode is not
# touched (nor its folder), so a second run changes nothing.
make_dir() {
  [ -d "$(at "$1")" ] && return 0
  parent=$(dirname "$1")
  [ "$parent" = "$1" ] || make_dir "$parent"
  mkdir "$(at "$1")" || die "cannot make $(at "$1")"
  remember d "$1"
}
# The permission letters: busybox has ls everywhere, stat not always.
# shellcheck disable=SC2012
mode_of() { ls -ld "$1" | cut -c1-10; }
replace_if_changed() {  # WORKFILE CAMERA-PATH MODE [quiet]
  dest=$(at "$2")
  chmod "$3" "$1" 2>/dev/null
  if [ -f "$dest" ] && cmp -s "$1" "$dest"; then
    # Same bytes: at most the mode is set (a FAT card keeps its own modes).
    [ "$(mode_of "$1")" = "$(mode_of "$dest")" ] || chmod "$3" "$dest" 2>/dev/null
    [ $# -ge 4 ] || say "unchanged: $2"
    return 0
  fi
  make_dir "$(dirname "$2")"
  # A FAT card refuses chmod; whether the program can run there is tested after.
  if ! { cp "$1" "$dest.new" && { chmod "$3" "$dest.new" 2>/dev/null || :; } && mv -f "$dest.new" "$dest"; }; then
    rm -f "$dest.new"; die "cannot write $dest"
  fi
  [ $# -ge 4 ] || say "wrote: $2"
}
put_file() {  # SOURCE CAMERA-PATH MODE
  cp "$1" "$work/file" || die "cannot read $1"
  remember f "$2"
  replace_if_changed "$work/file" "$2" "$3"
}
# Generated files: stage, write "$staged", then commit PATH MODE (in this
# shell, not in a pipe's, so that the manifest learns of them).
stage() { staged=$work/staged; rm -f "$staged"; }
commit() {
  [ -f "$staged" ] || die "cannot write $(at "$1")"
  remember f "$1"
  replace_if_changed "$staged" "$1" "$2"
}

# ---- removal
uninstall() {
  list=$(at "$manifest")
  [ -f "$list" ] || die "nothing to remove: no $list (was the program installed with --prefix $prefix?)"
  if [ -z "$root" ] && [ -x "$prefix/bin/framepusher-server" ]; then "$prefix/bin/framepusher-server" stop; fi
  while read -r kind path; do
    case $kind in
      f) rm -f "$(at "$path")" && say "removed: $path" ;;
      t) # The default tuning file it put where the camera had none, unless
         # someone has changed it since.
         if cmp -s "$(at "$path")" "$src/isp_sc1346.conf"; then rm -f "$(at "$path")" && say "removed: $path (the default tuning file it had installed)"
         else say "left: $path (it is not this release's default: changed, or another release's)"; fi ;;
      l) file=$(at "$path")
         if [ -f "$file" ] && grep -qxF "$hookline" "$file"; then
           grep -vxF "$hookline" "$file" > "$file.new"; cat "$file.new" > "$file"; rm -f "$file.new"
           say "removed the start line from $path"
         fi ;;
    esac
  done < "$list"
  rm -f "$list"
  # Folders last, the deepest first; one that holds files of others stays.
  printf '%s\n' "$dirs" | sort -r | while read -r path; do
    [ -n "$path" ] || continue
    if rmdir "$(at "$path")" 2>/dev/null; then say "removed: $path/"; else say "left: $path/ (it holds files install.sh did not write)"; fi
  done
  say "left as they were: the tuning file /usr/local/isp_sc1346.conf where the camera had one, and everything else install.sh did not write"
}

if [ -n "$uninstall" ]; then
  dirs=$(sed -n 's/^d //p' "$(at "$manifest")" 2>/dev/null)
  uninstall
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/framepusher-install.XXXXXX") || die "cannot make a work folder in ${TMPDIR:-/tmp}"
trap 'write_manifest; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

# What --boot needs is known before anything is written.
if [ -n "$boot" ]; then
  if [ -n "$bootscript" ]; then
    case $bootscript in /*) ;; *) die "--boot-script must be an absolute path" ;; esac
    [ -f "$(at "$bootscript")" ] || die "no start script $(at "$bootscript")"
  elif [ ! -f "$(at /etc/init.d/rcS)" ]; then
    die "--boot: this camera has no /etc/init.d/rcS; name the script its firmware runs at boot with --boot-script FILE"
  fi
fi

# A first install says who may watch; a later one keeps what the first said.
conf_dir=$prefix/etc
if [ -z "$login" ] && [ -z "$nologin" ] && [ ! -f "$(at "$conf_dir/httpd.conf")" ] && [ ! -f "$(at "$conf_dir/lighttpd.conf")" ]; then
  die "say --login USER (viewers log in) or --no-login (anyone who reaches the camera watches it)"
fi

# ---- the check, on the camera itself
check=$src/framepusher-check
program=framepusher
setformat=
if [ -n "$root" ]; then
  say "installing into the image tree $root: the running camera is not checked"
else
  [ -x "$check" ] || die "no $check: run install.sh from the unpacked folder"
  set -- --program "$src/framepusher"
  [ -z "$user" ] || set -- "$@" --user "$user"
  out=$("$check" "$@"); status=$?
  printf '%s\n' "$out"
  case $status in 0|1|3) ;; *) die "the check did not run to its end (status $status): $check" ;; esac
  faults=$(printf '%s\n' "$out" | grep '^FAULT: ' | grep -v '^FAULT: capture format: ')
  if printf '%s\n' "$out" | grep -q '^FAULT: capture format: '; then setformat=1; fi
  if [ "$status" = 3 ]; then say "a viewer is watching: the devices were left alone, and that viewer goes on"; fi
  if [ -n "$faults" ] && [ -z "$force" ]; then
    die "the check found faults (the FAULT lines above): mend them and run install.sh again, or add --force"
  fi
  # The driver's format is set now, and (with --boot) at every start.
  if [ -n "$setformat" ] && [ "$status" != 3 ]; then
    "$check" --set-format --program "$src/framepusher" | grep '^[A-Za-z]*: capture format: ' | head -n 1
  fi
fi

# ---- the login
hash=
if [ -n "$login" ]; then
  if [ -t 0 ]; then
    printf 'Password for %s (not shown): ' "$login" >&2
    stty -echo 2>/dev/null
    hash=$("$check" --password-hash); ok=$?
    stty echo 2>/dev/null; echo >&2
  else
    hash=$("$check" --password-hash); ok=$?
  fi
  if [ "$ok" != 0 ] || [ -z "$hash" ]; then die "no password hash (the password is read from standard input)"; fi
fi

# ---- the files
put_file "$src/$program" "$prefix/www/cgi-bin/framepusher" 0755
[ -x "$(at "$prefix/www/cgi-bin/framepusher")" ] ||
  die "$prefix/www/cgi-bin/framepusher cannot be executed there (a FAT card mounted without exec?): choose another --prefix"
put_file "$src/index.html" "$prefix/www/index.html" 0644
put_file "$check" "$prefix/bin/framepusher-check" 0755

if [ "$server" = busybox ]; then
  if [ -n "$hash" ]; then
    stage
    printf '%s\n' "# busybox httpd for framepusher (install.sh): viewers log in as $login;" \
      "# the password is stored as its hash. Run install.sh --login again to change it." \
      "/cgi-bin:$login:$hash" > "$staged"
    commit "$conf_dir/httpd.conf" 0600
  elif [ -n "$nologin" ]; then
    stage
    printf '%s\n' "# busybox httpd for framepusher (install.sh): no login, anyone who" \
      "# reaches the camera watches it. install.sh --login USER adds one." \
      "A:*" > "$staged"
    commit "$conf_dir/httpd.conf" 0600
  else
    say "unchanged: $conf_dir/httpd.conf (the login of the first run)"; remember f "$conf_dir/httpd.conf"
  fi
  serve="\$httpd -f -p $port -h $prefix/www -c $conf_dir/httpd.conf${user:+ -u $user}"
else
  if [ -n "$hash" ]; then
    stage
    printf '%s:%s\n' "$login" "$hash" > "$staged"
    # lighttpd reads it as its own user, at each request; it holds a hash
    # only, outside the web root.
    commit "$conf_dir/htpasswd" 0644
  fi
  auth=
  if [ -n "$hash" ] || { [ -z "$nologin" ] && [ -f "$(at "$conf_dir/htpasswd")" ]; }; then
    auth="auth.backend = \"htpasswd\"
auth.backend.htpasswd.userfile = \"$conf_dir/htpasswd\"
auth.require = (\"/cgi-bin/\" => (\"method\" => \"basic\", \"realm\" => \"framepusher\", \"require\" => \"valid-user\"))"
    remember f "$conf_dir/htpasswd"
  fi
  stage
  modules='("mod_cgi", "mod_access")'
  [ -z "$auth" ] || modules='("mod_auth", "mod_authn_file", "mod_cgi", "mod_access")'
  { sed -e "s|^server.modules .*|server.modules       = $modules|" \
        -e "s|^server.port .*|server.port          = $port|" \
        -e "s|^server.document-root .*|server.document-root = \"$prefix/www\"|" \
        -e "s|^server.pid-file .*|server.pid-file      = \"/tmp/framepusher-lighttpd.pid\"|" \
        -e "s|^server.username .*|server.username      = \"${user:-www-data}\"|" \
        -e "${user:+/^server.groupname /d}" \
        -e "s|^server.errorlog .*|server.errorlog      = \"/tmp/framepusher-lighttpd.log\"|" "$src/lighttpd.conf"
    [ -z "$auth" ] || printf '%s\n' "$auth"; } > "$staged"
  commit "$conf_dir/lighttpd.conf" 0644
  serve="lighttpd -D -f $conf_dir/lighttpd.conf"
fi

# The start script: brings the web server up (and the driver's format where
# the check found it needed) or down.
stage
{
  cat <<'EOF'
#!/bin/sh
# Starts (start) or stops (stop) the web server of framepusher; written by install.sh.
pidfile=/tmp/framepusher-server.pid
case ${1:-start} in
  start)
    # Already up: busybox httpd reads its configuration (the login) again.
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then kill -HUP "$(cat "$pidfile")"; exit 0; fi
    if command -v busybox >/dev/null 2>&1; then httpd="busybox httpd"; else httpd=httpd; fi
EOF
  [ -z "$setformat" ] || echo "    $prefix/bin/framepusher-check --set-format >/dev/null 2>&1"
  echo "    $serve </dev/null >/dev/null 2>&1 &"
  cat <<'EOF'
    echo $! > "$pidfile" ;;
  stop)
    if [ -f "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null; rm -f "$pidfile"; fi ;;
esac
EOF
} > "$staged"
commit "$prefix/bin/framepusher-server" 0755

# ---- the tuning file: the camera's own is never touched.
tuning=/usr/local/isp_sc1346.conf
if [ -e "$(at "$tuning")" ] || [ -L "$(at "$tuning")" ]; then
  if grep -q "^t $tuning\$" "$(at "$manifest")" 2>/dev/null; then remember t "$tuning"; fi
  say "left as it is: the camera's tuning file $tuning"
elif [ -d "$(at /usr/local)" ] && [ -w "$(at /usr/local)" ]; then
  tmp=$(at "$tuning").new
  if ! { cp "$src/isp_sc1346.conf" "$tmp" && chmod 0644 "$tmp" && mv -f "$tmp" "$(at "$tuning")"; }; then
    rm -f "$tmp"; die "cannot write $(at "$tuning")"
  fi
  remember t "$tuning"
  say "wrote: $tuning (the default tuning file: neutral, tuned for no sensor; the camera had none)"
else
  say "NOTE: the program reads its tuning file from $tuning, and /usr/local is not writable here (a read-only root?):"
  say "      put the camera maker's tuning file (or isp_sc1346.conf of this folder) there in the firmware image,"
  say "      or mount a writable folder holding it on /usr/local at boot"
fi

# ---- start at boot
if [ -n "$boot" ]; then
  if [ -n "$bootscript" ]; then
    file=$(at "$bootscript")
    if ! grep -qxF "$hookline" "$file"; then printf '%s\n' "$hookline" >> "$file" || die "cannot add to $file"; say "added to $bootscript: $hookline"
    else say "unchanged: $bootscript"; fi
    remember l "$bootscript"
  else
    stage
    printf '%s\n' '#!/bin/sh' '# framepusher: the web server for the camera stream (install.sh).' \
      "exec $prefix/bin/framepusher-server \"\${1:-start}\"" > "$staged"
    commit "$initscript" 0755
  fi
fi

if [ -z "$root" ]; then
  "$prefix/bin/framepusher-server" start
  sleep 1
  if kill -0 "$(cat /tmp/framepusher-server.pid 2>/dev/null)" 2>/dev/null; then
    case $port in 80) at_port= ;; *) at_port=:$port ;; esac
    say "the web server is up: http://CAMERA$at_port/ (the page), http://CAMERA$at_port/cgi-bin/framepusher (the stream)"
  else
    say "NOTE: the web server did not stay up: is port $port taken (by the camera's own server)? Choose another with --port N"
  fi
fi
if [ -n "$nologin" ]; then
  say "no login: anyone who reaches this camera's port $port watches it, and holds the camera while watching"
fi
say "done; install.sh --uninstall --prefix $prefix${root:+ --root $root} removes what it wrote"
