#!/usr/bin/env bash
# A single-node Slurm cluster on this host, for the replicates that run
# through future.batchtools (tests/testthat/test-slurm.R, the vignette,
# bench/slurm.R).
#   bash tools/slurm.sh start   installs slurm-wlm and munge when missing,
#                               writes a munge key and /etc/slurm/slurm.conf
#                               (this host, its cores and memory), starts
#                               munged, slurmctld and slurmd directly (no
#                               systemd, no cgroup plugins) and waits until
#                               sinfo shows the node idle
#   bash tools/slurm.sh stop    stops the daemons that start started, by their
#                               pid files, and removes the configuration
# Exits non-zero, with the daemon's own message, when something fails.
set -euo pipefail

state=/var/lib/corvane-slurm        # controller state, spool, logs, pid files
conf=/etc/slurm/slurm.conf          # where Slurm's commands look for it
marker="# written by corvane's tools/slurm.sh"
munge_key=/etc/munge/munge.key
munge_pid=/run/munge/munged.pid

fail() {
  echo "slurm: $*" >&2
  exit 1
}

# ---- Packages -----------------------------------------------------------------

install_missing() {
  local missing=()
  for pkg in slurm-wlm munge; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ "${#missing[@]}" -eq 0 ] && return
  echo "slurm: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
}

# ---- Daemons ------------------------------------------------------------------

# Whether process $1 is alive and is the program $2.
alive() {
  [ -n "$1" ] && [ -r "/proc/$1/comm" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

# Whether the process in pid file $1 is alive and is the program $2.
running() {
  [ -s "$1" ] && alive "$(cat "$1")" "$2"
}

# The daemon's own account of a failure: the last errors in its log (less
# the MPI plugins it cannot load and the state files a fresh controller does
# not have), else the log's tail.
log_of() {
  local log="$state/$1.log"
  [ -s "$log" ] || return 0
  local lines errors
  lines=$(grep -vE "pmix|MPI:|state (save )?file" "$log" || true)
  errors=$(grep -E "error|fatal" <<<"$lines" | tail -n 5 || true)
  echo "${errors:-$(tail -n 3 <<<"$lines")}"
}

authenticates() {
  munge -n 2>/dev/null | unmunge >/dev/null 2>&1
}

start_munge() {
  authenticates && return
  for dir in /etc/munge /run/munge /var/log/munge /var/lib/munge; do
    mkdir -p "$dir"
    chown munge:munge "$dir"
  done
  chmod 700 /etc/munge /var/log/munge
  if [ ! -s "$munge_key" ]; then
    dd if=/dev/urandom of="$munge_key" bs=1024 count=1 status=none
  fi
  chown munge:munge "$munge_key"
  chmod 400 "$munge_key"
  local out
  out=$(runuser -u munge -- munged 2>&1) || fail "munged did not start: $out"
  touch "$state/munged.started"
  authenticates || fail "munge does not authenticate: $(munge -n 2>&1 | unmunge 2>&1 | tail -n 3)"
}

write_conf() {
  if [ -e "$conf" ] && ! grep -qxF "$marker" "$conf"; then
    fail "$conf exists and was not written by this script; move it away to use this cluster"
  fi
  local host cpus memory
  host=$(hostname -s)
  cpus=$(nproc)
  # slurmd drains a node that has less memory than it is said to have
  memory=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
  mkdir -p "$(dirname "$conf")"
  cat >"$conf" <<CONF
$marker
ClusterName=corvane
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
MpiDefault=none
StateSaveLocation=$state/ctld
SlurmdSpoolDir=$state/d
SlurmctldPidFile=$state/slurmctld.pid
SlurmdPidFile=$state/slurmd.pid
SlurmctldLogFile=$state/slurmctld.log
SlurmdLogFile=$state/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MailProg=/bin/true
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
}

# Starts daemon $1 (slurmctld or slurmd) unless it runs, then waits for
# `$2` (a command) to succeed while the daemon is alive.
start_daemon() {
  local name=$1 ready=$2 out
  running "$state/$name.pid" "$name" && return
  rm -f "$state/$name.log"
  out=$("$name" 2>&1) || fail "$name did not start: $out $(log_of "$name")"
  for _ in $(seq 1 60); do
    if eval "$ready" >/dev/null 2>&1; then return; fi
    # the daemon writes its pid file once it has forked
    if [ -s "$state/$name.pid" ] && ! running "$state/$name.pid" "$name"; then
      fail "$name stopped: $(log_of "$name")"
    fi
    sleep 0.5
  done
  fail "$name did not answer within 30 s: $(log_of "$name")"
}

node_state() {
  sinfo -h -N -o %T 2>/dev/null | head -n 1
}

# Waits for the node to be idle; a node the controller refused (invalid,
# drained or down) fails at once, with the controller's reason. A node still
# completing the jobs of a slurmd that died takes up to a minute or so.
wait_idle() {
  local node=""
  for _ in $(seq 1 240); do
    node=$(node_state)
    case "$node" in
      idle) return ;;
      inval*|drain*|down*) break ;;
    esac
    sleep 0.5
  done
  fail "the node is '${node:-not listed}', not idle: $(log_of slurmctld) $(log_of slurmd)"
}

start() {
  install_missing
  mkdir -p "$state"
  start_munge
  write_conf
  if ! running "$state/slurmctld.pid" slurmctld; then
    # a fresh controller: no jobs or node states of an earlier run
    rm -rf "$state/ctld" "$state/d"
  fi
  mkdir -p "$state/ctld" "$state/d"
  start_daemon slurmctld "scontrol ping | grep -q UP"
  start_daemon slurmd "[ -n \"\$(node_state)\" ]"
  wait_idle
  echo "slurm: node $(hostname -s) idle, $(nproc) CPUs"
}

# ---- Stopping -----------------------------------------------------------------

# Stops the process in pid file $1 (program $2): TERM, then KILL after 10 s.
# The daemons remove their pid file before they have exited, so the wait
# follows the process.
stop_daemon() {
  running "$1" "$2" || return 0
  local pid
  pid=$(cat "$1")
  kill "$pid"
  for _ in $(seq 1 20); do
    alive "$pid" "$2" || return 0
    sleep 0.5
  done
  kill -9 "$pid" 2>/dev/null || true
}

stop() {
  stop_daemon "$state/slurmd.pid" slurmd
  stop_daemon "$state/slurmctld.pid" slurmctld
  if [ -e "$state/munged.started" ]; then
    stop_daemon "$munge_pid" munged
    rm -f "$state/munged.started"
  fi
  if [ -e "$conf" ] && grep -qxF "$marker" "$conf"; then rm -f "$conf"; fi
  echo "slurm: stopped"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) fail "usage: bash tools/slurm.sh start|stop" ;;
esac
