#!/usr/bin/env bash
# readme_commands.sh --list README
#   Prints "<line> <block line>" for each command in the README's code blocks: the line the command
#   starts on and the first line of its block. Code blocks are those indented by four spaces and those
#   fenced with ``` alone or ```sh; a block fenced with another word (```text, ```ini) shows a file, a
#   script or an output and holds no command. A line that ends in "\" goes on in the next; a here-document
#   goes on to its closing word.
# readme_commands.sh --show LINE README
#   Prints that command as it will run.
# readme_commands.sh --run LINE README SOURCE BUILD
#   Runs that command as a reader would, from the top of the source tree after a build: in one shell,
#   after the commands before it in the README (the reader typed those first: they set variables, start
#   programs, make files), in a folder of its own that holds the tree's top-level entries, with build/
#   standing for BUILD, HOME and TMPDIR in that folder. The test fails when a command fails, when the
#   command names a fixed path in /tmp (commands write into a folder made with mktemp -d), or when it
#   leaves a file at the top of the tree. What the commands started and left running is ended. A command
#   that is not run here is in the table below with the reason (exit 77, which ctest shows as skipped);
#   every other command runs. A README command that is neither run nor listed cannot slip by.
set -euo pipefail

# Commands not run here, by the start of their text: "<pattern>|<why>". Among the commands before another
# one they are left out too.
not_run=(
  '^scripts/test\.sh|it runs every test, this one among them; CI runs it'
  '^scripts/demo\.sh|it installs packages and configures and builds build/ itself, whichever build this is; run it by hand (Help.demo.sh checks its usage)'
  '^cmake -S \. -B build|it is the build and the whole suite, this test among them'
  '^build/bin/p11suite --module MODULE|a template: the fixture commands above run the suite on tokens made for it'
  '^pkcs11-tool --module /usr/lib/x86_64-linux-gnu/opensc-pkcs11\.so -L|it needs a smart card in a reader'
  '^cmake --install build --prefix /opt/velmorin|it installs into the system; install.IntoATemporaryPrefix runs it with a prefix of its own'
  '^build/bin/Tovelin_VCR_Service --foreground|it serves until it is stopped, as root; reader_service_tests start it'
)

