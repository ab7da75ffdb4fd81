#!/usr/bin/env bash
# Real NBD clients against nbdkit-zetro-plugin.so. Each check runs its own
# server on a Unix socket in a temporary directory (nbdkit --run), bounded in
# time, and fails when a client fails, data differs or the server's report
# shows a verifier violation.
#
#   clients.sh CHECK PLUGIN
#   checks: nbdinfo nbdcopy dump qemu-img file-image fio fio-faults out-of-memory outputs
set -euo pipefail

usage="usage: clients.sh nbdinfo|nbdcopy|dump|qemu-img|file-image|fio|fio-faults|out-of-memory|outputs PLUGIN"
check=${1:?$usage}
plugin=$(realpath "${2:?$usage}")
limit=${CLIENT_TIME_LIMIT:-100}  # seconds for one server and its command
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  [ -f report ] && cat report >&2
  exit 1
}

# serve PARAMETER... -- COMMAND: COMMAND (a shell string using $uri) against
# a fresh server with the plugin's PARAMETERs.
serve() {
  local parameters=()
  while [ "$1" != "--" ]; do
    parameters+=("$1")
    shift
  done
  shift
  rm -f socket report
  echo "+ nbdkit zetro ${parameters[*]} --run '$*'" >&2
  timeout -k 5 "$limit" nbdkit -U "$work/socket" "$plugin" report="$work/report" "${parameters[@]}" --run "$*" ||
    fail "the command or the server failed"
  grep -q "^  verifier: no violations$" report || fail "the verifier found violations"
}

# The report's count of failed requests.
failed_requests() {
  sed -n 's/^  failed: \([0-9]*\) requests$/\1/p' report
}

fio_job() {
  echo "fio --name=zetro --ioengine=nbd --uri=\"\$uri\" --rw=randrw --bs=4k --iodepth=32 --numjobs=4" \
    "--size=16m --offset_increment=16m --group_reporting --output=$work/fio.txt $*"
}

