#!/usr/bin/env bash
# Runs the package's as-installed tests (debian/tests, DEP-8) with autopkgtest, against the
# built package, in a testbed of the package's architecture that boots systemd, is made anew
# wherever autopkgtest needs a clean one and is thrown away after the run: for this machine's
# architecture a podman container; for armhf a virtual machine, Debian's armhf kernel on an
# emulated Cortex-A7 (qemu-system-arm -M virt), booted by autopkgtest's qemu server. Prints
# autopkgtest's summary, and for the virtual machine the kernel release, machine, dpkg
# architecture and system state it reported at each boot; fails if any test did not pass, a
# skipped one included, but for those that debian/tests/control declares for other architectures.
# Usage: autopkgtest.sh DEB SOURCE-DIR EVIDENCE-DIR [--testbed=NAME] [SELECTION]...
#   DEB is the package, SOURCE-DIR the source tree it was built from, whose debian/tests are run.
#   NAME is a testbed of test/testbeds, that of the package's architecture unless given.
#   SELECTION, autopkgtest's --test-name=NAME or --skip-test=NAME, runs some of them: several runs
#   of one package's tests, each in testbeds of its own, can go side by side.
#   EVIDENCE-DIR receives autopkgtest's log (autopkgtest.log), its summary and its --output-dir
#   (autopkgtest/: each test's output and artifacts, the testbed's packages).
# The testbed has no network. It holds, besides systemd, a local apt repository of what the
# package and the tests depend on, downloaded from Debian's archive and not installed
# (test/testbeds/setup-autopkgtest-testbed.sh): autopkgtest installs each test's Depends from there
# as it would from the archive, and a dependency that the tests do not declare is missing when they
# run. Each testbed is a file of test/testbeds (dep8-native.testbed, dep8-armhf.testbed), made into
# a Debian tree by scripts/debian-tree.sh and kept for later runs.
set -euo pipefail
deb=$(realpath "$1")
source_dir=$(realpath "$2")
evidence=$(realpath "$3")
shift 3
testbed_name=
if [[ ${1-} == --testbed=* ]]; then
    testbed_name=${1#--testbed=}
    shift
fi
selection=("$@")
here=$(dirname "$(realpath "$0")")
# shellcheck source=../../scripts/packages.sh
source "$here/../../scripts/packages.sh"
# shellcheck source=../../scripts/debian-tree.sh
source "$here/../../scripts/debian-tree.sh"
# shellcheck source=../runner/leftovers.sh
source "$here/../runner/leftovers.sh"

architecture=$(dpkg-deb --field "$deb" Architecture)
package=$(dpkg-deb --field "$deb" Package)

fail() {
    echo "autopkgtest.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root, to boot a testbed"

# Prints, one a line, the names of the DEP-8 tests that run on ARCHITECTURE (names), or what they
# depend on but the package itself (depends), as autopkgtest's own reading of debian/tests/control
# says: which tests run there (their Architecture: field), and their Depends with @ made the
# source's binary packages.
dep8_tests() {
    /usr/bin/python3 - "$source_dir" "$package" "$1" "$2" <<'PYTHON'
import contextlib, os, sys
sys.path.insert(0, "/usr/share/autopkgtest/lib")
import testdesc
source, package, what, architecture = sys.argv[1:]
capabilities = {"isolation-container", "isolation-machine", "root-on-testbed", "revert",
                "revert-full-system"}
# It reports each test that the architecture leaves out, which is autopkgtest's to say when it runs.
with open(os.devnull, "w") as nowhere, contextlib.redirect_stdout(nowhere):
    tests, _ = testdesc.parse_debian_source(source, capabilities, architecture)
for test in tests:
    if what == "names":
        print(test.name)
    elif what == "depends" or "isolation-machine" in test.restrictions:
        print("\n".join(d for d in test.depends if d != package))
PYTHON
}

# The testbed (test/testbeds/): the one --testbed names, or that of the package's architecture.
if [ -n "$testbed_name" ]; then
    testbed=$here/../testbeds/$testbed_name.testbed
elif [ "$architecture" = "$(dpkg --print-architecture)" ]; then
    testbed=$here/../testbeds/dep8-native.testbed
else
    testbed=$here/../testbeds/dep8-$architecture.testbed
fi
[ -f "$testbed" ] || fail "no testbed $testbed"

# What the testbed may have to install: the package's own Depends and what the tests that run on
# its architecture depend on; in a virtual machine of this machine's architecture, which runs the
# tests that need a machine of their own (the simulated radio's), what those depend on.
testbed_depends() {
    local which=depends
    [ "$(testbed_field "$testbed" architecture)" != native ] ||
        [ "$(testbed_field "$testbed" makes)" != "virtual machine" ] || which=machine-depends
    {
        dpkg-deb --field "$deb" Depends | tr ',' '\n'
        dep8_tests "$which" "$architecture"
    } | sed -E 's/^[[:space:]]+|[[:space:]]+$//g' | grep -v '^$' | sort -u | paste -s -d, |
        sed 's/,/, /g'
}
depends=$(testbed_depends)

# QM_DEP8_TEST=NAME runs that one of this run's tests alone. A run that does not hold it skips, so
# that a ctest -R that names several runs runs it once; a name that no architecture's tests have
# fails.
if [ -n "${QM_DEP8_TEST:-}" ]; then
    wanted=
    skipped=
    for option in "${selection[@]}"; do
        case "$option" in
        --test-name=*) wanted+=${option#*=}$'\n' ;;
        --skip-test=*) skipped+=${option#*=}$'\n' ;;
        esac
    done
    here_names=$(dep8_tests names "$architecture")
    every_name=$(dep8_tests names "$(dpkg --print-architecture)"; dep8_tests names armhf)
    grep -qx -- "$QM_DEP8_TEST" <<<"$every_name" ||
        fail "QM_DEP8_TEST: no DEP-8 test $QM_DEP8_TEST in debian/tests/control"
    if ! grep -qx -- "$QM_DEP8_TEST" <<<"$here_names" ||
        { [ -n "$wanted" ] && ! grep -qx -- "$QM_DEP8_TEST" <<<"$wanted"; } ||
        grep -qx -- "$QM_DEP8_TEST" <<<"$skipped"; then
        echo "QM_DEP8_TEST: $QM_DEP8_TEST is not among this run's DEP-8 tests"
        exit 77
    fi
    selection=("--test-name=$QM_DEP8_TEST")
fi

# The podman image of the testbed's tree, which boots systemd. Sets server to autopkgtest's
# arguments for it.
podman_server() {
    require_packages autopkgtest podman runc
    debian_tree "$testbed" "$depends"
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
    #   CAP_SYS_PTRACE, with which stop-within-a-second's strace, as root, follows the service's
    #   process, which runs as the service's user;
    #   CAP_NET_ADMIN and CAP_NET_RAW, with which those tests' network managers, DHCP clients and
    #   server set up the veth pair between the device and the cloud, its addresses and links (the
    #   kernel loads the veth module, where it is one, at the pair's making, as it asks for
    #   rtnl-link-veth);
    #   no network to the outside, as on a device whose broker is out of reach;
    #   a label that names this run, by which its containers are removed when it ends, and one
    #   that names the checkout, by which the test command's next run removes them where this one
    #   was killed before it could (test/runner/leftovers.sh).
    server=(podman --init "$image" -- --runtime=runc --ulimit=nofile=1024:1024
        --ulimit=nproc=4096:4096 --cap-add=SYS_ADMIN --cap-add=SYS_PTRACE --cap-add=NET_ADMIN
        --cap-add=NET_RAW
        --network=none "--label=$run_label" "--label=$(leftover_container_label)")
    # autopkgtest leaves a container behind when its testbed fails as it starts (one that does not
    # boot, say), and so does a run that is ended: whatever the outcome, none of this run's stays.
    trap remove_containers EXIT
}

remove_containers() {
    [ -z "$held" ] || return 0
    podman ps --all --quiet --filter "label=$run_label" |
        xargs --no-run-if-empty podman rm --force >/dev/null
}

# The armhf virtual machine of the testbed's tree, with the testbed's qemu; sets server to
# autopkgtest's arguments for it, setup to a command that reports, at each boot, what the testbed
# is, report to what each report must be (Debian's armhf kernel on a 32-bit ARM core, an armhf
# system, and every unit of its boot started), and around to what autopkgtest runs within:
#   a higher priority than the checks beside it: the emulated core, on one processor, is the
#   run's longest path, which the others, ready to wait, should not lengthen;
#   a lock, as two runs of the qemu server that start at once choose the same port for its ssh
#   forwarding, and the second fails ("Could not set up host forwarding rule");
#   a mount namespace in which /etc/timezone is empty: the server copies the machine's time zone
#   into the guest at each boot with dpkg-reconfigure tzdata and gives that 30 s, which the
#   emulated core on a loaded machine can exceed ("VirtSubproc.Timeout: 30" in setup_config).
#   The guest keeps UTC.
#   a PID namespace, whose processes all end when its first one, the shell, does, as soon as
#   autopkgtest ends or the run is ended: no virtual machine of the run outlives it, but one
#   that QM_KEEP_FAILED keeps, whose autopkgtest waits (run_keeping). The shell
#   stays the first, rather than autopkgtest, which would ignore the signals that end the run.
# The server splits qemu's options on blanks: the kernel's command line is one word.
qemu_arm_server() {
    require_packages autopkgtest qemu-system-arm qemu-utils
    local vm
    # On a new machine the image is made first, under the emulator: as the machine, ahead of the
    # rest.
    vm=$(nice -n -5 "$here/vm-image.sh" "$testbed" "$depends")
    server=(qemu --boot=none --qemu-architecture="$(testbed_field "$testbed" qemu-architecture)"
        --dpkg-architecture="$architecture" --timeout-reboot=400
        --qemu-options="$(testbed_field "$testbed" qemu-options) -kernel $vm/vmlinuz
        -initrd $vm/initrd.img -append root=/dev/vda" "$vm/root.img")
    local says='$(uname -r -m) $(dpkg --print-architecture) $(systemctl is-system-running --wait)'
    setup=(--setup-commands="echo \"testbed: $says\"")
    report='testbed: [^ ]*-armmp armv7l armhf running'
    around=(nice -n -5 flock /run/lock/qm-connectivity-watchdog-arm-vm unshare --mount --pid --fork
        --kill-child --mount-proc -- sh -c
        '[ ! -e /etc/timezone ] || mount --bind /dev/null /etc/timezone; "$@"' sh)
}

# The amd64 virtual machine of the tests on a simulated radio, which need a kernel with
# mac80211_hwsim and sch_netem: Debian's amd64 kernel, booted by autopkgtest's qemu server on an
# emulated processor (qemu-system-x86_64-tcg), one core. Sets server, setup and report as
# qemu_arm_server does; around runs it in a PID namespace of its own, as that one's does, and in a
# network namespace of its own too, whose loopback the server's ssh forwarding binds: no port it
# chooses is another run's, so that no lock holds it behind the armhf machine. The service's
# minutes pass fast under libfaketime there: the guest's clock is the machine's. Its image holds
# what the package and the tests that need a machine of their own depend on, all installed but
# systemd-resolved, which takes /etc/resolv.conf over as it is installed and so is left to the one
# test that uses it.
qemu_amd64_server() {
    require_packages autopkgtest qemu-system-x86 qemu-utils
    local vm installed
    installed=$(sed -e 's/, systemd-resolved\b//' -e 's/^systemd-resolved, //' <<<"$depends")
    vm=$("$here/vm-image.sh" "$testbed" "$depends" "$installed")
    server=(qemu --boot=none --qemu-architecture="$(testbed_field "$testbed" qemu-architecture)"
        --dpkg-architecture="$architecture" "--qemu-command=$here/qemu-system-x86_64-tcg"
        --timeout-reboot=300 --qemu-options="$(testbed_field "$testbed" qemu-options)
        -kernel $vm/vmlinuz -initrd $vm/initrd.img -append root=/dev/vda" "$vm/root.img")
    local says='$(uname -r -m) $(dpkg --print-architecture) $(systemctl is-system-running --wait)'
    setup=(--setup-commands="echo \"testbed: $says\"")
    report='testbed: [^ ]*-amd64 x86_64 amd64 running'
    around=(unshare --net --mount --pid --fork --kill-child --mount-proc -- sh -c
        'ip link set lo up && { [ ! -e /etc/timezone ] || mount --bind /dev/null /etc/timezone; } &&
         "$@"' sh)
}

# Says how to enter the testbed that autopkgtest holds (run_keeping), and how to remove it.
say_kept() {
    echo "QM_KEEP_FAILED: the failed test's testbed is kept, autopkgtest (PID $held) holding it."
    if [ "$(testbed_field "$testbed" makes)" = "podman image" ]; then
        echo "  enter it:  podman exec -it $(podman ps --quiet --filter "label=$run_label") bash"
    else
        local console
        console=$(find "$evidence/kept" -name hvc1 -type s)
        echo "  enter it:  socat -,raw,echo=0,escape=0x0f UNIX-CONNECT:$console" \
            "(its root shell on hvc1; Ctrl-O leaves)"
    fi
    echo "  remove it: kill $held && rm -rf $evidence/kept (autopkgtest removes its testbed)"
}

setup=()
report=
around=()
held=
run_label=qm-connectivity-watchdog.autopkgtest=$(cat /proc/sys/kernel/random/uuid)
case "$(testbed_field "$testbed" makes)" in
"podman image") podman_server ;;
"virtual machine")
    case "$(testbed_field "$testbed" qemu-architecture)" in
    arm) qemu_arm_server ;;
    x86_64) qemu_amd64_server ;;
    *) fail "$testbed: no qemu server for its machine" ;;
    esac
    ;;
