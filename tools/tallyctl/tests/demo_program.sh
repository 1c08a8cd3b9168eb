#!/bin/sh
# tallyctl demo as a program, its output going to a file (so plain lines, no
# live bars): every session tallied, a race winner, exit status 0; a bad
# option refused with status 2.
#   demo_program.sh TALLYCTL
set -u
tallyctl=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() {
  echo "demo_program: $*" >&2
  exit 1
}

"$tallyctl" demo --keypads 8 --window 500 >"$out" 2>&1
status=$?
cat "$out"
[ "$status" -eq 0 ] || fail "exit status $status, 0 expected"
[ "$(grep -c '^Tally: 8 of 8 keypads answered' "$out")" -eq 4 ] || fail "not four tallies of 8 keypads"
[ "$(grep -c '^Did not answer: nobody\.$' "$out")" -eq 4 ] || fail "keypads missing"
grep -q '^Winner: 88-200101-[0-9]*, [0-9]* ms after the start\.$' "$out" || fail "no race winner"
if grep -q "$(printf '\033')" "$out"; then fail "terminal control sequences in plain output"; fi

"$tallyctl" demo --keypads 0 >"$out" 2>&1
status=$?
[ "$status" -eq 2 ] || fail "--keypads 0: exit status $status, 2 expected"
grep -q '^tallyctl demo: --keypads: a number of keypads, 1-2000$' "$out" || fail "--keypads 0: no reason given"
echo "demo_program: passed"
