#!/usr/bin/env bash
# Runs one scenario of the package's life under a real systemd (inside.sh has the checks): boots a
# Debian 12 tree with systemd-nspawn, systemd as PID 1 of its own PID, mount, UTS, network and
# cgroup namespaces, in a fresh copy of the tree (its changes go to a tmpfs over it and are gone
# when it ends), with no network. Once the system is up, the unit package-scenario@SCENARIO runs
# the scenario, and its end ends the container: systemd-nspawn's exit status is the scenario's.
# Usage: scenario.sh SCENARIO PACKAGES-DIR EVIDENCE-DIR
#   PACKAGES-DIR holds a directory for each package the scenario installs (new/, newer/,
#   short-bound/, cpack/), with its .deb.
#   EVIDENCE-DIR receives the container's console (console.log) and its journal (journal/, read
#   with journalctl --directory).
# The tree is made by scripts/debian-tree.sh and kept for later runs. Run as root.
set -euo pipefail
scenario=$1
packages=$(realpath "$2")
evidence=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
# shellcheck source=../../scripts/debian-tree.sh
source "$here/../../scripts/debian-tree.sh"
# shellcheck source=../runner/leftovers.sh
source "$here/../runner/leftovers.sh"
# The package's own tests, whose helpers the checks inside share.
dep8=$(realpath "$here/../../debian/tests")
# Past the unit's own bound, for a container that never gets as far as the scenario.
container_bound=20m

testbed=$here/../testbeds/scenario.testbed
debian_tree "$testbed"
hostname=$(testbed_field "$testbed" hostname)

# Without a unit of its own (--keep-unit: no systemd on the machine to give it one), systemd-nspawn
# puts the container into the cgroup "payload" below its own. Containers started from one cgroup,
# as by two runs at once, would share it: each systemd would see the other's processes in its
# units, and fail to kill a unit's cgroup ("Input/output error") when it stops one. So each
# container starts from a new cgroup of its own, in each hierarchy that systemd-nspawn uses: the
# unified one, and systemd's named one where the machine mounts that beside it.
container_cgroups=()
while IFS=: read -r _ controllers path; do
    case "$controllers" in
    '') mount=$(findmnt --noheadings --types cgroup2 --output TARGET | head -n 1) ;;
    name=systemd)
        mount=$(findmnt --noheadings --types cgroup --output TARGET,OPTIONS |
            awk '$2 ~ /(^|,)name=systemd(,|$)/ { print $1; exit }')
        ;;
    *) continue ;;
    esac
    container_cgroups+=("$mount${path%/}/$(leftover_cgroup_prefix)$$")
done </proc/self/cgroup
mkdir "${container_cgroups[@]}"
# Once the container has ended, they are empty; when the check is ended before it, its processes
# are ended with them.
trap 'cgroups_remove "${container_cgroups[@]}"' EXIT

# What the scenario checks the container's namespaces against.
host_namespaces=$(for namespace in pid mnt uts net cgroup; do readlink "/proc/self/ns/$namespace"; done)
rm -rf "$evidence/journal" "$evidence/testbed"
mkdir -p "$evidence/journal"
# With QM_KEEP_FAILED=1 the container boots a copy of the tree in the evidence (testbed/), kept
# where the scenario fails, in place of the copy in memory that goes with the container.
root=(--directory="$tree" --volatile=overlay)
if [ "${QM_KEEP_FAILED:-}" = 1 ]; then
    cp -a --reflink=auto "$tree" "$evidence/testbed"
    root=(--directory="$evidence/testbed")
fi
echo "--- under systemd: $scenario" >&2
status=0
(
    for cgroup in "${container_cgroups[@]}"; do
        echo "$BASHPID" >"$cgroup/cgroup.procs"
    done
    # The journal goes to the evidence, which --link-journal=no leaves to the bind mount.
    exec timeout --foreground --kill-after=2m "$container_bound" systemd-nspawn --quiet "${root[@]}" \
        --register=no --keep-unit --private-network --machine="$hostname" \
        --link-journal=no --bind="$evidence/journal:/var/log/journal" \
        --bind-ro="$packages:/packages" --bind-ro="$here:/checks" --bind-ro="$dep8:/dep8" \
        --bind-ro="$here/package-scenario@.service:/etc/systemd/system/package-scenario@.service" \
        --setenv=QM_HOST_NAMESPACES="${host_namespaces//$'\n'/ }" \
        --boot systemd.wants="package-scenario@$scenario.service"
) >"$evidence/console.log" 2>&1 </dev/null || status=$?

# The scenario's own lines.
journalctl --directory="$evidence/journal" --no-pager -o cat -u "package-scenario@$scenario.service" >&2 ||
    true
case "$status" in
0) echo "scenario.sh: the container of $scenario ended with status 0" >&2 ;;
124 | 137) echo "scenario.sh: the container of $scenario did not end within $container_bound" >&2 ;;
*) echo "scenario.sh: $scenario failed: the container ended with status $status" >&2 ;;
esac
if [ -d "$evidence/testbed" ]; then
    if [ "$status" -eq 0 ]; then
        rm -rf "$evidence/testbed"
    else
        echo "QM_KEEP_FAILED: the scenario's tree is kept, as the container left it: $evidence/testbed"
        echo "  enter it:  systemd-nspawn --directory=$evidence/testbed --machine=$hostname" \
            "--private-network --register=no --keep-unit (a shell; --boot boots it)"
        echo "  its journal: journalctl --directory=$evidence/journal"
        echo "  remove it: rm -rf $evidence/testbed"
    fi
fi
exit "$status"
