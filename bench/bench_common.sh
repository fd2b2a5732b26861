# Helpers the whole-program benchmark scripts share; sourced, not run.
# The caller sets `results`, the directory the figures go to.

log() { printf '== %s\n' "$*" >&2; }

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -g "$1" | head -1; }
maximum() { sort -g "$1" | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# round_ratio A B: the median of the ratios A/B within each round (line by
# line of the two figure files): the machine's speed drifts between rounds,
# and the runs of a round are the closest in time.
round_ratio() {
  paste "$1" "$2" | awk '{ printf "%.4f\n", $1 / $2 }' >"$results/.ratios"
  awk -v m="$(median "$results/.ratios")" 'BEGIN { printf "%.3f", m }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# timed NAME DIR COMMAND...: runs COMMAND once in DIR, its output in
# $results/.stdout and .stderr, and sets timed_code to its exit code. Its
# wall seconds, CPU seconds (user + system) and peak RSS (KiB) are appended
# to $results/NAME.wall, .cpu and .rss.
timed() {
  local name=$1 dir=$2
  shift 2
  local start end
  start=$(date +%s%N)
  set +e
  (cd "$dir" && /usr/bin/time -f '%U %S %M' -o "$results/.time" "$@" >"$results/.stdout" 2>"$results/.stderr")
  timed_code=$?
  set -e
  end=$(date +%s%N)
  local user system rss
  read -r user system rss < <(grep -E '^[0-9.]+ [0-9.]+ [0-9]+$' "$results/.time")
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }' >>"$results/$name.wall"
  awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f\n", u + s }' >>"$results/$name.cpu"
  echo "$rss" >>"$results/$name.rss"
}

# build_release TARGET...: the Release build in $build of the program and
# the given tools from $repo, and /usr/bin/time; sets kyt and read_all.
build_release() {
  log "building Release in $build"
  cmake -S "$repo" -B "$build" -DKYT_BENCH=ON -DKYT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target kyt "$@" >/dev/null
  kyt=$build/kyt
  read_all=$build/bench/read_all
  [[ -x /usr/bin/time ]] || apt-get install -y -qq --no-install-recommends time >/dev/null
}

# use_corpus: sets `corpus` to the corpus of $scale in $work (the
# whole-program benchmark's own when that is of this scale), made with
# $build's make_corpus when it is missing.
use_corpus() {
  corpus=$work/corpus-scan-$scale
  [[ -d $work/corpus && "$(cat "$work/corpus.stamp" 2>/dev/null)" == *" scale $scale" ]] && corpus=$work/corpus
  if [[ ! -d $corpus ]]; then
    log "making the corpus at scale $scale in $corpus"
    mkdir -p "$work"
    "$build/bench/make_corpus" "$corpus.tmp" "$scale" >/dev/null
    mv "$corpus.tmp" "$corpus"
  fi
}

# small_tree_and_database ORIGINALS DATABASE FILES STAMP: a tree of FILES
# small files and a database that knows every one of them (its originals
# where they were made), made again only when the generators changed.
small_tree_and_database() {
  local originals=$1 database=$2 files=$3 stamp=$4 key
  key="$(sha256sum "$repo/bench/make_small_tree.cc" "$repo/bench/make_database.cc" | cut -c1-16 | tr '\n' ' ')$files"
  if [[ ! -f $stamp || "$(cat "$stamp")" != "$key" ]]; then
    log "making a tree of $files files and its database"
    rm -rf "$originals" "$database" "${database%.dat}.lst" "$stamp"
    "$build/bench/make_small_tree" "$originals" "$files" >&2
    "$build/bench/make_database" "$database" $((files + 1)) "$originals" >&2
    printf '%s' "$key" >"$stamp"
  fi
}
