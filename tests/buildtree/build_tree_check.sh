#!/usr/bin/env bash
# build_tree_check.sh --snapshot BUILD: before the first test, notes every entry of the build tree with
#   its size and time of change.
# build_tree_check.sh --check BUILD: after the last test, fails naming every entry that a test made,
#   changed or removed there: tests keep what they write in temporary folders of their own.
# Leaves out Testing/, where ctest keeps its own records (and this snapshot), and the paths of
# pending.txt beside this script, which wait for a fix in their own tests.
set -euo pipefail
mode=${1:-}
build=$(realpath "${2:?usage: build_tree_check.sh --snapshot|--check BUILD}")
snapshot=$build/Testing/Temporary/build_tree_snapshot.txt

listing() {
  (cd "$build" && find . -path ./Testing -prune -o -printf '%y %s %T@ %p\n' | LC_ALL=C sort -k4)
}

case "$mode" in
  --snapshot)
    mkdir -p "$(dirname "$snapshot")"
    listing >"$snapshot"
    echo "build tree: $(wc -l <"$snapshot") entries noted"
    ;;
  --check)
    [ -f "$snapshot" ] || { echo "build tree: no snapshot at $snapshot" >&2; exit 1; }
    # Folders change their times whenever an entry comes or goes: only their coming and going counts.
    strip() { awk '$1 == "d" { $2 = "-"; $3 = "-" } { print }'; }
    changes=$(diff <(strip <"$snapshot") <(listing | strip) | grep '^[<>]' || true)
    # The pending paths, each with what is below it.
    pending=$(grep -v -e '^#' -e '^[[:space:]]*$' "$(dirname "$0")/pending.txt" || true)
    kept=""
    for path in $pending; do
      if printf '%s\n' "$changes" | grep -q -E " \./$path(/|\$)"; then
        kept+=" $path"
      fi
      changes=$(printf '%s\n' "$changes" | grep -v -E " \./$path(/|\$)" || true)
    done
    [ -z "$kept" ] || echo "build tree: left as pending.txt says, for their own tests to mend:$kept"
    if [ -n "$changes" ]; then
      echo "build tree: the test run left these changes in $build (< before, > after: kind size time path):"
      printf '%s\n' "$changes" | head -50
      exit 1
    fi
    echo "build tree: as before the tests"
    ;;
  *)
    sed -n '2,7s/^# \{0,1\}//p' "$0"
    [ "$mode" = --help ] && exit 0
    exit 2
    ;;
esac
