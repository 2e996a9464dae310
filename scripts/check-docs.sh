#!/usr/bin/env bash
# Checks that the documents still match the tree: every relative link leads to
# a file (and its #anchor to a heading there), every section cited as
# FILE.md, "Heading" exists, every path of the tree they name exists (paths
# under build/ appear only after a build and are left out; a path with a *
# must match something), every command of scripts/ they name answers --help,
# and no document reads as a changelog. The comments of scripts/ are held to
# the same rules and cite a document by its path, never as "the README". The
# blocks that a command writes (below) stand in their one document, not
# empty. release/INSTALL.in, which ships without the tree, names no path of
# it and only placeholders that scripts/release.sh fills. Part of the test
# command (build `docs`).
# Usage: scripts/check-docs.sh [FILE...]   (default: README.md, CONTRIBUTING.md, docs/, sim/, tools/, release/INSTALL.in, scripts/)
#        scripts/check-docs.sh --release   also the release just built (the test command's build `release`):
#            the release's figures in docs/camera.md against build/release/figures.md,
#            which scripts/release.sh writes, no other document quoting them, and
#            the tarball's INSTALL naming every file beside it
#        scripts/check-docs.sh --write-block NAME FILE
#            puts FILE between the marks of the block NAME ("release figures":
#            scripts/release.sh --docs; "relay figures": scripts/relay-figures.sh --docs)
set -euo pipefail
cd "$(dirname "$0")/.."

# Blocks of the documents that a command writes: NAME|DOCUMENT|COMMAND. Each
# lives in its one document, between a mark that names the command and
# "<!-- end of NAME -->".
blocks=(
  "release figures|docs/camera.md|scripts/release.sh --docs"
  "relay figures|docs/relay.md|scripts/relay-figures.sh --docs"
)
block_begin() { echo "<!-- $1: written by $3 -->"; }
block_end() { echo "<!-- end of $1 -->"; }
block_text() {  # NAME DOCUMENT COMMAND: what stands between the marks
  B=$(block_begin "$@") E=$(block_end "$@") awk '$0 == ENVIRON["E"] { on = 0 } on { print } $0 == ENVIRON["B"] { on = 1 }' "$2"
}
figures_file=build/release/figures.md

