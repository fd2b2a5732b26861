#!/usr/bin/env bash
# The revision script names the commit a build sees, not the one cmake
# configured with: after a new commit it writes the new revision, and it
# leaves the file untouched while the revision stays the same.
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q repo
git -C repo -c user.name=t -c user.email=t@t commit -q --allow-empty -m one
first=$(git -C repo rev-parse --short=12 HEAD)
cmake -DSOURCE_DIR="$work/repo" -DOUTPUT="$work/revision.h" -P "$script"
grep -q "\"$first\"" revision.h || { echo "first revision missing: $(cat revision.h)"; exit 1; }
touch -d '2000-01-01' revision.h
cmake -DSOURCE_DIR="$work/repo" -DOUTPUT="$work/revision.h" -P "$script"
[ "$(stat -c %Y revision.h)" = "$(date -d 2000-01-01 +%s)" ] || { echo "unchanged revision rewrote the file"; exit 1; }
git -C repo -c user.name=t -c user.email=t@t commit -q --allow-empty -m two
second=$(git -C repo rev-parse --short=12 HEAD)
cmake -DSOURCE_DIR="$work/repo" -DOUTPUT="$work/revision.h" -P "$script"
grep -q "\"$second\"" revision.h || { echo "new revision missing: $(cat revision.h)"; exit 1; }
echo dirty > repo/file && git -C repo add file
cmake -DSOURCE_DIR="$work/repo" -DOUTPUT="$work/revision.h" -P "$script"
grep -q "\"$second-dirty\"" revision.h || { echo "changed tree not marked: $(cat revision.h)"; exit 1; }
cmake -DSOURCE_DIR="$work/none" -DOUTPUT="$work/revision.h" -DREVISION=1.2-tarball -P "$script"
grep -q '"1.2-tarball"' revision.h || { echo "given revision not used: $(cat revision.h)"; exit 1; }
echo "revision script: ok"
