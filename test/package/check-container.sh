#!/bin/bash
# What a package scenario runs first in its container (package-scenario@.service): checks that
# the container is what the scenarios ask of it rather than trusting it, then runs the scenario
# (inside.sh). systemd, PID 1 here, must have namespaces of its own where the machine has those of
# QM_HOST_NAMESPACES (pid, mount, UTS, network, cgroup), container= in its environment, and
# /proc/sys read-only.
# Usage: check-container.sh SCENARIO
#   with QM_HOST_NAMESPACES, the machine's namespaces as readlink names them
#   (pid:[4026531836] ...), in the environment.
set -euo pipefail
scenario=$1

fail() {
    echo "check-container.sh: $*" >&2
    exit 1
}

[ -n "$QM_HOST_NAMESPACES" ] || fail "QM_HOST_NAMESPACES is empty"
for host_namespace in $QM_HOST_NAMESPACES; do
    namespace=${host_namespace%%:*}
    own=$(readlink "/proc/1/ns/$namespace") || fail "cannot read the $namespace namespace of PID 1"
    [ "$own" != "$host_namespace" ] || fail "the container shares the $namespace namespace with the machine"
done
tr '\0' '\n' </proc/1/environ | grep -q '^container=.' ||
    fail "systemd in the container has no container= in its environment"
awk '$5 == "/proc/sys" { split($6, options, ","); if (options[1] == "ro") found = 1 }
     END { exit !found }' /proc/1/mountinfo ||
    fail "/proc/sys is writable in the container"
exec /checks/inside.sh "$scenario"
