# Sourced by the server benchmarks (bench/web, bench/net): sets the arrays
# server_pin and load_pin (taskset prefixes, empty when unpinned).
#   SERVER_CPUS=0-3 LOAD_CPUS=4-7   each side its own taskset list
#   CPUS=0-7                        split in two halves: servers first, load generators second
server_pin=() load_pin=()
if [ -n "${CPUS:-}" ] && [ -z "${SERVER_CPUS:-}${LOAD_CPUS:-}" ]; then
  read -ra cpu_list <<< "$(python3 -c 'import sys
cpus = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus += list(range(int(a), int(b or a) + 1))
print(" ".join(map(str, cpus)))' "$CPUS")"
  half=$(( ${#cpu_list[@]} / 2 ))
  if [ "$half" -lt 1 ]; then echo "CPUS needs at least two CPUs" >&2; exit 1; fi
  SERVER_CPUS=$(IFS=,; echo "${cpu_list[*]:0:$half}")
  LOAD_CPUS=$(IFS=,; echo "${cpu_list[*]:$half}")
fi
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")
