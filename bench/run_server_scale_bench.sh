#!/usr/bin/env bash
# Weeding a small tree against a large server table: kyt -All over 1,000
# files (half of them in the table) against 1 M and 10 M records, the run
# that looks up the keys of the files it reads (the default at that size)
# against the run that loads every key block first (KYT_SERVER_LAZY_RECORDS
# above the table's size), wall time and peak memory, on a throwaway
# cluster on this machine (bench/pg_cluster.sh).
#
# The table is filled by SQL (rows of random keys with a name and a hash,
# their key blocks, the uniqueness built afterwards), grown from one size
# to the next; the time each filling took is reported, from which the time
# a 100 M table takes to make follows ("grown in s": from the size before).
#
# Every run starts right after read_all has read the tree, the two ways
# take turns round by round, and the figures are medians.
#
# usage: bench/run_server_scale_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR      work directory (/tmp/kyt-server-scale)
#   KYT_BENCH_RUNS     rounds (5)
#   KYT_SCALE_RECORDS  the table sizes, ascending ("1000000 10000000")
#   KYT_SCALE_FILES    files of the tree (1000)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-server-scale}
runs=${KYT_BENCH_RUNS:-5}
sizes=${KYT_SCALE_RECORDS:-1000000 10000000}
files=${KYT_SCALE_FILES:-1000}
results=$work/results

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"
# shellcheck source=bench/pg_cluster.sh
source "$repo/bench/pg_cluster.sh"
build_release read_all
start_cluster
sql postgres "CREATE DATABASE scale"

rm -rf "$work/tree" "$results"
mkdir -p "$work/cwd" "$work/empty" "$results"
log "a tree of $files files of 1 to 64 KiB, half of them to be known"
for ((i = 0; i < files; ++i)); do
  part=$([[ $((i % 2)) -eq 0 ]] && echo known || echo new)
  mkdir -p "$work/tree/$part/d$((i / 100))"
  head -c $((1024 + (RANDOM * 2) % 64512)) /dev/urandom >"$work/tree/$part/d$((i / 100))/f$i.bin"
done

# The table made by kyt (its creation line as record 1), then filled.
(cd "$work/cwd" && "$kyt" -Add -All -StdOut "-Base=$(uri scale)" "$work/empty" >/dev/null)
held=1
# fill_to N: rows held+1 to N of random keys and their key blocks, the
# uniqueness of the contents rebuilt over them (a sort, not N inserts into it).
fill_to() {
  local last=$1
  sql scale "ALTER TABLE kyt_records DROP CONSTRAINT kyt_records_content_key"
  sql scale "INSERT INTO kyt_records (number, size, crc, head_sum, name, machine, sha256)
    SELECT g, (hashint4(g) & 1048575) + 1, hashint4(g + 7919), hashint4(g + 104729),
           convert_to('/collection/sample' || g, 'UTF8'), 'bench', decode(md5(g::text) || md5((-g)::text), 'hex')
    FROM generate_series($((held + 1)), $last) g"
  sql scale "INSERT INTO kyt_records_keys (first_number, keys)
    SELECT min(number), string_agg(int8send(number) || int4send(size) || int4send(crc) || int4send(head_sum),
                                   ''::bytea ORDER BY number)
    FROM kyt_records WHERE number BETWEEN $((held + 1)) AND $last GROUP BY (number - $((held + 1))) / 400"
  sql scale "ALTER TABLE kyt_records ADD CONSTRAINT kyt_records_content_key
    UNIQUE NULLS NOT DISTINCT (size, crc, head_sum, sha256)"
  sql scale "SELECT setval('kyt_records_number', $last)" >/dev/null
  sql scale "VACUUM ANALYZE kyt_records"
  sql scale "VACUUM ANALYZE kyt_records_keys"
  held=$last
}

lookup="$kyt -All -StdOut -Base=$(uri scale) $work/tree"
declare -A filled
known_added=0
for records in $sizes; do
  log "filling the table to $records records"
  start=$(date +%s%N)
  fill_to "$records"
  filled[$records]=$(awk -v s="$start" -v e="$(date +%s%N)" 'BEGIN { printf "%.1f", (e - s) / 1e9 }')
  if [[ $known_added -eq 0 ]]; then
    (cd "$work/cwd" && "$kyt" -Add -All -StdOut "-Base=$(uri scale)" "$work/tree/known" >/dev/null) || [[ $? -eq 10 ]]
    known_added=1
    held=$(sql scale "SELECT max(number) FROM kyt_records")
  fi
  for ((round = 1; round <= runs; ++round)); do
    log "$records records: round $round of $runs"
    for way in lookup load; do
      "$read_all" "$work/tree" >/dev/null
      limit=$([[ $way == lookup ]] && echo "" || echo 999999999999)
      timed "$way-$records" "$work/cwd" env ${limit:+KYT_SERVER_LAZY_RECORDS=$limit} $lookup
      if [[ $timed_code -ne 10 ]]; then
        log "$way: exit code $timed_code"
        cat "$results/.stdout" "$results/.stderr" >&2
        exit 1
      fi
      grep -c "DUP:" "$results/.stdout" >"$results/$way-$records.dups" || true
    done
  done
  if ! cmp -s "$results/lookup-$records.dups" "$results/load-$records.dups"; then
    log "the two ways found different duplicates"
    exit 1
  fi
done

echo
echo "kyt weeding $files files against a server table, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, revision $(git -C "$repo" rev-parse --short HEAD)"
echo "PostgreSQL $("$pg_bin/postgres" --version | awk '{ print $3 }') on a Unix socket, default settings; medians of $runs alternating runs"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows here)"
echo
printf '%-12s %12s %12s %12s %12s %12s %12s\n' records "look-up s" "load s" "look-up MiB" "load MiB" "duplicates" "grown in s"
for records in $sizes; do
  printf '%-12s %12.3f %12.3f %12s %12s %12s %12s\n' "$records" "$(median "$results/lookup-$records.wall")" \
    "$(median "$results/load-$records.wall")" "$(mib "$(median "$results/lookup-$records.rss")")" \
    "$(mib "$(median "$results/load-$records.rss")")" "$(cat "$results/lookup-$records.dups")" "${filled[$records]}"
done
echo "target: at most 1.0 s for $files files against 10 M records"
echo
echo "commands:"
echo "  look-up: $lookup"
echo "  load:    KYT_SERVER_LAZY_RECORDS=999999999999 $lookup"
