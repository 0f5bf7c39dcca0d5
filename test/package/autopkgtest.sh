#!/usr/bin/env bash
# Runs the package's as-installed tests (debian/tests, DEP-8) with autopkgtest, against the
# built package, in a testbed of the package's architecture that boots systemd, is made anew
# wherever autopkgtest needs a clean one and is thrown away after the run: for this machine's
# architecture a podman container; for armhf a virtual machine, Debian's armhf kernel on an
# emulated Cortex-A7 (qemu-system-arm -M virt), booted by autopkgtest's qemu server. Prints
# autopkgtest's summary, and for the virtual machine the kernel release, machine, dpkg
# architecture and system state it reported at each boot; fails if any test did not pass, a
# skipped one included, but for those that debian/tests/control declares for other architectures.
# Usage: autopkgtest.sh DEB SOURCE-DIR EVIDENCE-DIR [SELECTION]...
#   DEB is the package, SOURCE-DIR the source tree it was built from, whose debian/tests are run.
#   SELECTION, autopkgtest's --test-name=NAME or --skip-test=NAME, runs some of them: several runs
#   of one package's tests, each in testbeds of its own, can go side by side.
#   EVIDENCE-DIR receives autopkgtest's log (autopkgtest.log), its summary and its --output-dir
#   (autopkgtest/: each test's output and artifacts, the testbed's packages).
# The testbed has no network. It holds, besides systemd, a local apt repository of what the
# package and the tests depend on, downloaded from Debian's archive and not installed
# (setup-autopkgtest-testbed.sh): autopkgtest installs each test's Depends from there as it would
# from the archive, and a dependency that the tests do not declare is missing when they run. Both
# testbeds are made from Debian trees of scripts/debian-tree.sh and kept for later runs.
set -euo pipefail
deb=$(realpath "$1")
source_dir=$(realpath "$2")
evidence=$(realpath "$3")
selection=("${@:4}")
here=$(dirname "$(realpath "$0")")
# shellcheck source=../../scripts/packages.sh
source "$here/../../scripts/packages.sh"
# shellcheck source=../../scripts/debian-tree.sh
source "$here/../../scripts/debian-tree.sh"
# shellcheck source=../leftovers.sh
source "$here/../leftovers.sh"

architecture=$(dpkg-deb --field "$deb" Architecture)
package=$(dpkg-deb --field "$deb" Package)

