#!/usr/bin/env bash
# Digests and Base64 against the system's tools:
#  - SHA-256, SHA-512 and MD5 of a 64 MiB text: qx against `openssl dgst` and
#    sha256sum/md5sum on a file of the same bytes;
#  - Base64 encoding and decoding of 16 MiB against `base64 -w0` and `base64 -d`.
# qx is timed as a run that does the work 8 times minus a run that only builds
# its input; each figure is the best of 3 runs. Prints MB/s and qx/tool ratios.
#   bench/lib/digests.sh [path/to/qx]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib/common.sh
. "$here/common.sh"
qx=${1:-$here/../../build/qx}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

big=67108864    # 64 MiB
small=16777216  # 16 MiB, the default byte limit
pattern=0123456789abcdef
head -c $big < <(yes $pattern | tr -d "\n") > "$work/big.txt"
head -c $small "$work/big.txt" > "$work/small.txt"
base64 -w0 "$work/small.txt" > "$work/small.b64"

mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.0f", b / 1048576 / (ns / 1e9) }'; }

# A qx script that builds its input, then runs `work` `times` times.
qx_script() {  # name build work times
  cat > "$work/$1.qx" <<QX
let data = $2
let i = 0
let out = ""
while i < $4 {
  out = $3
  i = i + 1
}
println out.len()
QX
}

# One qx figure: (8 runs - 0 runs) / 8 -> ns per operation.
qx_ns() {  # name build work
  qx_script "$1_0" "$2" "$3" 0
  qx_script "$1_8" "$2" "$3" 8
  local t0 t8
  t0=$(best_ns "$qx" "$work/$1_0.qx")
  t8=$(best_ns "$qx" "$work/$1_8.qx")
  echo $(((t8 - t0) / 8))
}

row() {  # label bytes qx_ns tool_label tool_ns
  local q t
  q=$(mbps "$2" "$3")
  t=$(mbps "$2" "$5")
  printf '%-16s qx %6s MB/s   %-14s %6s MB/s   qx/tool %s\n' "$1" "$q" "$4" "$t" "$(ratio "$q" "$t")"
}

text="\"$pattern\".repeat($((big / 16)))"
stext="\"$pattern\".repeat($((small / 16)))"

q=$(qx_ns sha256 "$text" 'crypto(data).sha256()')
row "SHA-256" $big "$q" "openssl dgst" "$(best_ns openssl dgst -sha256 "$work/big.txt")"
row "SHA-256" $big "$q" "sha256sum" "$(best_ns sha256sum "$work/big.txt")"
q=$(qx_ns sha512 "$text" 'crypto(data).sha512()')
row "SHA-512" $big "$q" "openssl dgst" "$(best_ns openssl dgst -sha512 "$work/big.txt")"
row "SHA-512" $big "$q" "sha512sum" "$(best_ns sha512sum "$work/big.txt")"
q=$(qx_ns md5 "$text" 'md5(data).ok()')
row "MD5" $big "$q" "openssl dgst" "$(best_ns openssl dgst -md5 "$work/big.txt")"
row "MD5" $big "$q" "md5sum" "$(best_ns md5sum "$work/big.txt")"
q=$(qx_ns b64enc "bytes($stext)" 'data.to_base64()')
row "Base64 encode" $small "$q" "base64 -w0" "$(best_ns base64 -w0 "$work/small.txt")"
q=$(qx_ns b64dec "bytes($stext).to_base64()" 'bytes(data, "base64")')
row "Base64 decode" $small "$q" "base64 -d" "$(best_ns base64 -d "$work/small.b64")"
