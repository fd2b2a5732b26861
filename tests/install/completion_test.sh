#!/usr/bin/env bash
# Drives the completion function as bash would, with COMP_WORDS and
# COMP_CWORD, in a small tree, and checks what it offers.
set -uo pipefail
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p samples/incoming samples/archive "my dir"
touch -- samples/notes.txt kyt.dat kyt.lst '-?x'
source "$completion"

failures=0
# expect "case name" "expected offers, one per line, sorted" word...
expect() {
  local name=$1 expected=$2
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kyt
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  expected=$(printf '%s\n' "$expected" | sort)
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL $name"
    echo "  expected: $(echo "$expected" | tr '\n' '|')"
    echo "  got:      $(echo "$got" | tr '\n' '|')"
    failures=1
  fi
}

expect "option names, any letter case" $'-Base=' kyt -ba
expect "options sharing a beginning" $'-File\n-FileShort\n-FC' kyt -f
expect "value options end in =" $'-Json=' kyt -JS
expect "optional values offered both ways" $'-Log\n-Log=' kyt -Lo
expect "the help options" $'-?\n-??' kyt '-?'
expect "two dashes" $'--version' kyt --v
expect "path arguments are directories" $'samples/archive\nsamples/incoming' kyt -Add samples/
expect "a directory with a blank" $'my dir' kyt my
expect "an empty path offers the directories" $'my dir\nsamples' kyt -Add ''
expect "value split at = by bash" $'kyt.dat\nkyt.lst' kyt -Base = ky
expect "value right after the split =" $'-?x\nkyt.dat\nkyt.lst\nmy dir\nsamples' kyt -Base =
expect "value in one word" $'-Base=kyt.dat\n-Base=kyt.lst' kyt -Base=ky
expect "Exdir takes directories" $'samples/archive\nsamples/incoming' kyt -Exdir = samples/
expect "Exdir in one word, the user's letter case kept" $'-exdir=samples/archive\n-exdir=samples/incoming' kyt -exdir=samples/
expect "Json takes files" $'samples/notes.txt' kyt -Json = samples/n
expect "Keep and Known share a letter" $'-Keep\n-Known=' kyt -k
expect "Export beside Exdir and ExFile" $'-Exdir=\n-ExFile=\n-Export=' kyt -Ex
expect "Known takes files" $'samples/notes.txt' kyt -Known = samples/n
expect "Export in one word" $'-export=kyt.dat\n-export=kyt.lst' kyt -export=ky
expect "Err takes no name" '' kyt -Err = 
expect "an unknown option offers nothing" '' kyt -Zz
mkdir -- -dir
expect "after -- a word with a dash is a path" $'-dir' kyt -Add -- -d
rmdir -- -dir

[ "$failures" = 0 ] && echo "completion: ok"
exit "$failures"
