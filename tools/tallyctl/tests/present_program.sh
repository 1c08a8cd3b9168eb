#!/bin/sh
# `tallyctl present` against the hostsim program over TCP on 127.0.0.1:
# listen prints the packet hostsim greets each client with; send-json reaches
# a second hostsim (one that greets nobody: a client closing with a greeting
# unread would reset the connection), which prints it and stops after that
# one packet.
# usage: present_program.sh TALLYCTL HOSTSIM
set -eu
tallyctl=$1
hostsim=$2
dir=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT

# Starts hostsim with the given options; sets pid and port.
start_host() {
    : >"$dir/host.out"
    "$hostsim" "$@" </dev/null >>"$dir/host.out" 2>&1 &
    pid=$!
    port=
    tries=0
    while [ -z "$port" ]; do
        port=$(sed -n 's/^hostsim: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/host.out")
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "hostsim did not start:"; cat "$dir/host.out"; exit 1
        fi
        if [ -z "$port" ]; then sleep 0.1; fi
    done
}

start_host --send-json 0x21 7 '{"slide":3}'
"$tallyctl" present --host "127.0.0.1:$port" listen --count 1 --timeout 10 >"$dir/listen.out"
grep -qx 'command 0x0021 value 7 local 0x00000000 binary 0 json 11: {"slide":3}' "$dir/listen.out" ||
    { echo "listen printed:"; cat "$dir/listen.out"; exit 1; }
kill "$pid"
wait "$pid" || true
pid=

start_host --count 1
"$tallyctl" present --host "127.0.0.1:$port" --local 1.2.3 send-json 0x22 8 '{"answer":1}'
wait "$pid"
pid=
grep -q 'recv client 1: command 0x0022 value 8 id 0 local 0x01020003 json 12 binary 0 (1 piece): {"answer":1}' \
    "$dir/host.out" || { echo "hostsim printed:"; cat "$dir/host.out"; exit 1; }
echo "present against hostsim: ok"