fail() {
    echo "autopkgtest.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root, to boot a testbed"

# The dependencies that the testbed may have to install: the package's own and the tests', but
# not the package itself (@).
depends=$(
    {
        dpkg-deb --field "$deb" Depends
        awk 'tolower($0) ~ /^depends:/ { sub(/^[^:]*:/, ""); on = 1; print; next }
             on && /^[ \t]/ { print; next }
             { on = 0 }' "$source_dir/debian/tests/control"
    } | tr ',' '\n' | sed -E 's/^[[:space:]]+|[[:space:]]+$//g' | grep -v -e '^$' -e '^@' |
        sort -u | paste -s -d, | sed 's/,/, /g'
)

# The podman image for this machine's architecture: systemd boots the testbed; apt-utils is the
# tool with which autopkgtest makes a repository of the package under test inside it. Sets server
# to autopkgtest's arguments for it.
podman_server() {
    require_packages autopkgtest podman runc
    debian_tree autopkgtest-testbed "$architecture" systemd,systemd-sysv,dbus,apt-utils \
        "$here/setup-autopkgtest-testbed.sh" "$depends"
    local image
    image=$(debian_tree_image)
    # podman's own defaults do not fit every host, nor the unit:
    #   runc, as crun refuses a host that mounts cgroup v1 controllers beside the unified
    #   hierarchy;
    #   limits of open files and processes that a host without CAP_SYS_RESOURCE can grant, as
    #   podman's own are higher;
    #   CAP_SYS_ADMIN, without which systemd leaves out the namespaces of the unit's sandbox
    #   (ProtectSystem=, PrivateTmp=, ...) and runs the service unprotected, and with which the
    #   restart tests add the cloud's network namespace;
    #   CAP_NET_ADMIN and CAP_NET_RAW, with which those tests' network managers, DHCP clients and
    #   server set up the veth pair between the device and the cloud, its addresses and links (the
    #   kernel loads the veth module, where it is one, at the pair's making, as it asks for
    #   rtnl-link-veth);
    #   no network to the outside, as on a device whose broker is out of reach;
    #   a label that names this run, by which its containers are removed when it ends, and one
    #   that names the checkout, by which the test command's next run removes them where this one
    #   was killed before it could (test/leftovers.sh).
    server=(podman --init "$image" -- --runtime=runc --ulimit=nofile=1024:1024
        --ulimit=nproc=4096:4096 --cap-add=SYS_ADMIN --cap-add=NET_ADMIN --cap-add=NET_RAW
        --network=none "--label=$run_label" "--label=$(leftover_container_label)")
    # autopkgtest leaves a container behind when its testbed fails as it starts (one that does not
    # boot, say), and so does a run that is ended: whatever the outcome, none of this run's stays.
    trap remove_containers EXIT
}

remove_containers() {
    podman ps --all --quiet --filter "label=$run_label" |
        xargs --no-run-if-empty podman rm --force >/dev/null
}

# What the tests that run in the armhf virtual machine install, and the package's own Depends, but
# not the package: installed in the machine's image, where autopkgtest finds them in place rather
# than installing them under emulation at each boot. The podman testbed installs them from
# nothing, so that a dependency the tests leave out is missing there. autopkgtest's own reading of
# debian/tests/control says which tests run on armhf (their Architecture: field).
armhf_tests_depends() {
    {
        dpkg-deb --field "$deb" Depends | tr ',' '\n'
        /usr/bin/python3 - "$source_dir" "$package" <<'PYTHON'
import contextlib, os, sys
sys.path.insert(0, "/usr/share/autopkgtest/lib")
import testdesc
capabilities = {"isolation-container", "isolation-machine", "root-on-testbed", "revert",
                "revert-full-system"}
# It reports each test that armhf leaves out, which is autopkgtest's to say when it runs.
with open(os.devnull, "w") as nowhere, contextlib.redirect_stdout(nowhere):
    tests, _ = testdesc.parse_debian_source(sys.argv[1], capabilities, "armhf")
for test in tests:
    print("\n".join(d for d in test.depends if d != sys.argv[2]))
PYTHON
    } | sed -E 's/^[[:space:]]+|[[:space:]]+$//g' | grep -v '^$' | sort -u | paste -s -d, |
        sed 's/,/, /g'
}

# The armhf virtual machine; sets server to autopkgtest's arguments for it, setup to a command
# that reports, at each boot, what the testbed is, report to what each report must be (Debian's
# armhf kernel on a 32-bit ARM core, an armhf system, and every unit of its boot started), and
# around to what autopkgtest runs within:
#   a higher priority than the checks beside it: the emulated core, on one processor, is the
#   run's longest path, which the others, ready to wait, should not lengthen;
#   a lock, as two runs of the qemu server that start at once choose the same port for its ssh
#   forwarding, and the second fails ("Could not set up host forwarding rule");
#   a mount namespace in which /etc/timezone is empty: the server copies the machine's time zone
#   into the guest at each boot with dpkg-reconfigure tzdata and gives that 30 s, which the
#   emulated core on a loaded machine can exceed ("VirtSubproc.Timeout: 30" in setup_config).
#   The guest keeps UTC.
#   a PID namespace, whose processes all end when its first one, the shell, does, as soon as
#   autopkgtest ends or the run is ended: no virtual machine of the run outlives it. The shell
#   stays the first, rather than autopkgtest, which would ignore the signals that end the run.
# qemu's options: the kernel without LPAE claims the PCI host only below 4 GiB (highmem=off);
# the guest's clock follows the count of its instructions, 2 ns each (shift=1, the board's too),
# and skips the time in which the guest waits (sleep=off), so that the restart test's five
# minutes pass in seconds and what the guest measures does not depend on the machine's load
# (shift=auto slows the guest's clock to the emulation's pace: a loaded machine's stop took 2986
# ms of it, against 2 ms on a quiet one); the server's
# network card, which the guest leaves unconfigured, without the boot ROM that only PC firmware
# uses. The server splits the options on blanks: the kernel's command line is one word.
qemu_arm_server() {
    require_packages autopkgtest qemu-system-arm qemu-utils
    local vm
    # On a new machine the image is made first, under the emulator: as the machine, ahead of the
    # rest.
    vm=$(nice -n -5 "$here/arm-vm-image.sh" "$depends" "$(armhf_tests_depends)")
    server=(qemu --boot=none --qemu-architecture=arm --dpkg-architecture=armhf
        --timeout-reboot=400 --qemu-options="-machine virt,highmem=off -cpu cortex-a7
        -kernel $vm/vmlinuz -initrd $vm/initrd.img -append root=/dev/vda
        -icount shift=1,sleep=off -global virtio-net-pci.romfile=" "$vm/root.img")
    local says='$(uname -r -m) $(dpkg --print-architecture) $(systemctl is-system-running --wait)'
    setup=(--setup-commands="echo \"testbed: $says\"")
    report='testbed: [^ ]*-armmp armv7l armhf running'
    around=(nice -n -5 flock /run/lock/qm-connectivity-watchdog-arm-vm unshare --mount --pid --fork
        --kill-child --mount-proc -- sh -c
        '[ ! -e /etc/timezone ] || mount --bind /dev/null /etc/timezone; "$@"' sh)
}

# What the tests that run in the amd64 virtual machine alone install (those that need a machine of
# their own: the radio's), as autopkgtest reads debian/tests/control, and the package's own
# Depends, but not the package, nor systemd-resolved, which takes /etc/resolv.conf over as it is
# installed and so is left to the one test that uses it: installed in the machine's image.
machine_tests_depends() {
    {
        dpkg-deb --field "$deb" Depends | tr ',' '\n'
        /usr/bin/python3 - "$source_dir" "$package" "$architecture" <<'PYTHON'
import contextlib, os, sys
sys.path.insert(0, "/usr/share/autopkgtest/lib")
import testdesc
with open(os.devnull, "w") as nowhere, contextlib.redirect_stdout(nowhere):
    tests, _ = testdesc.parse_debian_source(
        sys.argv[1], {"isolation-machine", "root-on-testbed", "revert", "revert-full-system"},
        sys.argv[3])
for test in tests:
    if "isolation-machine" in test.restrictions:
        print("\n".join(d for d in test.depends if d not in (sys.argv[2], "systemd-resolved")))
PYTHON
    } | sed -E 's/^[[:space:]]+|[[:space:]]+$//g' | grep -v '^$' | sort -u | paste -s -d, |
        sed 's/,/, /g'
}

# The amd64 virtual machine of the tests on a simulated radio, which need a kernel with
# mac80211_hwsim and sch_netem: Debian's amd64 kernel, booted by autopkgtest's qemu server on an
# emulated processor (qemu-system-x86_64-tcg), one core. Sets server, setup
# and report as qemu_arm_server does; around runs it in a PID namespace of its own, as that one's
# does, and in a network namespace of its own too, whose loopback the server's ssh forwarding
# binds: no port it chooses is another run's, so that no lock holds it behind the armhf machine.
# The service's minutes pass fast under libfaketime there: the guest's clock is the machine's.
qemu_amd64_server() {
    require_packages autopkgtest qemu-system-x86 qemu-utils
    local vm
    vm=$("$here/wifi-vm-image.sh" "$depends" "$(machine_tests_depends)")
    server=(qemu --boot=none --qemu-architecture=x86_64 --dpkg-architecture=amd64
        "--qemu-command=$here/qemu-system-x86_64-tcg" --timeout-reboot=300
        --qemu-options="-cpu max -kernel $vm/vmlinuz -initrd $vm/initrd.img
        -append root=/dev/vda -global virtio-net-pci.romfile=" "$vm/root.img")
    local says='$(uname -r -m) $(dpkg --print-architecture) $(systemctl is-system-running --wait)'
    setup=(--setup-commands="echo \"testbed: $says\"")
    report='testbed: [^ ]*-amd64 x86_64 amd64 running'
    around=(unshare --net --mount --pid --fork --kill-child --mount-proc -- sh -c
        'ip link set lo up && { [ ! -e /etc/timezone ] || mount --bind /dev/null /etc/timezone; } &&
         "$@"' sh)
}

setup=()
report=
around=()
run_label=qm-connectivity-watchdog.autopkgtest=$(cat /proc/sys/kernel/random/uuid)
case "$architecture" in
"$(dpkg --print-architecture)") if [ "${selection[0]:-}" = --virtual-machine ]; then
    selection=("${selection[@]:1}")
    qemu_amd64_server
else
    podman_server
fi ;;
armhf) qemu_arm_server ;;
*) fail "no testbed for $architecture packages" ;;
esac

run_autopkgtest() {
    status=0
    "${around[@]}" autopkgtest --output-dir="$evidence/autopkgtest" --summary="$evidence/summary" \
        "${setup[@]}" "${selection[@]}" "$deb" "$source_dir/" -- "${server[@]}" \
        >"$evidence/autopkgtest.log" 2>&1 ||
        status=$?
}
run_autopkgtest
# Status 16 is the testbed's failure, not a test's. The qemu server gives the guest's shell fixed
# seconds to answer as it sets up each boot ("VirtSubproc.Timeout: 5" in setup_config), which an
# emulated core on a loaded machine can exceed: such a run is made once more, its evidence kept
# aside. A testbed that a test breaks fails both.
if [ "$status" -eq 16 ]; then
    rm -rf "$evidence/first-attempt"
    mkdir "$evidence/first-attempt"
    for kept in autopkgtest autopkgtest.log summary; do
        [ ! -e "$evidence/$kept" ] || mv "$evidence/$kept" "$evidence/first-attempt/"
    done
    echo "autopkgtest.sh: the testbed failed ($(grep -m 1 'ERROR: testbed failure' \
        "$evidence/first-attempt/autopkgtest.log" || echo "status 16")); once more, the first" \
        "attempt kept in $evidence/first-attempt/"
    run_autopkgtest
fi
# Status 2 is a skipped test. The tests that debian/tests/control declares for other architectures
# (Architecture:), and in a container those that need a machine of their own (isolation-machine,
# the simulated radio's), are skipped by design; any other skip fails as a failure does.
declared_skips=(-e "^[^ ]* *SKIP Test declares architecture as not supported: $architecture\$")
[ "${server[0]}" != podman ] || declared_skips+=(
    -e '^wifi-[^ ]* *SKIP Test restriction "isolation-machine" requires testbed capability "isolation-machine"$')
if [ "$status" -eq 2 ] && [ -s "$evidence/summary" ] &&
    ! grep -v -e '^[^ ]* *PASS' "${declared_skips[@]}" "$evidence/summary" >/dev/null; then
    status=0
fi
reports=$(grep '^testbed: ' "$evidence/autopkgtest.log" || true)
[ -z "$reports" ] || echo "$reports"
cat "$evidence/summary" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
    tail -30 "$evidence/autopkgtest.log" >&2
    # What the failed tests wrote to standard error; a test that passes writes nothing there.
    for complaint in "$evidence"/autopkgtest/*-stderr; do
        if [ -s "$complaint" ]; then
            echo "--- ${complaint##*/}:" >&2
            cat "$complaint" >&2
        fi
    done
    fail "autopkgtest exited with $status: a test failed or was skipped, or the testbed failed"
fi
if [ -n "$report" ] && { [ -z "$reports" ] || grep -vx "$report" <<<"$reports" >/dev/null; }; then
    fail "a boot of the testbed did not report '$report'"
fi
