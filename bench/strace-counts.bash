# shellcheck shell=bash
# shellcheck disable=SC2154  # the variables are bench/run's
# Sourced by bench/run: what strace shows of a run of kelvarix, counted: the
# way a copy took, and the system calls of a removal. Uses bench/run's work,
# k, input and methods.

# method PLACE WHAT PREPARE ARGUMENT...: one run of kelvarix under strace, and
# what moved the bytes, from the calls counted: the clone (FICLONE),
# copy_file_range, the chunks' reads of 65,535 bytes; and the verification's
# reads of 512 KiB.
method() {
  local place=$1 what=$2 prepare=$3
  shift 3
  bash -c "$prepare"
  strace -f -s 0 -o "$work/trace" -e trace=ioctl,copy_file_range,read,write "$k" "$@" \
    >/dev/null 2>&1 || true
  awk -v place="$place" -v what="$what" '
    function size(b) {
      if (b >= 1048576) return sprintf("%.0f MiB", b / 1048576)
      if (b >= 1024) return sprintf("%.0f KiB", b / 1024)
      return b " B"
    }
    {
      rv = $0; sub(/.* = /, "", rv); ok = rv ~ /^[0-9]/; n = ok ? rv + 0 : 0
      err = rv; sub(/^-1 /, "", err); sub(/ .*/, "", err)
    }
    /(^|[ ])ioctl\(.*FICLONE/ { if (ok) clones++; else { refused++; why = err } }
    /(^|[ ])copy_file_range\(/ {
      if (ok) { ranges++; ranged += n } else { rangesRefused++; rangeWhy = err }
    }
    /(^|[ ])read\(.*, 65535\) +=/ { reads++; chunked += n }
    /(^|[ ])read\(.*, 524288\) +=/ { verifies++ }
    END {
      clone = clones ? "done" : refused ? "refused (" why ")" : "not tried"
      range = ranges ? ranges " (" size(ranged) ")" : "none"
      if (rangesRefused) range = (ranges ? range ", " : "") rangesRefused " refused (" rangeWhy ")"
      chunk = reads ? reads " (" size(chunked) ")" : "none"
      took = ""
      if (clones) took = "clone"
      if (ranged) took = took (took ? " + " : "") "copy_file_range"
      if (chunked) took = took (took ? " + " : "") "chunks"
      if (!took) took = "nothing moved"
      printf "| %s | %s | %s | %s | %s | %s | %s |\n", place, what, took, clone, range, chunk,
        verifies ? verifies : "—"
    }' "$work/trace" >>"$methods"
}

# syscalls LABEL COMMAND...: the system calls of one run, counted from a
# full trace (strace -c leaves out the calls it has no name for, getxattrat
# among them in older versions), into $work/calls.LABEL as "name count".
syscalls() {
  local label=$1
  shift
  strace -f -s 0 -o "$work/trace" "$@" <"$input" >/dev/null 2>&1 || true
  awk '
    /^[0-9]+ +[a-z_0-9]+\(/ {
      name = $2; sub(/\(.*/, "", name)
      if (name == "syscall_0x1d0") name = "getxattrat"
      if (name == "write" && $2 ~ /^write\(1,/) name = "write to standard output"
      count[name]++; all++
    }
    END { for (c in count) print c "\t" count[c]; print "all\t" all }' "$work/trace" \
    >"$work/calls.$label"
}
