# shellcheck shell=bash
# shellcheck disable=SC2154  # the variables are bench/run's
# Sourced by bench/run: the page it writes, docs/benchmarks.md, from what the
# run gathered (the rows, the sparse, method, call and memory tables) and
# bench/benchmarks-head.md and -tail.md around them.

# write_page: writes docs/benchmarks.md; $elapsed is the run's time in seconds.
write_page() {
  local floor_note rounds
  # Where the bare walk itself is above its target, the target is below what
  # any walk that describes each entry costs.
  floor_note=$(cat "$rows"/*-floor 2>/dev/null | awk -F'|' '$7 ~ /no/ {
    gsub(/^ +| +$/, "", $2); gsub(/^ +| +$/, "", $3); sub(/^floor: the bare walk, /, "", $2)
    printf "%s%s (%s)", (n++ ? "; " : ""), $2, $3 }')

  {
    cat bench/benchmarks-head.md
    echo
    echo "## Machine and method"
    echo
    echo "- $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
    echo "- $(awk '/MemTotal/ { printf "%.1f GiB memory", $2 / 1048576 }' /proc/meminfo)"
    echo "- Linux $(uname -r); $(cp --version | head -n 1); $(strace -V | head -n 1)"
    echo "- File systems:$(for p in "${places[@]}"; do printf ' %s;' "${kind_of[$p]}"; done | sed 's/;$//')"
    for reason in "${left_out[@]}"; do echo "- Left out: $reason"; done
    rounds="$runs rounds"
    [ "$runs" -eq 1 ] && rounds="1 round"
    echo "- $rounds after one warm-up round, the commands taking turns in each;" \
      "$(date -u +%Y-%m-%d); the whole run took $((elapsed / 60)) min"
    [ "$runs" -lt 3 ] && echo "- With so few rounds a median is hardly more than one run: a check that" \
      "the script works, not figures to judge by."
    [ -n "$kb" ] && echo "- \"before\": kelvarix built from $(git rev-parse --short "$before"), timed in the same rounds"
    echo "- Times are medians. A ratio is the timed command ÷ the other command, taken in each round;"
    echo "  the page gives the median ratio and, in brackets, the lowest and the highest. The last"
    echo "  column says whether the median ratio is within the target."
    echo "- Every command starts after a \`sync\` and its own preparation (the destination removed,"
    echo "  or put back as a copy of its own for a replacement; the tree made again); for a cold"
    echo "  cache the preparation ends with \`echo 3 > /proc/sys/vm/drop_caches\`."
    echo
    echo "## Time"
    echo
    echo "| comparison | file system | timed: median | others: median, ratio (spread) | target | within |"
    echo "|---|---|---|---|---|---|"
    cat "$rows"/*
    if [ -n "$floor_note" ]; then
      echo
      echo "The bare walk (\`bench/bare_walk.cc\`) is itself above 1.2 × \`rm -rfv\` here: $floor_note."
      echo "There the target is below the floor that the listing's contract sets: a status and an"
      echo "attribute read for every entry, which \`rm\` does not make."
    fi
    echo
    echo "## Sparse file: what the copy allocates"
    echo
    echo "The 5 GiB file holds 4 MiB of data, 2 MiB at each end. Allocation from \`du -k\` after a \`sync\`."
    echo
    echo "| file system | source | kelvarix's copy | cp --preserve=all's copy | target | within |"
    echo "|---|---|---|---|---|---|"
    cat "$sparse"
    echo
    echo "## The way each copy took"
    echo
    echo "One run of kelvarix under \`strace -f -e trace=ioctl,copy_file_range,read,write\`, its"
    echo "calls counted: the clone (FICLONE), the copy_file_range calls and the bytes they moved,"
    echo "the chunks' reads of 65,535 bytes and what they read (one read of nothing ends every"
    echo "copy), and the verification's reads of 512 KiB, of both files (one read of nothing"
    echo "each ends it)."
    echo
    echo "| file system | copy | moved by | clone | copy_file_range calls | chunk reads | verification reads |"
    echo "|---|---|---|---|---|---|---|"
    cat "$methods"
    if [ -s "$calls" ]; then
      echo
      echo "## System calls of a removal"
      echo
      echo "The flat tree (19,998 files in one directory) removed once on $calls_place by each, under"
      echo "\`strace -f\`, every call counted."
      echo
      echo "| system call | kelvarix | bare walk | rm -rfv |"
      echo "|---|---|---|---|"
      cat "$calls"
    fi
    echo
    echo "## Peak memory (maximum resident set size of one run)"
    echo
    echo "| run | file system | kelvarix | other | target |"
    echo "|---|---|---|---|---|"
    cat "$memory"
    [ -f bench/benchmarks-tail.md ] && { echo; cat bench/benchmarks-tail.md; }
  } >docs/benchmarks.md
}
