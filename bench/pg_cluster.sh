# A throwaway PostgreSQL cluster for the server benchmarks; sourced, not
# run. start_cluster makes it (initdb into a temporary directory, run as
# "nobody" when started by root, Unix socket only, default settings) and
# stops and removes it when the script exits; sql DATABASE STATEMENT runs
# a statement, uri DATABASE is the Base value of a database.

start_cluster() {
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  cluster=$(mktemp -d /tmp/kyt_bench_pg_XXXXXX)
  [[ $(id -u) -eq 0 ]] && chown nobody:nogroup "$cluster"
  trap stop_cluster EXIT
  log "starting a cluster in $cluster"
  as_owner "$pg_bin/initdb" -D "$cluster/data" -U kyt -A trust -E UTF8 >"$cluster/initdb.log" 2>&1
  as_owner "$pg_bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w \
    -o "-k $cluster -c listen_addresses=''" start >/dev/null
}
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; else "$@"; fi
}
stop_cluster() {
  as_owner "$pg_bin/pg_ctl" -D "$cluster/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$cluster"
}
sql() { "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$cluster" -U kyt -d "$1" -At -c "$2"; }
uri() { echo "postgresql://kyt@/$1?host=$cluster"; }