*) fail "$testbed makes neither a podman image nor a virtual machine" ;;
esac

run_autopkgtest() {
    status=0
    local keep=()
    [ "${QM_KEEP_FAILED:-}" != 1 ] || keep=(--shell-fail)
    local command=("${around[@]}" autopkgtest --output-dir="$evidence/autopkgtest"
        --summary="$evidence/summary" "${keep[@]}" "${setup[@]}" "${selection[@]}" "$deb"
        "$source_dir/" -- "${server[@]}")
    if [ ${#keep[@]} -eq 0 ]; then
        "${command[@]}" >"$evidence/autopkgtest.log" 2>&1 || status=$?
    else
        run_keeping "${command[@]}"
    fi
}

# With QM_KEEP_FAILED=1, autopkgtest holds the testbed of the first test that fails, as
# --shell-fail does, which waits on a terminal for the user to leave the testbed: here a
# pseudo-terminal that nothing answers, whose output goes to terminal.log. This script ends with
# the failure and says how to enter the testbed and how to remove it; the tests after the failed
# one do not run. autopkgtest's temporary files, the virtual machine's consoles among them, go to
# the evidence (kept/): test/runner/check.sh removes the check's temporary directory as the check ends.
run_keeping() {
    rm -rf "$evidence/kept"
    mkdir "$evidence/kept"
    TMPDIR=$evidence/kept /usr/bin/python3 -c '
import fcntl, os, sys, termios, threading
terminal, command = sys.argv[1], sys.argv[2:]
controller, device = os.openpty()
child = os.fork()
if child == 0:
    os.setsid()
    with open(os.environ["TMPDIR"] + "/session", "w") as session:
        print(os.getpid(), file=session)
    fcntl.ioctl(device, termios.TIOCSCTTY, 0)
    os.execvp(command[0], command)
def copy():
    with open(terminal, "ab", buffering=0) as out:
        while True:
            out.write(os.read(controller, 4096))
threading.Thread(target=copy, daemon=True).start()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
' "$evidence/terminal.log" "$@" >"$evidence/autopkgtest.log" 2>&1 </dev/null &
    local holder=$!
    until grep -q -e '- - - running shell - - -' "$evidence/autopkgtest.log"; do
        if ! kill -0 "$holder" 2>/dev/null; then
            wait "$holder" || status=$?
            rm -rf "$evidence/kept"
            return
        fi
        sleep 1
    done
    local session
    session=$(cat "$evidence/kept/session")
    held=$(pgrep --session "$session" --exact autopkgtest || echo "$session")
    status=4
}
run_autopkgtest
# Status 16 is the testbed's failure, not a test's. The qemu server gives the guest's shell fixed
# seconds to answer as it sets up each boot ("VirtSubproc.Timeout: 5" in setup_config), which an
# emulated core on a loaded machine can exceed: such a run is made once more, its evidence kept
# aside. A testbed that a test breaks fails both.
if [ "$status" -eq 16 ] && [ -z "$held" ]; then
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
# Both verdicts, each named: a failed test does not hide a boot that reported wrong.
verdicts=()
if [ "$status" -ne 0 ]; then
    tail -30 "$evidence/autopkgtest.log" >&2
    # What the failed tests wrote to standard error; a test that passes writes nothing there.
    for complaint in "$evidence"/autopkgtest/*-stderr; do
        if [ -s "$complaint" ]; then
            echo "--- ${complaint##*/}:" >&2
            cat "$complaint" >&2
        fi
    done
    # Each failed test alone, again.
    check=${evidence##*/}
    awk '$2 != "PASS" && !/SKIP Test declares architecture as not supported/ { print $1 }' \
        "$evidence/summary" 2>/dev/null | while read -r failed; do
        echo "$failed failed; again, alone:" \
            "cd $PWD && QM_DEP8_TEST=$failed ctest --preset all -R '^${check//./\\.}\$'"
    done
    if [ -n "$held" ]; then
        say_kept
        verdicts+=("a test failed, and autopkgtest holds its testbed")
    else
        verdicts+=("autopkgtest exited with $status: a test failed or was skipped, or the testbed failed")
    fi
fi
if [ -n "$report" ] && { [ -z "$reports" ] || grep -vx "$report" <<<"$reports" >/dev/null; }; then
    verdicts+=("a boot of the testbed did not report '$report'")
fi
[ ${#verdicts[@]} -eq 0 ] || fail "$(printf '%s; ' "${verdicts[@]}" | sed 's/; $//')"
