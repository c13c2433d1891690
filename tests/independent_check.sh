#!/usr/bin/env bash
# Runs a test that needs programs or files from outside the repository.
#
# Usage: independent_check.sh WHAT INSTALL NEEDED... -- COMMAND [ARG...]
#
# NEEDED are commands (looked up on the PATH) or paths (containing a slash).
# When one is missing the test does not run: it is skipped (status 77, which
# CTest reports as skipped) with the reason, or, with TALVENMAR_ALL_CHECKS=1
# (scripts/run-tests and CI), it fails and names INSTALL, the command that
# installs what is missing.
set -euo pipefail

what=$1 install=$2
shift 2
missing=()
while (($#)) && [[ $1 != -- ]]; do
  if [[ $1 == */* ]]; then
    [[ -e $1 ]] || missing+=("$1")
  else
    command -v "$1" >/dev/null || missing+=("$1")
  fi
  shift
done
[[ ${1:-} == -- ]] || {
  echo "usage: independent_check.sh WHAT INSTALL NEEDED... -- COMMAND [ARG...]" >&2
  exit 2
}
shift

if ((${#missing[@]})); then
  if [[ ${TALVENMAR_ALL_CHECKS:-} == 1 ]]; then
    echo "FAILED: this test needs $what; missing: ${missing[*]}. Install it with: $install" >&2
    exit 1
  fi
  echo "SKIPPED: this test needs $what; missing: ${missing[*]} ($install installs it)"
  exit 77
fi
exec "$@"
