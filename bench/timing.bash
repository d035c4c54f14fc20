# shellcheck shell=bash
# shellcheck disable=SC2154  # the variables are bench/run's
# Sourced by bench/run: the timing. Each comparison runs in rounds, its
# commands taking turns; a row of the time table gives each command's median
# and the ratios per round. Uses bench/run's runs, work, k and kb.

ms() { awk -v n="$1" 'BEGIN { printf "%.1f ms", n / 1e6 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median_of() { tr ' ' '\n' <<<"$1" | grep . | median; }
# The per-round ratios a[i] / b[i], one a line.
per_round() {
  paste <(tr ' ' '\n' <<<"$1" | grep .) <(tr ' ' '\n' <<<"$2" | grep .) |
    awk '{ printf "%.4f\n", $1 / $2 }'
}
# The median of the per-round ratios, and their spread.
ratios() {
  per_round "$1" "$2" >"$work/ratios"
  local mid low high
  mid=$(median <"$work/ratios")
  low=$(sort -g "$work/ratios" | head -n 1)
  high=$(sort -g "$work/ratios" | tail -n 1)
  awk -v m="$mid" -v l="$low" -v h="$high" 'BEGIN { printf "%.2f (%.2f–%.2f)", m, l, h }'
}

# peak resident set size in KiB of one run of a program (no shell in
# between), with standard input from $input
input=/dev/null
peak() {
  /usr/bin/time -f %M -o "$work/peak" "$@" <"$input" >/dev/null 2>&1 || true
  tail -n 1 "$work/peak"
}

# measure PREPARE LABEL COMMAND [LABEL COMMAND]...: runs each command RUNS
# times after a warm-up round, the commands taking turns within each round;
# PREPARE runs before every command, untimed. times[LABEL] gets the times
# in nanoseconds, one a round. Each command must succeed.
declare -A times
measure() {
  local prepare=$1
  shift
  local labels=() commands=() i round begin end
  times=()
  while [ $# -gt 0 ]; do
    labels+=("$1")
    commands+=("$2")
    times[$1]=""
    shift 2
  done
  for ((round = 0; round <= runs; round++)); do
    for ((i = 0; i < ${#commands[@]}; i++)); do
      bash -c "$prepare" || { echo "failed: $prepare" >&2; exit 1; }
      begin=$(date +%s%N)
      bash -c "${commands[i]}" || { echo "failed: ${commands[i]}" >&2; exit 1; }
      end=$(date +%s%N)
      [ "$round" -gt 0 ] && times[${labels[i]}]+="$((end - begin)) "
    done
  done
}

# row SECTION NAME PLACE SUBJECT TARGET PEER...: a line of the time table
# from the last measure: SUBJECT's median, then each peer's median and the
# ratio SUBJECT ÷ peer (median of the rounds, and spread). TARGET is "LIMIT
# PEER" (the median ratio to PEER may be at most LIMIT) or a text. Rows are
# gathered by SECTION, so that a comparison stands together for every file
# system.
row() {
  local section=$1 name=$2 place=$3 subject=$4 target=$5
  shift 5
  local line separator=" " peer met="—"
  line="| $name | $place | $subject: $(ms "$(median_of "${times[$subject]}")") |"
  for peer in "$@"; do
    [ -n "${times[$peer]:-}" ] || continue
    line+="$separator$peer: $(ms "$(median_of "${times[$peer]}")"),"
    line+=" ratio $(ratios "${times[$subject]}" "${times[$peer]}")"
    separator="; "
  done
  if [[ $target =~ ^([0-9.]+)\ (.+)$ ]]; then
    local limit=${BASH_REMATCH[1]} against=${BASH_REMATCH[2]} mid
    mid=$(per_round "${times[$subject]}" "${times[$against]}" | median)
    met=$(awk -v m="$mid" -v l="$limit" 'BEGIN { print (m <= l) ? "yes" : "no" }')
    target="≤ $limit × $against"
  fi
  echo "$line | $target | $met |" >>"$rows/$section"
  echo "bench/run:   $name ($place): $met"
}

# The commands for kelvarix and, with --before, for the earlier revision:
# "KELVARIX" in the template stands for the binary.
with_before() {
  local template=$1
  shift
  printf '%s\0%s\0' kelvarix "${template//KELVARIX/$k}"
  [ -n "$kb" ] && printf '%s\0%s\0' before "${template//KELVARIX/$kb}"
  return 0
}
# measure_ours PREPARE TEMPLATE [LABEL COMMAND]...
measure_ours() {
  local prepare=$1 template=$2
  shift 2
  local ours=()
  mapfile -d '' ours < <(with_before "$template")
  measure "$prepare" "${ours[@]}" "$@"
}
