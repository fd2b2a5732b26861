#!/usr/bin/env bash
# The database on a PostgreSQL server measured side by side with the file
# database, in one run, on a throwaway local cluster (initdb into a
# temporary directory, run as "nobody" when started by root, Unix socket
# only, default settings):
#
#   * kyt -Add -All of the corpus into an empty database: files, server;
#   * kyt -All weeding the corpus against a database that holds all of its
#     contents: files, server;
#   * the load of 10,000,000 records (kyt -Info, which loads and ends):
#     files, server;
#   * 4 kyt -Add runs at once on overlapping parts of the corpus (each
#     family of the corpus in two of them) into an empty server database:
#     wall time, and whether every content is stored exactly once.
#
# Every measurement runs right after read_all has read what it will read
# (these machines evict file pages left untouched for about a minute), the
# compared commands take turns round by round, and the figures are medians.
#
# usage: bench/run_server_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR      work directory (/tmp/kyt-server-bench)
#   KYT_BENCH_RUNS     rounds (5)
#   KYT_BENCH_SCALE    corpus scale, 1 = 30,000 files of about 3 GB (0.2)
#   KYT_LOAD_RECORDS   records of the load comparison (10000000)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-server-bench}
runs=${KYT_BENCH_RUNS:-5}
scale=${KYT_BENCH_SCALE:-0.2}
load_records=${KYT_LOAD_RECORDS:-10000000}

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

log "building Release in $build"
cmake -S "$repo" -B "$build" -DKYT_BENCH=ON -DKYT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target kyt make_corpus read_all make_database >/dev/null
kyt=$build/kyt
read_all=$build/bench/read_all
[[ -x /usr/bin/time ]] || apt-get install -y -qq --no-install-recommends time >/dev/null

# --- the throwaway cluster ------------------------------------------------------
# shellcheck source=bench/pg_cluster.sh
source "$repo/bench/pg_cluster.sh"
start_cluster
for database in bench_add bench_full bench_load bench_concurrent; do sql postgres "CREATE DATABASE $database"; done
empty_server() { sql "$1" "DROP TABLE IF EXISTS kyt_records, kyt_records_keys; DROP SEQUENCE IF EXISTS kyt_records_number"; }

# --- corpus and databases ---------------------------------------------------------
mkdir -p "$work/cwd" "$work/results" "$work/empty"
corpus=$work/corpus
stamp="$(sha256sum "$repo/bench/make_corpus.cc" | cut -c1-16) scale $scale"
if [[ ! -f $corpus.stamp || "$(cat "$corpus.stamp")" != "$stamp" ]]; then
  log "making the corpus"
  rm -rf "$corpus"
  "$build/bench/make_corpus" "$corpus" "$scale" >&2
  printf '%s' "$stamp" >"$corpus.stamp"
fi
load_db=$work/load-$load_records.dat
if [[ ! -f $load_db ]]; then
  log "making a file database of $load_records records"
  "$build/bench/make_database" "$load_db" "$load_records" >&2
fi

