#!/usr/bin/env bash
# The production commands in process (build/bench/desktop_ops) against the
# same work done by other programs, measured in the same run:
# - data_store + data_load of a 256 KiB value against python3 writing the
#   same bytes with fsync + os.replace and reading them back;
# - credential store/has/delete cycles through the Secret Service against
#   `secret-tool store`/`lookup`/`clear` runs, both on a private session bus
#   with its own unlocked gnome-keyring.
set -u
cd "$(dirname "$0")/../.." || exit 1
ops=$(realpath "${DESKTOP_OPS:-build/bench/desktop_ops}")
[ -x "$ops" ] || { echo "bench/desktop/production.sh: build $ops first" >&2; exit 1; }

if [ "${QX_BENCH_INSIDE:-}" != 1 ]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  mkdir -m 700 "$dir/home" "$dir/data" "$dir/runtime" "$dir/tmp" "$dir/appdata"
  # Interleaved rounds: the disk's flush time moves with the machine's load,
  # so each round measures all three one after the other; medians of rounds.
  n=${DATA_RUNS:-200}
  rounds=${DATA_ROUNDS:-5}
  size=$((256 * 1024))
  per=$((n / rounds))
  cat > "$dir/ref.py" <<'PY'
import os, sys, time
d, n, size, dirsync = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
text = ('"' + "v" * (size - 2) + '"').encode()
path, tmp = os.path.join(d, "ref.json"), os.path.join(d, ".ref.json.tmp")
start = time.perf_counter()
for _ in range(n):
    with open(tmp, "wb") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    if dirsync:
        fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)
    with open(path, "rb") as f:
        assert len(f.read()) == size
print("%.9f" % ((time.perf_counter() - start) / n))
PY
  median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  : > "$dir/q"; : > "$dir/p"; : > "$dir/pd"
  for ((k = 0; k < rounds; k++)); do
    "$ops" data "$dir/appdata" "$per" "$size" >> "$dir/q" || { echo "desktop_ops data failed" >&2; exit 1; }
    python3 "$dir/ref.py" "$dir/tmp" "$per" "$size" 0 >> "$dir/p"
    python3 "$dir/ref.py" "$dir/tmp" "$per" "$size" 1 >> "$dir/pd"
  done
  q=$(median < "$dir/q"); p=$(median < "$dir/p"); pd=$(median < "$dir/pd")
  ms() { awk -v x="$1" 'BEGIN { printf "%.3f", x * 1e3 }'; }
  echo "| production data, 256 KiB value, $rounds rounds of $per (median of rounds) | ms per store + load |"
  echo "|---|---|"
  echo "| data_store + data_load through the dispatcher (file and directory flushed) | $(ms "$q") |"
  echo "| python3: write, fsync, os.replace, read back (reference) | $(ms "$p") |"
  echo "| speed ratio (reference time / qx time) | $(awk -v a="$p" -v b="$q" 'BEGIN { printf "%.2f", a / b }') |"
  echo "| python3 as above plus the directory's fsync | $(ms "$pd") |"
  echo "| speed ratio against it | $(awk -v a="$pd" -v b="$q" 'BEGIN { printf "%.2f", a / b }') |"
  if command -v gnome-keyring-daemon > /dev/null && command -v secret-tool > /dev/null; then
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME="$dir/home" XDG_DATA_HOME="$dir/data" \
      XDG_RUNTIME_DIR="$dir/runtime" TMPDIR="$dir/tmp" QX_BENCH_INSIDE=1 BENCH_DIR="$dir" \
      dbus-run-session -- "$0" 2> /dev/null
  else
    echo "bench/desktop/production.sh: gnome-keyring or secret-tool missing; the credential figures are skipped" >&2
  fi
  exit 0
fi

printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets > /dev/null 2>&1 &
keyring=$!
trap 'kill $keyring; wait $keyring' EXIT
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
  string:org.freedesktop.secrets 2> /dev/null | grep -q "boolean true"; do sleep 0.1; done
n=${CREDENTIAL_RUNS:-100}
q=$("$ops" credentials "$BENCH_DIR/appdata" "$n") || { echo "desktop_ops credentials failed" >&2; exit 1; }
start=$(date +%s%N)
for ((i = 0; i < n; i++)); do
  printf 'secret-%d-0123456789abcdef' "$i" | secret-tool store --label=bench qx_app_data ref qx_credential_id "r$i"
  secret-tool lookup qx_app_data ref qx_credential_id "r$i" > /dev/null
  secret-tool clear qx_app_data ref qx_credential_id "r$i"
done
end=$(date +%s%N)
r=$(awk -v t=$((end - start)) -v n="$n" 'BEGIN { printf "%.9f", t / n / 1e9 }')
echo
echo "| credentials, $n cycles on a private gnome-keyring | ms per store + has + delete |"
echo "|---|---|"
echo "| credential_store + credential_has + credential_delete | $(awk -v x="$q" 'BEGIN { printf "%.3f", x * 1e3 }') |"
echo "| secret-tool store + lookup + clear (reference) | $(awk -v x="$r" 'BEGIN { printf "%.3f", x * 1e3 }') |"
echo "| speed ratio (reference time / qx time) | $(awk -v a="$r" -v b="$q" 'BEGIN { printf "%.2f", a / b }') |"
