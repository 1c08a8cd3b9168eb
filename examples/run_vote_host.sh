#!/bin/sh
# Runs vote_host against the gatewaysim program with ten simulated keypads and
# checks that it printed ten answers. gatewaysim binds a port of the system's
# choice and prints it; vote_host listens on a random port, and a port that
# turns out to be taken (exit status 3) is tried again with another.
#   run_vote_host.sh GATEWAYSIM VOTE_HOST
set -u
sim=$1
host=$2
work=$(mktemp -d)
simpid=""
stop_sim() {
  if [ -n "$simpid" ]; then
    kill "$simpid" 2>/dev/null
    wait "$simpid" 2>/dev/null
    simpid=""
  fi
}
trap 'stop_sim; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

status=3
for attempt in 1 2 3 4 5; do
  engine=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000))
  "$sim" --udp --bind 127.0.0.1:0 --engine "127.0.0.1:$engine" --keypads 10 --quiet </dev/null >"$work/sim" 2>&1 &
  simpid=$!
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^gatewaysim: UDP 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$work/sim")
    [ -n "$port" ] && break
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "run_vote_host: gatewaysim did not start" >&2
    cat "$work/sim" >&2
    exit 1
  fi
  "$host" --local "127.0.0.1:$engine" --gateway "127.0.0.1:$port" --answers 10 --timeout 30 >"$work/out" 2>&1
  status=$?
  stop_sim
  [ "$status" -ne 3 ] && break
done

cat "$work/out"
if [ "$status" -ne 0 ]; then
  echo "run_vote_host: vote_host ended with status $status" >&2
  exit 1
fi
answers=$(grep -c '^88-200101-[0-9]* answered [A-D]$' "$work/out")
keypads=$(grep '^88-200101-[0-9]* answered [A-D]$' "$work/out" | cut -d' ' -f1 | sort -u | wc -l)
if [ "$answers" -ne 10 ] || [ "$keypads" -ne 10 ]; then
  echo "run_vote_host: $answers answers from $keypads keypads, 10 from 10 expected" >&2
  exit 1
fi
echo "run_vote_host: 10 answers from 10 keypads"
