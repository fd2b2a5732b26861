#!/usr/bin/env bash
# The folders of src/ stand in layers, and a file includes only from its
# own layer and those below it: platform/ at the bottom, then the engine,
# the renaming and identification of constant/, the printers and formatting
# of console/, the option store of kommando/, and the driver on top. The
# engine tells events and knows nothing of the printers that listen.
#
#   include_layers_test.sh SRC_DIR
set -euo pipefail
src=${1:?usage: include_layers_test.sh SRC_DIR}

allowed() {  # allowed FOLDER: the folders its files may include from
  case $1 in
    platform) echo "platform" ;;
    engine) echo "engine platform" ;;
    constant) echo "constant engine platform" ;;
    console) echo "console engine platform" ;;
    kommando) echo "kommando console engine platform" ;;
    driver) echo "driver kommando console constant engine platform" ;;
    *) echo "" ;;
  esac
}

failures=0
for folder_path in "$src"/*/; do
  folder=$(basename "$folder_path")
  ok=$(allowed "$folder")
  if [ -z "$ok" ]; then
    echo "unknown folder src/$folder: give it its layer here"
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    included=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"${hit#*:}")
    if ! grep -qw -- "$included" <<<"$ok"; then
      echo "${file#"$src"/} includes from $included/, above its layer"
      failures=$((failures + 1))
    fi
  done < <(grep -H '^#include "[^/"]*/' "$folder_path"*.h "$folder_path"*.cc 2>/dev/null || true)
done
if [ "$failures" -ne 0 ]; then
  echo "$failures include(s) against the layers"
  exit 1
fi
echo "every include within its layer"
