#!/usr/bin/env bash
# cmake --install with a prefix installs the program, its manual page, its
# completion, the README with the pages it links to, and the scan rules,
# and the installed program runs.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
expected=$(printf '%s\n' bin/kyt share/bash-completion/completions/kyt share/doc/kyt/README.md \
  share/doc/kyt/docs/internals.md share/doc/kyt/docs/scaling.md share/kyt/kyt.yar \
  share/man/man1/kyt.1 | sort)
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$got" != "$expected" ]; then
  echo "installed files differ:"
  diff <(echo "$expected") <(echo "$got") || true
  exit 1
fi
[ -x "$prefix/bin/kyt" ] || { echo "bin/kyt is not executable"; exit 1; }
version=$("$prefix/bin/kyt" --version)
[[ $version == "kyt 2.00 beta2 (revision "*")" ]] || { echo "installed kyt --version: $version"; exit 1; }
echo "install tree: ok"