log "the full databases: files by -Add, the server by -Merge of them"
rm -f "$work/full.dat" "$work/full.lst"
(cd "$work/cwd" && "$kyt" -Add -All -StdOut "-Base=$work/full.dat" "$corpus" >/dev/null) || [[ $? -eq 10 ]]
merge_start=$(date +%s%N)
(cd "$work/cwd" && "$kyt" -StdOut "-Merge=$work/full.dat" "-Base=$(uri bench_full)" >"$work/merge-full.txt")
merge_full=$(awk -v s="$merge_start" -v e="$(date +%s%N)" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')
log "the server's $load_records records by -Merge of the file database"
merge_start=$(date +%s%N)
(cd "$work/cwd" && "$kyt" -StdOut "-Merge=$load_db" "-Base=$(uri bench_load)" >"$work/merge-load.txt")
merge_load=$(awk -v s="$merge_start" -v e="$(date +%s%N)" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')
sql bench_load "VACUUM ANALYZE kyt_records"
sql bench_full "VACUUM ANALYZE kyt_records"

# --- measuring ------------------------------------------------------------------
results=$work/results
rm -f "$results"/*

# measure NAME WARM_PATHS OK_CODES SETUP -- COMMAND...: as in run_benchmarks.sh,
# wall and CPU seconds (user + system) of one run after SETUP and read_all.
measure() {
  local name=$1 warm=$2 ok=$3 setup=$4
  shift 5
  [[ -n $setup ]] && eval "$setup"
  # shellcheck disable=SC2086
  [[ -n $warm ]] && "$read_all" $warm >/dev/null
  timed "$name" "$work/cwd" "$@"
  if [[ " $ok " != *" $timed_code "* ]]; then
    log "$name: exit code $timed_code from: $*"
    cat "$results/.stdout" "$results/.stderr" >&2
    exit 1
  fi
}

fresh=$work/run-add.dat
declare -A commands
cases=(add_files add_server weed_files weed_server load_files load_server)
commands[add_files]="$kyt -Add -All -StdOut -Base=$fresh $corpus"
commands[add_server]="$kyt -Add -All -StdOut -Base=$(uri bench_add) $corpus"
commands[weed_files]="$kyt -All -StdOut -Base=$work/full.dat $corpus"
commands[weed_server]="$kyt -All -StdOut -Base=$(uri bench_full) $corpus"
commands[load_files]="$kyt -Info -StdOut -Base=$load_db"
commands[load_server]="$kyt -Info -StdOut -Base=$(uri bench_load)"

families=("$corpus"/family*)
adder_paths() {  # adder i: families 4i to 4i + 7, around the circle
  local i=$1 k paths=()
  for ((k = 0; k < 8; ++k)); do paths+=("${families[$(((4 * i + k) % ${#families[@]}))]}"); done
  echo "${paths[@]}"
}
concurrent_ok=0
run_concurrent() {
  empty_server bench_concurrent
  "$read_all" "$corpus" >/dev/null
  local start end i pids=()
  start=$(date +%s%N)
  for ((i = 0; i < 4; ++i)); do
    # shellcheck disable=SC2046
    (cd "$work/cwd" && "$kyt" -Add -All -StdOut "-Base=$(uri bench_concurrent)" $(adder_paths "$i") >"$results/.adder$i") &
    pids+=($!)
  done
  local failed=0
  for pid in "${pids[@]}"; do wait "$pid" || [[ $? -eq 10 ]] || failed=1; done
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }' >>"$results/concurrent.wall"
  local stored distinct
  read -r stored distinct < <(sql bench_concurrent "SELECT count(*), count(DISTINCT (size, crc, head_sum)) FROM kyt_records" | tr '|' ' ')
  echo "$stored $distinct" >>"$results/concurrent.counts"
  [[ $failed -eq 0 && $stored -eq $distinct && $stored -eq $(sql bench_full "SELECT count(*) FROM kyt_records") ]] &&
    concurrent_ok=$((concurrent_ok + 1))
  return 0
}

for ((round = 1; round <= runs; ++round)); do
  log "round $round of $runs"
  for name in "${cases[@]}"; do
    case $name in
      add_files) measure "$name" "$corpus" "0 10" "rm -f $fresh ${fresh%.dat}.lst" -- ${commands[$name]} ;;
      add_server) measure "$name" "$corpus" "0 10" "empty_server bench_add" -- ${commands[$name]} ;;
      weed_files) measure "$name" "$corpus $work/full.dat" "0 10" "" -- ${commands[$name]} ;;
      weed_server) measure "$name" "$corpus" "0 10" "" -- ${commands[$name]} ;;
      load_files) measure "$name" "$load_db" "0" "" -- ${commands[$name]} ;;
      load_server) measure "$name" "" "0" "" -- ${commands[$name]} ;;
    esac
  done
  run_concurrent
done

# --- report ---------------------------------------------------------------------
read -r files bytes _ < <("$read_all" "$corpus" | awk '{ print $2, $4 }')
echo
echo "kyt server database benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, revision $(git -C "$repo" rev-parse --short HEAD)"
echo "PostgreSQL $("$pg_bin/postgres" --version | awk '{ print $3 }') on a Unix socket, default settings; medians of $runs alternating runs"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows here)"
echo "corpus $corpus: $files files, $bytes bytes"
echo
printf '%-12s %10s %10s %10s %10s %12s %12s\n' what "files s" "server s" "files cpu" "server cpu" "wall ratio" "target"
row() {
  local label=$1 a=$2 b=$3 target=$4
  printf '%-12s %10.3f %10.3f %10.2f %10.2f %12s %12s\n' "$label" "$(median "$results/$a.wall")" \
    "$(median "$results/$b.wall")" "$(median "$results/$a.cpu")" "$(median "$results/$b.cpu")" \
    "$(ratio "$(median "$results/$b.wall")" "$(median "$results/$a.wall")")" "$target"
}
row "-Add" add_files add_server "<= 2"
row "weeding" weed_files weed_server "<= 1.5"
row "load ${load_records}" load_files load_server "server <= 5 s"
echo
echo "4 concurrent adders (each family in two of them): median wall $(median "$results/concurrent.wall") s;" \
  "every content stored exactly once in $concurrent_ok of $runs rounds (stored, distinct: $(tr '\n' ';' <"$results/concurrent.counts"))"
echo "one-off: -Merge of the full file database up to the server $merge_full s ($(grep -a Merged "$work/merge-full.txt" | sed 's/^[^M]*//'))"
echo "one-off: -Merge of the $load_records-record file database up to the server $merge_load s"
echo
echo "commands:"
for name in "${cases[@]}"; do echo "  $name: ${commands[$name]}"; done
echo "  concurrent: 4 x $kyt -Add -All -StdOut -Base=$(uri bench_concurrent) <8 of the 16 families>"