# "<line>\t<block line>\t<command>" for every command of the README; the lines of a command that goes on
# (here-documents) are joined by the character 0x1f.
commands() {
  awk '
    function flush() { if (cmd != "") print start "\t" block "\t" cmd; cmd = "" }
    function add(text) {
      if (cmd == "") { start = NR; cmd = text }
      else cmd = cmd (continue_ ? " " : "\037") text
    }
    /^ *```/ {
      flush(); heredoc = ""
      if (!fenced) { fenced = 1; info = $0; sub(/^ *```/, "", info); skip = (info != "" && info != "sh"); block = NR + 1 }
      else fenced = 0
      prevBlank = 0; next
    }
    {
      code = 0; text = $0
      if (fenced) code = !skip
      else if (match($0, /^    /) && (inBlock || prevBlank)) { code = 1; text = substr($0, 5) }
      if (code && !fenced && !inBlock) block = NR
      inBlock = (match($0, /^    /) && (inBlock || prevBlank)) && !fenced
      if (!code) { if (!fenced) { flush(); heredoc = "" } prevBlank = ($0 ~ /^[ \t]*$/); continue_ = 0; next }
      if (heredoc != "") {
        raw = text; sub(/^[ \t]+/, "", raw)
        cmd = cmd "\037" text
        if (raw == heredoc) heredoc = ""
        next
      }
      sub(/^[ \t]+/, "", text)
      if (!continue_) flush()
      if (!continue_ && (text == "" || text ~ /^#/)) next
      add(text)
      continue_ = (text ~ /\\$/)
      if (continue_) sub(/[ \t]*\\$/, "", cmd)
      else if (match(text, /<<-?[ \t]*["\047]?[A-Za-z_][A-Za-z0-9_]*/)) {
        heredoc = substr(text, RSTART, RLENGTH); sub(/^<<-?[ \t]*["\047]?/, "", heredoc)
      }
    }
    END { flush() }
  ' "$1"
}

# The reason a command is not run; fails when it is run.
why_not_run() {
  local entry
  for entry in "${not_run[@]}"; do
    if [[ $1 =~ ${entry%%|*} ]]; then
      echo "${entry#*|}"
      return 0
    fi
  done
  return 1
}

case "${1:-}" in
  --list)
    commands "$2" | cut -f1,2 | tr '\t' ' '
    ;;
  --show)
    cmd=$(commands "$3" | awk -F '\t' -v line="$2" '$1 == line { print $3 }')
    [ -n "$cmd" ] || { echo "no command starts on line $2 of $3" >&2; exit 1; }
    echo "${cmd//$'\x1f'/$'\n'}"
    ;;
  --run)
    line=$2 readme=$3 source=$(realpath "$4") build=$(realpath "$5")
    name=$(realpath --relative-to="$source" "$readme")
    block=$(commands "$readme" | awk -F '\t' -v line="$line" '$1 == line { print $2 }')
    [ -n "$block" ] || { echo "no command starts on line $line of $name" >&2; exit 1; }
    script=""
    while IFS=$'\t' read -r at _ cmd; do
      cmd=${cmd//$'\x1f'/$'\n'}
      if ((at == line)); then
        echo "$name:$line: $cmd"
        if why=$(why_not_run "$cmd"); then
          echo "not run here: $why"
          exit 77
        fi
      elif why=$(why_not_run "$cmd"); then
        echo "(line $at is left out: $why)"
        continue
      fi
      if [[ $cmd =~ (^|[[:space:]=:\'\"])/tmp/ ]]; then
        echo "FAIL: line $at names a fixed path in /tmp, which every reader and test would share: write into a folder made with d=\$(mktemp -d)"
        exit 1
      fi
      script+="$cmd"$'\n'
    done < <(commands "$readme" | awk -F '\t' -v line="$line" '$1 <= line')

    if [ -n "${SANITIZER_RUNTIME:-}" ]; then
      # A sanitized build: pkcs11-tool, not built with the sanitizer, gets the runtime our modules need.
      script="pkcs11-tool() { LD_PRELOAD=$SANITIZER_RUNTIME ASAN_OPTIONS=detect_leaks=0 command pkcs11-tool \"\$@\"; }"$'\n'"$script"
    fi
    work=$(mktemp -d)
    cleanup() {
      # What the commands started and left running goes first: it may hold files in the folder.
      [ -z "${pgid:-}" ] || kill -TERM -- -"$pgid" 2>/dev/null || true
      sleep 0.2
      [ -z "${pgid:-}" ] || kill -KILL -- -"$pgid" 2>/dev/null || true
      rm -rf "$work"
    }
    trap cleanup EXIT
    entries=()
    for path in "$source"/* "$source"/.[!.]*; do
      entry=$(basename "$path")
      if [[ -e $path && $entry != build* ]]; then
        ln -s "$path" "$work/$entry"
        entries+=("$entry")
      fi
    done
    ln -s "$build" "$work/build"
    mkdir "$work/.tmp" "$work/.home"
    # The commands run in a process group of their own, so that what they leave running can be ended.
    (cd "$work" && HOME=$work/.home TMPDIR=$work/.tmp exec setsid bash -e -c "$script" </dev/null) &
    pgid=$!
    status=0
    wait "$pgid" || status=$?
    ((status == 0)) || { echo "FAIL: exit status $status"; exit 1; }
    # Nothing but the tree's entries may be left at its top: the commands write into their own folder.
    left=$(cd "$work" && for f in * .[!.]*; do
      [[ -e $f || -L $f ]] || continue
      [[ $f == build || $f == .tmp || $f == .home || " ${entries[*]} " == *" $f "* ]] || echo "$f"
    done)
    if [ -n "$left" ]; then
      echo "FAIL: it left files at the top of the source tree: $(echo $left): write them into a folder made with d=\$(mktemp -d)"
      exit 1
    fi
    ;;
  *)
    sed -n '2,20s/^# \{0,1\}//p' "$0"
    [ "${1:-}" = --help ] && exit 0
    exit 2
    ;;
esac
