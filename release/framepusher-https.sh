# framepusher's HTTPS on the camera, read by bin/framepusher-server (which
# sets prefix, bin, tls, tls_port, port, local_port, server and front): the
# camera's own key, and with busybox httpd the front framepusher-tls, which
# the start script starts after the server and stops before it.
# POSIX sh, as busybox ash runs it.
# shellcheck shell=sh disable=SC2154 # those are the start script's
certfile=$prefix/etc/tls-cert.pem
keyfile=$prefix/etc/tls-key.pem
frontpid=$prefix/tls.pid
frontlog=${TMPDIR:-/tmp}/framepusher-tls.log

# The names a viewer reaches the camera by, as the certificate names them:
# its host name and its IPv4 addresses other than loopback (the front takes
# at most 16 names).
cert_names() {
  {
    hostname 2>/dev/null || cat /proc/sys/kernel/hostname 2>/dev/null
    if command -v ip >/dev/null 2>&1; then ip -4 -o addr show 2>/dev/null | sed -n 's/.* inet \([0-9.]*\)\/.*/\1/p'
    else ifconfig 2>/dev/null | sed -n 's/.*inet addr:\([0-9.]*\).*/\1/p; s/.*inet \([0-9.]*\) .*/\1/p'; fi
  } | grep -v '^127\.' | grep -E -x '[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*' |
    awk '!seen[$0]++' | head -n 16
}

# The camera's own key and certificate, made where the key is missing: at
# the first start after install.sh --tls (in an image made with --root, at
# each camera's first boot). Written so that a power cut leaves the key
# absent or whole (the certificate first, the key last, each renamed into
# place), and a missing key is made again at the next start.
make_key() {
  [ ! -s "$keyfile" ] || [ ! -s "$certfile" ] || return 0
  names=$(cert_names)
  if [ "$server" = busybox ]; then
    set --
    for n in $names; do set -- "$@" --name "$n"; done
    out=$("$bin/framepusher-tls" --make-key "$keyfile" --make-cert "$certfile" "$@" 2>&1) ||
      { printf '%s: no key for HTTPS: %s\n' "$me" "$out" >&2; return 1; }
  else
    command -v openssl >/dev/null 2>&1 || { printf '%s: no key for HTTPS: lighttpd takes one made by openssl, which this camera lacks: install it, or install.sh --tls-cert FILE --tls-key FILE\n' "$me" >&2; return 1; }
    # shellcheck disable=SC2086 # one plain name a line
    set -- ${names:-camera}
    san=''
    for n in "$@"; do
      case $n in *[!0-9.]*) san="$san,DNS:$n" ;; *) san="$san,IP:$n" ;; esac
    done
    rm -f "$keyfile" "$keyfile.new" "$certfile.new"
    sync
    out=$( (umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out "$keyfile.new" &&
      openssl req -new -x509 -key "$keyfile.new" -out "$certfile.new" -days 36500 -sha256 -subj "/CN=$1" \
        -addext "subjectAltName=${san#,}" && chmod 0644 "$certfile.new" && sync &&
      mv -f "$certfile.new" "$certfile" && sync && mv -f "$keyfile.new" "$keyfile" && sync) 2>&1) ||
      { rm -f "$keyfile.new" "$certfile.new"; printf '%s: no key for HTTPS: %s\n' "$me" "$out" >&2; return 1; }
  fi
  say "made the camera's own key and certificate (${names:-camera}), SHA-256 fingerprint: $(fingerprint)"
}

fingerprint() { "$bin/framepusher-tls" --fingerprint "$certfile" 2>&1; }

# The front's pid file's process, when it is this prefix's front.
front_ours() {
  [ -f "$frontpid" ] || return 1
  fpid=$(cat "$frontpid" 2>/dev/null) || return 1
  case $fpid in '' | *[!0-9]*) return 1 ;; esac
  args=$(tr '\0' ' ' 2>/dev/null <"/proc/$fpid/cmdline") || return 1
  case " $args" in *"framepusher-tls "*" --key $keyfile "*) return 0 ;; esac
  return 1
}
front_gone() { [ ! -d "/proc/$fpid" ] || grep -q '^[0-9]* (.*) Z' "/proc/$fpid/stat" 2>/dev/null; }
front_listens() { grep -q '^framepusher-tls: HTTPS on ' "$frontlog" 2>/dev/null; }
front_done() { front_listens || front_gone; }

start_front() {
  [ -n "$front" ] || return 0
  if front_ours; then
    say "HTTPS front running (pid $fpid)"
    return 0
  fi
  rm -f "$frontpid" "$frontlog"
  # A hangup of the shell that started it (the owner's ssh) must not end it.
  # The log is made anew and never opened through a name someone else put
  # in the shared /tmp since the removal above (noclobber: an exclusive
  # create).
  (
    trap '' HUP
    set -C
    exec "$bin/framepusher-tls" --listen "0.0.0.0:$tls_port" --to "127.0.0.1:$local_port" \
      --cert "$certfile" --key "$keyfile" --redirect "0.0.0.0:$port" </dev/null >/dev/null 2>"$frontlog"
  ) &
  fpid=$!
  { echo "$fpid" >"$frontpid.new" && mv -f "$frontpid.new" "$frontpid"; } || fail "cannot write $frontpid"
  wait_for 100 front_done
  if ! front_listens || front_gone; then
    kill "$fpid" 2>/dev/null
    rm -f "$frontpid"
    printf '%s: the HTTPS front did not start: %s\n' "$me" "$(head -c 2000 "$frontlog" 2>/dev/null)" >&2
    return 1
  fi
  say "HTTPS front running (pid $fpid): port $tls_port, and port $port redirects to it"
}

# The front and, through it, every connection it relays (its children end
# with it).
stop_front() {
  if ! front_ours; then
    rm -f "$frontpid"
    return 0
  fi
  kill "$fpid" 2>/dev/null
  wait_for 50 front_gone || kill -9 "$fpid" 2>/dev/null
  rm -f "$frontpid"
  say "stopped the HTTPS front (pid $fpid) and its connections"
}

tls_status() {
  [ "$tls" = on ] || return 0
  if [ -n "$front" ]; then
    if front_ours; then say "HTTPS front running (pid $fpid): port $tls_port, and port $port redirects to it"
    else say "HTTPS front not running"; return 1; fi
  fi
  if [ -s "$certfile" ]; then say "the camera's certificate, SHA-256 fingerprint: $(fingerprint)"
  else say "no certificate yet: it is made at the next start"; fi
}
