#!/bin/sh
# The dynamic symbols a library defines must be exactly the committed list.
set -eu
lib=$1 expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
if [ "$actual" != "$(sort -u "$expected")" ]; then
  echo "exported symbols of $lib differ from $expected:"
  printf '%s\n' "$actual" | diff -u "$expected" - || true
  exit 1
fi
echo "exports of $(basename "$lib") match"
