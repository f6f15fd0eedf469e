#!/usr/bin/env bash
# The demo: installs what is missing, builds the server, the stand-ins (the
# model daemon's and the front end's, which the session uses, and the
# service router's and the trace server's, which the README's later
# sections use) and the demo program, then runs one debugging
# session: modeld-sim simulates an ARM Cortex-R5 and a Cortex-A53 core,
# fe-sim plays the debugger front end with a script, and dbserv connects
# the two. The session loads the demo program onto the R5, stops at main,
# steps a few instructions, reads memory, lets the program print through
# the front end and exit. Every process is stopped at the end, also when
# something fails.
#   DBS_DEMO_CORE=a53   run the session on the A53 core instead
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
echo "== building"
# An existing build tree keeps its settings.
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The build's progress: a line every 100 steps and the count at the end
# (the first build takes minutes); anything else the build says, such as
# an error, as it comes.
cmake --build build -j "$(nproc)" --target dbserv fe-sim modeld-sim router-sim traceserver-sim target_programs |
  awk '/^\[[0-9]+\/[0-9]+\] / { n++; if (n % 100 == 0) { print "   " $1 " steps"; fflush() } next }
       /^ninja: no work to do/ { next }
       { print; fflush() }
       END { print "== built (" n + 0 " steps)" }'

case "${DBS_DEMO_CORE:-r5}" in
  a53) pid=2 program=build/tests/target/demo_a53.elf pc=pc ;;
  *) pid=1 program=build/tests/target/demo_r5.elf pc=r15 ;;
esac

work=$(mktemp -d)
started=()
stop_all() {
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT INT TERM

# The port a stand-in printed on its "listening on 127.0.0.1:PORT" line,
# waiting 10 s at most.
port_of() {
  for _ in $(seq 100); do
    if grep -q "listening on 127.0.0.1:" "$1" 2>/dev/null; then
      sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" | head -1
      return 0
    fi
    sleep 0.1
  done
  echo "demo: no port from $1:" >&2
  cat "$1" >&2
  return 1
}

sed -e "s|@PID@|$pid|; s|@PROGRAM@|$program|; s|@PC@|$pc|" scripts/demo_session.fe >"$work/session.fe"

build/tools/modeld/modeld-sim --port 0 --cores ARM_Cortex-R5,ARM_Cortex-A53 >"$work/modeld.out" 2>&1 &
started+=($!)
daemon_port=$(port_of "$work/modeld.out")
echo "== modeld-sim: an ARM_Cortex-R5 and an ARM_Cortex-A53 at 127.0.0.1:$daemon_port"

build/tools/frontend/fe-sim --port 0 --timeout 10000 --script "$work/session.fe" >"$work/fe.out" 2>&1 &
fe=$!
started+=($fe)
fe_port=$(port_of "$work/fe.out")
echo "== fe-sim: waiting at 127.0.0.1:$fe_port"

echo "== dbserv 127.0.0.1 $fe_port 127.0.0.1:$daemon_port"
build/src/app/dbserv 127.0.0.1 "$fe_port" "127.0.0.1:$daemon_port" >"$work/dbserv.out" 2>&1 &
server=$!
started+=($server)

fe_status=0
wait "$fe" || fe_status=$?
# The front end's view of the session, without the download's progress
# lines ("server: 84/124/.text"), whose sizes depend on the compiler.
grep -v -E '^server: [0-9]+/[0-9]+' "$work/fe.out" || true

server_status=0
for _ in $(seq 100); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
wait "$server" || server_status=$?
if [ -s "$work/dbserv.out" ]; then
  echo "== dbserv said:"
  cat "$work/dbserv.out"
fi
echo "== fe-sim exit $fe_status, dbserv exit $server_status"
[ "$fe_status" = 0 ] && [ "$server_status" = 0 ]
