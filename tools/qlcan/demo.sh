#!/usr/bin/env bash
# The qlcan tool against the simulated adapter: list, info, send, dump, a firmware update of the
# sample image, and UDS against the simulated ECU. Takes the build directory: tools/qlcan/demo.sh build
set -euo pipefail
build=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
export LD_LIBRARY_PATH="$build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export QLSIM_ECHO=1  # the simulated bus repeats every frame sent
tool="$build/tools/qlcan/qlcan"

run() {
  echo "\$ qlcan $*"
  "$tool" "$@"
}

echo "== qlcan: the command-line tool"
run --version
run list
echo "\$ QLSIM_DEVICES='QL000001;QL000002;FT9XYZ=Other device' qlcan list --all"
QLSIM_DEVICES='QL000001;QL000002;FT9XYZ=Other device' "$tool" list --all
echo "\$ QLSIM_DEVICES='QL000001;QL000002' qlcan info   (refused: which adapter?)"
QLSIM_DEVICES='QL000001;QL000002' "$tool" info || echo "(exit code $?)"
run info
run --json config get
run send '123#DEADBEEF' '1F334455#11.22.33' --repeat 2 --interval 10
echo "\$ qlcan send '123#XYZ'   (refused: bad notation)"
"$tool" send '123#XYZ' || echo "(exit code $?)"
echo "\$ qlcan dump --count 5 --adapter-time   (another node sends 456#CAFE every 100 ms)"
"$build/tools/qlcan/qlcan_sim_bus" '456#CAFE' 100 dump --count 5 --adapter-time
run flash "$here/samples/demo_firmware.hex"
run flash --verify-only "$here/samples/demo_firmware.hex" || echo "(exit code $?: the simulator starts each run with an erased flash)"

echo
echo "== qlcan uds: diagnostics against the simulated ECU on 7E0/7E8 (QLSIM_ECU=1)"
uds() {
  echo "\$ QLSIM_ECU=1 qlcan uds $*"
  QLSIM_ECU=1 "$tool" uds "$@"
}
uds read-did F190 F18C
uds dtc
uds --p2-star 5000 routine start FF00   # "response pending", then the answer
uds read-did 1234 || echo "(exit code $?)"
echo "\$ QLSIM_ECU=1 qlcan serve --listen 127.0.0.1:0 &   (one ECU for every call: the session holds)"
serveLog=$(mktemp)
QLSIM_ECU=1 "$tool" serve --listen 127.0.0.1:0 2>"$serveLog" &
servePid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$serveLog" && break
  sleep 0.1
done
address=$(sed -n 's/^listening on \([0-9.:]*\):.*/\1/p' "$serveLog")
run uds --server "$address" session 3
run uds --server "$address" read-did F186
kill -INT "$servePid"
wait "$servePid" || true
rm -f "$serveLog"

echo
echo "== qlcan monitor: the bus in a web browser (another node sends 123 every 10 ms)"
echo "\$ qlcan monitor --http 127.0.0.1:0   (a free port here; it runs until Ctrl-C, 3 s in this demo)"
monitorLog=$(mktemp)
QLSIM_SENDER='123#T@10' "$tool" monitor --http 127.0.0.1:0 2>"$monitorLog" &
monitorPid=$!
for _ in $(seq 100); do
  grep -q '^monitor on ' "$monitorLog" && break
  sleep 0.1
done
cat "$monitorLog"
url=$(sed -n 's/^monitor on //p' "$monitorLog")
# What a browser opening the address gets first, fetched here by Python.
/usr/bin/python3 -c 'import sys, urllib.request; page = urllib.request.urlopen(sys.argv[1], timeout=10).read().decode(); print("the page:", page[page.index("<title>"):page.index("</title>") + 8])' "$url"
sleep 3
kill -INT "$monitorPid"
wait "$monitorPid" || true
rm -f "$monitorLog"