case "$check" in
  nbdinfo)
    serve size=64m,32m -- 'nbdinfo --list "$uri"' >info.txt
    cat info.txt
    [ "$(grep -c '^export=' info.txt)" = 2 ] || fail "two exports expected"
    grep -A2 '^export="0"' info.txt | grep -q "export-size: 67108864 (64M)" || fail "export 0 is 64 MiB"
    grep -A2 '^export="1"' info.txt | grep -q "export-size: 33554432 (32M)" || fail "export 1 is 32 MiB"
    for line in "block_size_minimum: 512" "block_size_preferred: 4096" \
      "block_size_maximum: 33554432" "can_flush: true" "can_fua: true" "can_multi_conn: true" \
      "can_trim: false" "can_fast_zero: false" "is_rotational: false" "is_read_only: false"; do
      [ "$(grep -c "^	$line\$" info.txt)" = 2 ] || fail "both exports should say '$line'"
    done
    grep -q 'description: target 1: disk in memory' info.txt || fail "export 1 is target 1"
    ;;
  nbdcopy)
    head -c 64M /dev/urandom >source.img
    serve size=64m -- 'nbdcopy '"$work"'/source.img "$uri" && nbdcopy "$uri" '"$work"'/copy.img'
    cmp source.img copy.img || fail "the copy differs from the source"
    grep -q "^  failed: 0 requests$" report || fail "requests failed"
    ;;
  dump)
    # The driver's dump mode with 32-bit elements: 16 reply frames, larger transfers.
    head -c 16M /dev/urandom >source.img
    serve size=16m mode=dump dma=32 -- 'nbdcopy '"$work"'/source.img "$uri" && nbdcopy "$uri" '"$work"'/copy.img'
    cmp source.img copy.img || fail "the copy differs from the source"
    grep -q "^  machine: dump mode, 32-bit DMA, 1 disk, transfer limit 524288 bytes$" report ||
      fail "not the dump-mode machine"
    ;;
  qemu-img)
    head -c 64M /dev/urandom >source.img
    serve size=64m -- 'qemu-img convert -n -f raw -O raw '"$work"'/source.img "$uri" &&' \
      'qemu-img compare -f raw -F raw '"$work"'/source.img "$uri"'
    ;;
  file-image)
    # A raw image keeps what was written through the driver, and serves it again.
    head -c 32M /dev/urandom >disk.img
    head -c 8M /dev/urandom >patch.img
    { cat patch.img; tail -c +$((8 * 1024 * 1024 + 1)) disk.img; } >expected.img
    serve file="$work/disk.img" -- 'nbdcopy --flush '"$work"'/patch.img "$uri"'
    grep -Eq "^  served: .* [1-9][0-9]* flushes" report || fail "nbdcopy --flush sent no flush"
    cmp disk.img expected.img || fail "the image does not hold what was written"
    serve "$work/disk.img" -- 'qemu-img compare -f raw -F raw '"$work"'/expected.img "$uri"'
    ;;
  fio)
    serve size=64m -- "$(fio_job --verify=crc32c --verify_fatal=1)"
    cat fio.txt
    grep -q "err= 0" fio.txt || fail "fio reported errors"
    grep -q "^  failed: 0 requests$" report || fail "requests failed"
    ;;
  fio-faults)
    # Faults the driver must survive: recovered errors (good data), short
    # transfers (errors), lost completions (bus resets after the timeout).
    # fio goes on after an I/O error and verifies what it was told was
    # written. Its verification headers carry a seed replayed in write order,
    # which a failed write puts out of step (fio 3.33); a fixed pattern keeps
    # the checksum, offset and write-number checks and drops the seed.
    serve size=64m seed=7 faults=recovered=0.01,short=0.005,hold=0.001 -- \
      "$(fio_job --verify=crc32c --verify_pattern=0x5a5aa5a5 --continue_on_error=io)"
    cat fio.txt
    cat report
    if grep -q "verify" fio.txt; then fail "fio's verification failed"; fi
    [ "$(failed_requests)" -gt 0 ] || fail "no request failed: the faults did not happen"
    grep -Eq "^  bus resets: [1-9]" report || fail "no bus reset happened"
    grep -Eq "^  faults applied: .*recovered [1-9]" report || fail "no recovered error happened"
    ;;
  out-of-memory)
    # A 2 TiB disk held in memory, written past what the server may allocate:
    # each write that finds no room fails with ENOSPC, the server stays up
    # and serves what it holds. One connection: a new one needs threads, and
    # so memory, of its own. (The client lifts the limit for itself.)
    (
      ulimit -Sv 2600000
      serve size=2t -- 'ulimit -Sv unlimited; qemu-io -f raw -c "write -P 0x5a 0 256M"' \
        '-c "write -P 0x5a 256M 256M" -c "write -P 0x5a 512M 256M" -c "write -P 0x5a 768M 256M"' \
        '-c "write -P 0x5a 1G 256M" -c "read -P 0x5a 0 64k" "$uri" >'"$work"'/writes.txt 2>&1 || true'
    )
    cat writes.txt
    grep -q "^read 65536/65536 bytes at offset 0$" writes.txt || fail "what was written first is not served"
    grep -q "^write failed: No space left on device$" writes.txt || fail "no write failed with ENOSPC"
    if grep -v "No space left on device" writes.txt | grep -q "failed"; then fail "a write failed otherwise"; fi
    grep -Eq "^    [1-9][0-9]* x No space left on device: check condition: sense key 0x7, ASC/ASCQ 0x27/0x07" report ||
      fail "the report does not count the refused writes"
    ;;
  outputs)
    # An output that cannot be written stops the server before it starts, or
    # fails it (and the --run command's process) once a write fails; it used
    # to be lost without a word, with status 0.
    expect_failure() {  # MESSAGE PARAMETER...
      local message=$1
      shift
      echo "+ nbdkit zetro size=64m $*" >&2
      if timeout -k 5 "$limit" nbdkit -U - "$plugin" size=64m "$@" \
        --run 'qemu-io -f raw -c "write -P 0x5a 0 64k" "$uri" >/dev/null' 2>errors.txt; then
        cat errors.txt >&2
        fail "the server ended with status 0"
      fi
      cat errors.txt
      grep -q "$message" errors.txt || fail "no message '$message'"
    }
    expect_failure "report: cannot write /nonexistent/report.txt: No such file or directory" \
      report=/nonexistent/report.txt
    expect_failure "trace: cannot write /dev/full: a write failed" trace=/dev/full report="$work/report"
    expect_failure "report: cannot write /dev/full: No space left on device" report=/dev/full
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
echo "PASS: $check"
