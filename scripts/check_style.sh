#!/usr/bin/env bash
# Fails when a C++ file under src/, sim/ or tests/unit/ is not formatted as
# .clang-format says, or names something against .clang-tidy's naming rules.
#   scripts/check_style.sh            check every file
#   scripts/check_style.sh FILE...    check only these (paths from the root)
# The naming check needs the default build's compile commands; the build
# folder is configured (not built) when it has none yet.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD_DIR=${VTSCN_STYLE_BUILD_DIR:-build}
JOBS=$(nproc 2>/dev/null || echo 2)

# The C++ sources and headers the style covers, tracked or new.
style_files() {
  if (($#)); then
    printf '%s\n' "$@"
  else
    git ls-files --cached --others --exclude-standard -- src sim tests/unit | grep -E '\.(cpp|h)$'
  fi
}

# The translation units of the default build among the given files; a header
# is checked through the units that include it.
compiled_units() {
  /usr/bin/python3 - "$ROOT" "$BUILD_DIR/compile_commands.json" <<'EOF'
import json, os, sys
root, commands = sys.argv[1], sys.argv[2]
for entry in json.load(open(commands)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.endswith(".cpp") and path.split(os.sep)[0] in ("src", "sim") or path.startswith("tests/unit/"):
        print(path)
EOF
}

check_format() {
  local failed=0 file out
  # One file at a time, so that every file that is off is named; the first
  # lines of each are enough to see what is wrong.
  while read -r file; do
    if ! out=$(clang-format --dry-run --Werror "$file" 2>&1); then
      head -12 <<<"$out"
      failed=1
    fi
  done
  return $failed
}

check_names() {
  [ -f "$BUILD_DIR/compile_commands.json" ] ||
    cmake --preset default -S "$ROOT" -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
  local units
  units=$(compiled_units | sort -u)
  if (($#)); then
    # Only the named units, and the units including a named header.
    local wanted=() file
    for file in "$@"; do
      case "$file" in
        *.cpp) grep -qxF "$file" <<<"$units" && wanted+=("$file") ;;
        *.h) mapfile -t -O "${#wanted[@]}" wanted < <(grep -lF "$(basename "$file")" $units || true) ;;
      esac
    done
    ((${#wanted[@]})) || return 0
    units=$(printf '%s\n' "${wanted[@]}" | sort -u)
  fi
  # Only the naming checks, whatever else a local configuration turns on.
  # clang-tidy prints each header's findings once per unit: keep one.
  local out status=0
  # The units are compiled by GCC: clang doesn't know every GCC flag (the
  # link-time optimisation ones), which is no concern of a naming check.
  out=$(xargs -P "$JOBS" -n 4 clang-tidy -p "$BUILD_DIR" --quiet \
          --extra-arg=-Wno-ignored-optimization-argument --extra-arg=-Wno-unused-command-line-argument \
          --checks='-*,readability-identifier-naming' <<<"$units" 2>/dev/null) || status=$?
  grep -E '(error|warning): ' <<<"$out" | sed "s|^$ROOT/||" | sort -u || true
  return $status
}

mapfile -t FILES < <(style_files "$@")
format_ok=1 names_ok=1
echo "clang-format over ${#FILES[@]} files"
printf '%s\n' "${FILES[@]}" | check_format || format_ok=0
echo "clang-tidy naming over the compiled units"
check_names "$@" || names_ok=0
((format_ok)) || echo "formatting differs from .clang-format (clang-format -i FILE fixes it)" >&2
((names_ok)) || echo "names break .clang-tidy's naming rules" >&2
((format_ok && names_ok))
