#!/bin/sh
# Checks the export list of the built library against the nine entry points.
# Usage: check_exports.sh so|dll LIBRARY TOOL
set -eu
kind=$1 lib=$2 tool=$3
expected="orv_close
orv_get_last_error
orv_open
orv_queryapi
orv_read
orv_register_cancelled
orv_register_format_string
orv_register_info_callback
orv_write"
if [ "$kind" = so ]; then
  actual=$("$tool" -D --defined-only "$lib" | awk '$2 ~ /^[TtWDdBbRrVviu]$/ {print $3}' | sort)
else
  dump=$("$tool" -p "$lib")
  actual=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^[ \t]*\[/ {print $NF; next} t && NF==0 {t=0}' | sort)
  imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
  if [ "$imports" != "kernel32.dll msvcrt.dll " ]; then
    echo "unexpected imports: $imports"
    exit 1
  fi
fi
if [ "$actual" != "$expected" ]; then
  echo "export list differs:"
  printf 'expected:\n%s\nactual:\n%s\n' "$expected" "$actual"
  exit 1
fi
echo "exports OK: $(printf '%s\n' "$actual" | wc -l) names"
