#!/usr/bin/env bash
# fio through the driver against fio through nbdkit's memory plugin, with the
# same options, in one run: both rates, the driver's share of the time, the
# server's processor time per request on both sides and, last, their ratio
# (the goal is at least 0.9).
#
#   bench/nbd_side_by_side.sh [PLUGIN] [SECONDS]
#
# PLUGIN defaults to the release build's plugin (cmake --workflow --preset
# release builds it); SECONDS is each side's measured time (default 10, after
# 2 s of ramp). Both servers get a 1 GiB disk in memory and nbdkit's default
# threads; fio runs random 4 KiB reads and writes (50/50), 4 jobs, each on
# its own connection at depth 32.
#
# The driver's share: each request's time from its first command's start to
# its last command's completion (the driver, the controller model and the
# interrupt thread), as a part of fio's mean latency; and the server's extra
# processor time per request against the memory plugin's.
set -euo pipefail
cd "$(dirname "$0")/.."
plugin=$(realpath "${1:-build/release/tools/nbdkit/nbdkit-zetro-plugin.so}")
seconds=${2:-10}
[ -f "$plugin" ] || { echo "no plugin at $plugin: cmake --workflow --preset release" >&2; exit 2; }
for tool in nbdkit fio python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps installs nbdkit and fio)" >&2; exit 2; }
done
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
# run NAME PLUGIN-AND-PARAMETERS...: serves, runs fio, writes NAME.json and
# NAME.cpu (the server's processor seconds after the ramp).
run() {
  local name=$1
  shift
  rm -f "$work/socket"
  nbdkit -f -U "$work/socket" "$@" &
  server=$!
  for _ in $(seq 100); do [ -S "$work/socket" ] && break; sleep 0.1; done
  [ -S "$work/socket" ] || { echo "$name: the server did not start" >&2; exit 1; }
  local before client
  fio --name="$name" --ioengine=nbd --uri="nbd+unix:///?socket=$work/socket" --rw=randrw --rwmixread=50 \
    --bs=4k --iodepth=32 --numjobs=4 --size=256m --offset_increment=256m --time_based --runtime="$seconds" \
    --ramp_time=2 --group_reporting --output-format=json --output="$work/$name.json" >/dev/null &
  client=$!
  # The server's time is counted from the end of fio's ramp, as fio counts its requests.
  sleep 2
  before=$(awk '{print $14 + $15}' "/proc/$server/stat")
  wait "$client"
  awk -v before="$before" -v ticks="$ticks" '{print ($14 + $15 - before) / ticks}' "/proc/$server/stat" \
    >"$work/$name.cpu"
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
}

run memory memory size=1G
run zetro "$plugin" size=1g report="$work/report"

python3 - "$work" <<'PY'
import json, re, sys
work = sys.argv[1]

def side(name):
    job = json.load(open(f"{work}/{name}.json"))["jobs"][0]
    iops = job["read"]["iops"] + job["write"]["iops"]
    ios = job["read"]["total_ios"] + job["write"]["total_ios"]
    lat_ns = (job["read"]["lat_ns"]["mean"] * job["read"]["total_ios"] +
              job["write"]["lat_ns"]["mean"] * job["write"]["total_ios"]) / max(ios, 1)
    cpu = float(open(f"{work}/{name}.cpu").read())
    return iops, lat_ns, cpu / max(ios, 1)  # the server's processor seconds per request fio counted

memory_iops, memory_lat, memory_cpu = side("memory")
zetro_iops, zetro_lat, zetro_cpu = side("zetro")
report = open(f"{work}/report").read()
served = re.search(r"served: (\d+) reads .* (\d+) writes", report)
requests = int(served.group(1)) + int(served.group(2))
times = re.search(r"time: ([\d.]+) s summed over the requests.*?, ([\d.]+) s of it", report)
request_s, driver_s = float(times.group(1)), float(times.group(2))
driver_ns = driver_s * 1e9 / max(requests, 1)
request_ns = request_s * 1e9 / max(requests, 1)
print(f"nbdkit memory : {memory_iops:10.0f} IOPS, mean latency {memory_lat / 1000:7.1f} us")
print(f"nbdkit zetro  : {zetro_iops:10.0f} IOPS, mean latency {zetro_lat / 1000:7.1f} us")
print(f"driver's share: {driver_ns / 1000:.1f} us of each request's {zetro_lat / 1000:.1f} us "
      f"({100 * driver_ns / zetro_lat:.0f}%) from command start to completion; "
      f"{request_ns / 1000:.1f} us ({100 * request_ns / zetro_lat:.0f}%) inside the plugin")
print(f"server CPU    : {1e6 * memory_cpu:.1f} us per request with memory, {1e6 * zetro_cpu:.1f} us with zetro, "
      f"{1e6 * (zetro_cpu - memory_cpu):.1f} us more (goal <= 5)")
print("verifier      : " + ("no violations" if "verifier: no violations" in report else "VIOLATIONS"))
print(f"ratio: {zetro_iops / memory_iops:.3f} (goal >= 0.9)")
PY
