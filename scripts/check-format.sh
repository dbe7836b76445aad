#!/usr/bin/env bash
# Checks that every tracked C++ source is formatted as .clang-format says. Names each file
# that is not and exits non-zero; changes nothing. Fix with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format not found (package clang-format)" >&2
  exit 2
fi

failed=()
while IFS= read -r -d '' file; do
  if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
    failed+=("$file")
  fi
done < <(git ls-files -z -- '*.cpp' '*.h' '*.hpp' '*.cc')

if [ ${#failed[@]} -ne 0 ]; then
  echo "check-format: ${#failed[@]} file(s) not formatted:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "check-format: all tracked C++ sources are formatted"
