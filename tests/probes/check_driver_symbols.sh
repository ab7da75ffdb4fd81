#!/usr/bin/env bash
# Lists the driver library's undefined symbols and fails on any that is not a
# platform service or memset, memcpy, memcmp; in a plain build, also fails on
# any writable data (the driver keeps no mutable global state).
set -euo pipefail
nm_tool=$1 library=$2 sanitizer=${3:-none}

# bcmp is memcmp under the name clang gives it when only equality is asked
# for, on Linux targets; it is the same routine.
allowed='^(StorPort[A-Za-z]+|DbgPrint|READ_PORT_ULONG|WRITE_PORT_ULONG|KeGetCurrentIrql|KeRaiseIrql|KeLowerIrql|memset|memcpy|memcmp|bcmp)$'
case "$sanitizer" in
  none) ;;
  *) allowed="${allowed%)\$}|__(asan|ubsan|tsan|sanitizer|sancov)_.*|__sanitizer_cov_.*)\$" ;;
esac

# Symbols one member of the archive needs and no member defines. The
# linker-made _GLOBAL_OFFSET_TABLE_ of position-independent code is no dependency.
defined=$("$nm_tool" --defined-only "$library" | awk 'NF == 3 { print $3 }' | sort -u)
undefined=$("$nm_tool" -u "$library" | awk 'NF == 2 && $1 == "U" { print $2 }' | sort -u |
  comm -23 - <(printf '%s\n' "$defined") | grep -v '^_GLOBAL_OFFSET_TABLE_$' || true)
bad=$(printf '%s\n' "$undefined" | grep -v -E "$allowed" | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "driver library needs symbols that are neither platform services nor memset/memcpy/memcmp:"
  echo "$bad"
  exit 1
fi
echo "undefined symbols of the driver library:"
printf '  %s\n' $undefined

if [ "$sanitizer" = none ]; then
  writable=$("$nm_tool" "$library" | awk 'NF == 3 && $2 ~ /^[BbDdGgSs]$/ { print $3 }' || true)
  if [ -n "$writable" ]; then
    echo "driver library holds writable global data:"
    echo "$writable"
    exit 1
  fi
fi

case "$sanitizer" in
  asan|fuzz) pattern='^__asan_' ;;
  tsan) pattern='^__tsan_' ;;
  *) pattern='' ;;
esac
if [ -n "$pattern" ] && ! printf '%s\n' "$undefined" | grep -q -E "$pattern"; then
  echo "the $sanitizer build of the driver library is not instrumented"
  exit 1
fi
