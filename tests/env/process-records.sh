# Records of started processes, sourced by the scripts that start servers
# (swift.sh, scripts/run). A pid file holds "PID START", START being the
# process's start time since boot: with the pid it names one process for
# good, so a pid reused after a restart is never taken for the recorded one.

# Bash alone, no helper programs: every test process that takes a lease on
# the object store passes here several times.

# stat_fields PID: the fields of /proc/PID/stat after the command name
# (state first); fails when the process is gone.
stat_fields() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  echo "${line##*) }"
}

# pid_alive PID: the process lives (a zombie counts as gone).
pid_alive() {
  [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null || return 1
  local fields
  fields=$(stat_fields "$1") || return 1
  [[ "${fields%% *}" != Z ]]
}

# proc_start PID: its start time (clock ticks since boot).
proc_start() {
  local fields
  fields=$(stat_fields "$1") || return 0
  read -ra fields <<<"$fields"
  echo "${fields[19]}"
}

# save_pid FILE PID / owned_pid FILE: owned_pid prints the pid only while
# that very process lives.
save_pid() { echo "$2 $(proc_start "$2")" >"$1"; }
owned_pid() {
  local pid start
  read -r pid start <"$1" 2>/dev/null || return 1
  pid_alive "$pid" && [[ "$(proc_start "$pid")" == "$start" ]] || return 1
  echo "$pid"
}
