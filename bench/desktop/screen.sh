#!/usr/bin/env bash
# bench/desktop/screen.sh DESKTOP_OPS: run inside tests/gui/headless. The screen
# tools' capture of every monitor (desktop_ops capture) against ImageMagick's
# `import -window root rgba:/dev/null`, on the 1280x800 screen as one monitor
# and as two virtual monitors; mean wall time of RUNS runs each, interleaved.
set -u
ops=$1
runs=${RUNS:-20}
import_mean() {
  local start end
  start=$(date +%s%N)
  for ((k = 0; k < runs; k++)); do import -window root rgba:/dev/null || return 1; done
  end=$(date +%s%N)
  awk -v t=$((end - start)) -v n="$runs" 'BEGIN { printf "%.6f", t / n / 1e9 }'
}
row() {
  local label=$1 ours count ref
  read -r ours count <<< "$("$ops" capture "$runs")" || return 1
  ref=$(import_mean) || return 1
  echo "| $label ($count monitors) | $ours | $ref | $(awk -v a="$ours" -v b="$ref" 'BEGIN { printf "%.2f", a / b }') |"
}
echo "| capture_monitors_blocking, 1280x800, $runs runs (mean) | s | import -window root (reference) s | ratio |"
echo "|---|---|---|---|"
row "one monitor"
xrandr --setmonitor qx-left 640/169x800/211+0+0 screen > /dev/null
xrandr --setmonitor qx-right 640/169x800/211+640+0 none > /dev/null
row "two virtual monitors"
xrandr --delmonitor qx-left > /dev/null
xrandr --delmonitor qx-right > /dev/null
