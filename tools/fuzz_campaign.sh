#!/usr/bin/env bash
# The full fuzz campaign, too large for the test suite: 10 000 calls of the
# exported functions and the methods on their results (tools/fuzz_interface.R,
# 20 batches of 500: every refusal must name an argument and leave R's
# generator where it was) and 10 000 calls of every registered routine
# (tools/fuzz.R, 5 batches of 2000), from one seed. Each script prints its
# counts; the campaign fails on a crash or a problem of either.
#   bash tools/fuzz_campaign.sh [--seed S] [--lib L]
set -uo pipefail
cd "$(dirname "$0")/.."
seed=$(( $(date +%s) % 100000 ))
lib=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seed) seed=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    *) echo "fuzz_campaign: unknown option $1" >&2; exit 2 ;;
  esac
done
lib_args=()
[ -n "$lib" ] && lib_args=(--lib "$lib")
status=0
echo "== the exported functions and the result methods (seed $seed)"
Rscript tools/fuzz_interface.R --batches 20 --calls 500 --seed "$seed" "${lib_args[@]}" || status=1
echo "== the registered routines (seed $seed)"
Rscript tools/fuzz.R --batches 5 --calls 2000 --seed "$seed" "${lib_args[@]}" || status=1
exit $status
