#!/usr/bin/env bash
# The setup step of the Debian 12 tree that the package scenarios boot (scenario.sh): the
# container's host name, which sudo must resolve so as not to complain.
# Usage: setup-scenario-tree.sh ROOT HOSTNAME
set -euo pipefail
root=$1
hostname=$2
echo "$hostname" >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$hostname" >"$root/etc/hosts"
