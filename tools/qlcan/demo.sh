#!/usr/bin/env bash
# The qlcan tool against the simulated adapter: list, info, send, dump and a firmware update of
# the sample image. Takes the build directory: tools/qlcan/demo.sh build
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