release=
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --release) release=1; shift ;;
  --write-block)
    [ $# -eq 3 ] && [ -f "$3" ] || { echo "check-docs: --write-block NAME FILE (an existing file)" >&2; exit 2; }
    for b in "${blocks[@]}"; do
      IFS='|' read -r name doc command <<<"$b"
      [ "$name" = "$2" ] || continue
      begin=$(block_begin "$name" "$doc" "$command") end=$(block_end "$name")
      grep -qxF "$begin" "$doc" && grep -qxF "$end" "$doc" ||
        { echo "check-docs: $doc has no marks of the $name" >&2; exit 1; }
      FIG="$3" B="$begin" E="$end" perl -i -ne '
        BEGIN { local $/; open my $f, "<", $ENV{FIG} or die; $fig = <$f> }
        if ($_ eq "$ENV{B}\n") { print; print $fig; $in = 1; next }
        $in = 0 if $_ eq "$ENV{E}\n";
        print unless $in;' "$doc"
      echo "check-docs: the $name written into $doc"
      exit 0
    done
    echo "check-docs: no block named '$2'" >&2; exit 2 ;;
esac
docs=("$@")
# shellcheck disable=SC2207 # the tree's script names hold no blanks
[ ${#docs[@]} -gt 0 ] || docs=(README.md CONTRIBUTING.md docs/*.md sim/README.md tools/README.md release/INSTALL.in
  $(find scripts -type f ! -name check-docs.sh | sort))   # this one names the rules it checks

failures=0
fail() { echo "check-docs: $1" >&2; failures=$((failures + 1)); }

# The anchors of a Markdown file's headings, as the renderer makes them, and
# the headings' own text (HEADINGS_TEXT=1); code blocks left out.
headings() {
  HEADINGS_TEXT=${2:-} perl -CSD -ne '
    if (/^```/) { $code = !$code; next }
    next if $code || !/^#{1,6}\s+(.*?)\s*$/;
    my $h = $1;
    if ($ENV{HEADINGS_TEXT}) { print "$h\n"; next }
    $h = lc $h; $h =~ s/[^\w\- ]//g; $h =~ s/ /-/g; print "$h\n";' "$1"
}

# The text a file is judged by: a script's comments, a document whole.
text_of() {
  case "$1" in
    *.md|*.in) cat "$1" ;;
    *) sed -n 's/^[[:space:]]*#\([^!].*\|\)$/\1/p' "$1" ;;
  esac
}

# The tree's own top folders: a word starting with one of them is a path of ours.
tops='src|sim|tests|tools|bench|fuzz|web|release|scripts|cmake|docs|\.ci'
checked_scripts=" "
for doc in "${docs[@]}"; do
  [ -f "$doc" ] || { fail "$doc: no such document"; continue; }
  dir=$(dirname "$doc")
  text=$(text_of "$doc")
  # Links: [text](target#anchor), leaving out addresses.
  while IFS= read -r link; do
    target=${link%%#*}
    anchor=
    [[ "$link" == *'#'* ]] && anchor=${link#*#}
    file=$doc
    if [ -n "$target" ]; then
      file=$dir/$target
      [ -e "$file" ] || { fail "$doc: link to '$target': no such file"; continue; }
    fi
    if [ -n "$anchor" ] && [[ "$file" == *.md ]] && ! headings "$file" | grep -qxF -- "$anchor"; then
      fail "$doc: link to '$link': $file has no heading with that anchor"
    fi
  done < <(grep -oP '\]\(\K[^)]*(?=\))' <<<"$text" | grep -v -E '^[a-z]+:' || true)
  # Sections cited in the text: FILE.md, "Heading".
  while IFS=$'\t' read -r cited heading; do
    file=$dir/$cited
    [ -e "$file" ] || file=$cited
    if [ ! -e "$file" ]; then
      fail "$doc: cites '$cited': no such file"
    elif ! headings "$file" 1 | grep -qxF -- "$heading"; then
      fail "$doc: cites '$cited, \"$heading\"': no such heading there"
    fi
  done < <(perl -0777 -ne 's/\n#?\s*/ /g; print "$1\t$2\n" while /([A-Za-z0-9_.\/-]+\.md), "([^"]+)"/g' <<<"$text")
  # Reference text says what is; what was belongs in the commit messages.
  if [[ "$doc" == *.md ]]; then
    while IFS= read -r line; do
      fail "$doc:${line%%:*}: reads as a changelog ('before:', 'again:', '… before)'): say what is"
    done < <(grep -nP '\([Bb]efore:|\([Aa]gain:|(^|[.;] )Again:|\bbefore\) *\|' "$doc" || true)
  fi
  # A script cites a document by its path.
  if [[ "$doc" == scripts/* ]] && grep -qP '\bREADME\b(?!\.md)' <<<"$text"; then
    fail "$doc: a comment names 'README' without its path: cite FILE.md, \"Heading\""
  fi
  # Paths of the tree named in the text.
  while IFS= read -r path; do
    path=${path%[.,:;]}
    case "$path" in *node_modules*) continue ;; esac
    if [ "$doc" = release/INSTALL.in ]; then
      fail "$doc: names '$path' of the source tree, which the tarball does not hold"
      continue
    fi
    if [[ "$path" == *'*'* ]]; then
      compgen -G "$path" >/dev/null || fail "$doc: '$path' matches nothing"
    elif [ ! -e "$path" ] && ! compgen -G "$path.*" >/dev/null; then
      fail "$doc: '$path': no such file or folder"
    fi
    # A command of ours must tell how it is used.
    if [[ "$path" =~ ^scripts/[a-z-]+\.sh$ && -x "$path" && "$checked_scripts" != *" $path "* ]]; then
      checked_scripts+="$path "
      timeout 20 "$path" --help >/dev/null 2>&1 || fail "$doc: '$path --help' did not answer with status 0"
    fi
  done < <(grep -oP "(?<![A-Za-z0-9_./\$-])(?:$tops)/[A-Za-z0-9_./*-]*" <<<"$text" | sort -u)
  # What the release fills in.
  if [ "$doc" = release/INSTALL.in ]; then
    # shellcheck disable=SC2013 # the placeholders are single words
    for p in $(grep -oE '@[A-Z_]+@' "$doc" | sort -u); do
      grep -qF "s/$p/" scripts/release.sh || fail "$doc: $p is not filled in by scripts/release.sh"
    done
  fi
done

# Each written block: its marks in its document, and in no other.
for b in "${blocks[@]}"; do
  IFS='|' read -r name doc command <<<"$b"
  begin=$(block_begin "$name" "$doc" "$command")
  n=$( (grep -lxF "$begin" README.md CONTRIBUTING.md docs/*.md sim/README.md tools/README.md || true) | wc -l)
  [ "$n" -eq 1 ] && grep -qxF "$begin" "$doc" && grep -qxF "$(block_end "$name")" "$doc" ||
    fail "$doc: the $name must stand between their marks there, and in no other document ($command writes them)"
  [ -n "$(block_text "$name" "$doc" "$command" 2>/dev/null | tr -d '[:space:]')" ] ||
    fail "$doc: the $name are empty: $command writes them"
done
if [ -n "$release" ]; then
  if [ ! -f "$figures_file" ]; then
    fail "$figures_file is missing: run scripts/release.sh first"
  else
    IFS='|' read -r name figures_doc command <<<"${blocks[0]}"
    quoted=$(block_text "$name" "$figures_doc" "$command")
    if [ "$quoted" != "$(cat "$figures_file")" ]; then
      fail "$figures_doc: the release's figures differ from what the tree builds; refresh them with scripts/release.sh --docs"
      diff <(echo "$quoted") "$figures_file" | sed 's/^/    /' >&2 || true
    fi
    # A size quoted elsewhere would go stale unseen.
    for n in $(grep -oE '[0-9]+ (bytes|KiB)' "$figures_file" | sort -u | tr ' ' '_'); do
      n=${n/_/ }
      for other in README.md CONTRIBUTING.md docs/*.md sim/README.md tools/README.md release/INSTALL.in; do
        [ "$other" = "$figures_doc" ] && continue
        grep -qw -- "$n" "$other" && fail "$other: quotes the release's '$n'; link to $figures_doc instead"
      done
    done
  fi
  tarball=$(compgen -G 'build/release/framepusher-*-arm.tar.gz' | head -n 1 || true)
  if [ -z "$tarball" ]; then
    fail "build/release holds no tarball: run scripts/release.sh first"
  else
    install=$(tar -xzOf "$tarball" --wildcards '*/INSTALL')
    grep -qE '@[A-Z_]+@' <<<"$install" && fail "$tarball: INSTALL keeps a placeholder: $(grep -oE '@[A-Z_]+@' <<<"$install" | head -n 1)"
    while IFS= read -r f; do
      f=${f#*/}
      [ -n "$f" ] && [ "$f" != INSTALL ] || continue
      grep -qw -- "$f" <<<"$install" || fail "$tarball: INSTALL does not say what '$f' is"
    done < <(tar -tzf "$tarball" | grep -v '/$')
  fi
fi
# One home per command: a command shown in two documents goes stale in one of
# them. INSTALL stands alone on the camera, so it may repeat what it needs.
while IFS=$'\t' read -r command where; do
  fail "the command '$command' is shown in$where; keep it in one and link there"
done < <(for doc in README.md CONTRIBUTING.md docs/*.md sim/README.md tools/README.md; do
           sed -n 's/^    \([^ ].*\)$/\1/p' "$doc" | sort -u | sed "s|\$|\t$doc|"
         done | awk -F'\t' '{ n[$1]++; w[$1] = w[$1] " " $2 } END { for (c in n) if (n[c] > 1) print c "\t" w[c] }')
[ "$failures" -eq 0 ] || { echo "check-docs: $failures problems" >&2; exit 1; }
echo "check-docs: ${#docs[@]} documents, their links, sections, paths and commands agree with the tree${release:+, and with the release built}"
