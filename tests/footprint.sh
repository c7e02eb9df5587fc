#!/usr/bin/env bash
# Fails when a static, optimised executable links the C++ library's stream,
# locale or file system machinery, or when its file grows past a bound.
#
#   tests/footprint.sh NM EXECUTABLE MAX_BYTES [SKIP_REASON]
#
# With a SKIP_REASON the check only says it and exits 77, which CTest counts
# as skipped: builds with sanitizers, Debug builds and dynamic ones differ in
# size and in what they link for reasons of their own.
set -euo pipefail
nm=$1 exe=$2 max=$3 skip=${4:-}
if [[ -n $skip ]]; then
  echo "skipped: $skip"
  exit 77
fi
# One use of iostreams, std::locale or std::filesystem brings all three and
# their static initialisers into the executable.
found=$("$nm" -C "$exe" | grep -E 'std::(locale|ios_base|filesystem)' || true)
if [[ -n $found ]]; then
  echo "$exe links the C++ library's streams, locales or file system library:"
  head -n 10 <<<"$found"
  exit 1
fi
size=$(stat -c %s "$exe")
if ((size > max)); then
  echo "$exe has $size bytes, more than the $max allowed"
  exit 1
fi
echo "$exe: $size bytes of at most $max, without streams, locales or the file system library"
