#!/usr/bin/env bash
# Runs one kyt binary through a fixed sequence of runs over the bench
# corpus and keeps what each run printed, its exit code and the database
# files it left, with the clock readings masked. Two builds (before and
# after a change that must not change behaviour) then compare with diff -r.
#
#   bench/corpus_check.sh KYT OUT_DIR [SCALE]
#
# The corpus (make_corpus at SCALE, 0.1 by default: about 3,000 files) is
# made under /tmp/kyt-corpus-check, always at the same path, so that the
# paths in the reports compare too. MAKE_CORPUS names the make_corpus binary
# (default: build-bench-release/bench/make_corpus, built when missing).
set -euo pipefail

kyt=$(realpath "$1")
out=$(realpath -m "$2")
scale=${3:-0.1}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
make_corpus=${MAKE_CORPUS:-$repo/build-bench-release/bench/make_corpus}
if [ ! -x "$make_corpus" ]; then
  cmake -S "$repo" -B "$repo/build-bench-release" -DKYT_BENCH=ON -DKYT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$repo/build-bench-release" -j2 --target make_corpus >/dev/null
fi

work=/tmp/kyt-corpus-check
rm -rf "$work" "$out"
mkdir -p "$work" "$out"
"$make_corpus" "$work/corpus" "$scale" >/dev/null

mask() {
  sed -E -e 's/Scan started at [0-9.]+  \[[0-9:]+\]/Scan started at DATE  [TIME]/' \
         -e 's/(Weeding time needed \.+ +)[0-9:.]+/\1MM:SS.hh/' \
         -e 's/\(AUTO ADDED\) .*/(AUTO ADDED) DATE/'
}

step=0
run() {  # run NAME ARGUMENTS...: one kyt run in $work
  local name=$1
  shift
  step=$((step + 1))
  local code=0
  (cd "$work" && "$kyt" -StdOut -Base=db/kyt.dat "$@") >"$out/raw" 2>&1 || code=$?
  mask <"$out/raw" >"$out/$(printf '%02d' $step)-$name.out"
  echo "exit $code" >>"$out/$(printf '%02d' $step)-$name.out"
  rm "$out/raw"
}

mkdir -p "$work/db"
run add -Add -All corpus
run file -File -All corpus
run fc -FC -All corpus
cp -a "$work/corpus" "$work/copy"
run del-file -Del -File -All copy
run del-fc-add -Add -Del -FC -All copy
cp -a "$work/corpus" "$work/copy2"
run rename -Add -Rename -Dir copy2
run renumber -Renumber=100 -Del -File copy2
run renumber-originals -Renumber=7 -Del -File corpus
cp "$work/db/kyt.dat" "$out/kyt.dat"
mask <"$work/db/kyt.lst" >"$out/kyt.lst"
(cd "$work" && find corpus copy copy2 -type f | sort) >"$out/files-left"
rm -rf "$work"
echo "$step runs; results in $out"
