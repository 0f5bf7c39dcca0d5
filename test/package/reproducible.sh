#!/usr/bin/env bash
# Shows that the binary packages are reproducible: builds them once more from the same source with
# reprotest, which varies the build's path, the order in which directories list their files (on a
# disorderfs mount), time, time zone, locale, umask, home, environment, search path, kernel,
# host and domain name, and the CPUs it runs on, and compares the packages byte for byte, -dbgsym
# included, with those built the ordinary way. When they differ, diffoscope's report says where.
# The armhf package is built twice: with the device toolchain that the ordinary build used, and
# with one that the build makes inside its own tree, under the variations too. The native one is
# also built by another user. Each of those is a case, run alone. The case that makes its own
# toolchain runs once for the same inputs on a machine (key_of_inputs, below).
# Usage: reproducible.sh CASE WORK-DIR PACKAGES-DIR
#   CASE          native, native-as-nobody, armhf or armhf-own-toolchain
#   WORK-DIR      receives a copy of the working tree (source/), with the device toolchain's
#                 source packages of build/device-toolchain/sources where they are, which spares
#                 fetching them, and keeps reprotest's log (reprotest.log) and its store of the
#                 packages and diffoscope's report (store/)
#   PACKAGES-DIR  the .deb files built from that source without variations, for the case's
#                 architecture, by `dpkg-buildpackage` with QM_ENDPOINT_HOST and, for armhf,
#                 QM_DEVICE_TOOLCHAIN in the environment
# QM_ENDPOINT_HOST and QM_DEVICE_TOOLCHAIN must be those of the ordinary builds.
set -euo pipefail
name=$1
work=$(realpath "$2")
packages=$(realpath "$3")
cd "$(dirname "$0")/../.."
source test/package/common.sh
source_dir=$work/source
copy_source "$source_dir"
if [ -d build/device-toolchain/sources ]; then
    mkdir -p "$source_dir/build/device-toolchain"
    cp -al build/device-toolchain/sources "$source_dir/build/device-toolchain/"
fi

for variable in QM_ENDPOINT_HOST QM_DEVICE_TOOLCHAIN; do
    [ -n "${!variable:-}" ] || {
        echo "reproducible.sh: $variable must be set as for the ordinary builds" >&2
        exit 1
    }
done

# The variation of the locale falls back to C, and so varies nothing, where its locale is missing.
locale=et_EE.UTF-8
[ "$(LC_ALL=$locale locale charmap 2>/dev/null)" = UTF-8 ] || {
    echo "reproducible.sh: the locale $locale is not installed (package locales-all)" >&2
    exit 1
}

# reprotest's variations but for user_group: reprotest switches users through `sudo -h localhost`,
# which Debian 12's sudo refuses. num_cpus fixed runs the build on one CPU, where the ordinary
# build had them all.
varied=+all,-user_group,-num_cpus,locales.locale=$locale
# A case is a name, the packages' architecture, where the device toolchain comes from, the user
# that builds, and the variations.
cases=(
    "native|$(dpkg --print-architecture)|reused|root|$varied"
    # The user, which reprotest cannot switch to itself: it runs as another user than the ordinary
    # build's, without disorderfs, whose FUSE device only root may open here. The packaging that
    # could keep the user is the same for armhf, whose toolchain that user may not reach.
    "native-as-nobody|$(dpkg --print-architecture)|reused|nobody|$varied,-fileordering"
    "armhf|armhf|reused|root|$varied"
    # On all CPUs, as the ordinary build, which halves the time of the toolchain's build. Without
    # time: reprotest varies it through libfaketime, under which dpkg-source -x fails on unpacking
    # the toolchain's source packages (utime(NULL) gives EINVAL).
    "armhf-own-toolchain|armhf|own|root|$varied,+num_cpus,-time"
)

for case in "${cases[@]}"; do
    [ "${case%%|*}" != "$name" ] || break
done
[ "${case%%|*}" = "$name" ] || {
    echo "reproducible.sh: no case $name" >&2
    exit 2
}
IFS='|' read -r _ arch toolchain user variations <<<"$case"
case_work=$work
source=$source_dir
as_user=()
if [ "$user" != root ]; then
    # Outside this tree, which the user may not reach, with a copy of the source but for the
    # toolchain's source packages; what reprotest wrote comes back here.
    case_work=$(mktemp -d)
    trap 'cp -a "$case_work/reprotest.log" "$case_work/store" "$work/" 2>/dev/null; rm -rf "$case_work"' EXIT
    mkdir "$case_work/source"
    tar -C "$source_dir" --exclude=./build -cf - . | tar -xf - -C "$case_work/source"
    source=$case_work/source
    as_user=(runuser -u "$user" --)
fi
mkdir -p "$case_work/control/source-root"
# reprotest compares its store of the artifacts, ../*.deb of an empty source-root, with this.
cp "$packages"/*.deb "$case_work/control/"
[ "$user" = root ] || chown -R "$user:" "$case_work"
# Where this machine runs armhf programs through qemu-user, dpkg-genbuildinfo runs one to say
# so, which hangs with libfaketime for armhf preloaded, as reprotest's variation of the time
# preloads it: libfaketime shares its clock through a semaphore in shared memory, made by the
# build machine's processes in their own layout. qemu-user leaves it out of such programs.
build=(env QEMU_UNSET_ENV=LD_PRELOAD dpkg-buildpackage --no-sign -j2 --build=binary)
[ "$arch" = "$(dpkg --print-architecture)" ] || build+=(--host-arch "$arch")
environment=()
# Without QM_DEVICE_TOOLCHAIN the build makes the toolchain in its own tree.
[ "$toolchain" = reused ] || environment=(-u QM_DEVICE_TOOLCHAIN)

# The build that makes its own toolchain, the longest by far, runs once for what decides its
# result: its pass is kept machine-wide under a key of all of that, and a run with the same key
# says so and ends. The key covers what of the source copy the build reads (built_from, below:
# the packaging that runs it, the toolchain's recipe and its source packages, whose text and modes
# it reads, and what CMake builds and installs without the tests, the benchmarks and the fuzzer;
# not the lists of the toolchain's apt state, nor the files' times, which the packages take from
# the changelog), the packages compared with, the endpoint, the versions of every package
# installed on the machine (compilers, dpkg, debhelper, reprotest and its tools, ...) and the
# kernel. A change to the tests, the docs or the other scripts, which this build never reads,
# keeps the key.
# Sets pass to the file that records the pass for this key.
built_from=(CMakeLists.txt cmake src packaging debian scripts/device-toolchain.sh
    scripts/device-toolchain scripts/packages.sh scripts/debian-archive.sh
    build/device-toolchain/sources)
key_of_inputs() {
    local key path present=()
    for path in "${built_from[@]}"; do
        [ ! -e "$source_dir/$path" ] || present+=("$path")
    done
    key=$(
        {
            echo "$name"
            tar -C "$source_dir" --exclude=build/device-toolchain/sources/apt --sort=name \
                --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - "${present[@]}" | sha256sum
            (cd "$case_work/control" && sha256sum -- *.deb)
            echo "$QM_ENDPOINT_HOST"
            dpkg-query -W -f '${Package}:${Architecture} ${Version}\n' | LC_ALL=C sort
            uname -srm
        } | sha256sum | cut -c1-16
    )
    pass=$passes/$name-$key
}
passes=/var/cache/qm-connectivity-watchdog/passes
pass=
if [ "$toolchain" = own ]; then
    key_of_inputs
    if [ -f "$pass" ]; then
        echo "reproducible: $name: passed for the same inputs before ($pass: $(cat "$pass"));" \
            "not built again. To build it again: rm $pass"
        exit 0
    fi
fi

start=$SECONDS
if ! "${as_user[@]}" env "${environment[@]}" reprotest --verbosity 1 \
    --store-dir "$case_work/store" --variations="$variations" \
    --control-build "$case_work/control" --source-root "$source" "${build[*]}" '../*.deb' \
    >"$case_work/reprotest.log" 2>&1; then
    report=$case_work/store/experiment-1.diffoscope.out
    if [ -s "$report" ]; then
        cat "$report" >&2
        echo "reproducible.sh: $name: the packages differ when built again; diffoscope's" \
            "report above and in $work/store/, reprotest's log in $work/reprotest.log" >&2
    else
        tail -40 "$case_work/reprotest.log" >&2
        echo "reproducible.sh: $name: reprotest failed; its log is $work/reprotest.log" >&2
    fi
    exit 1
fi
echo "reproducible: $name: the same byte for byte when built again, in $((SECONDS - start)) s;" \
    "reprotest's $(grep -o 'build "experiment-1": .*' "$case_work/reprotest.log")"
(cd "$case_work/control" && sha256sum -- *.deb)
if [ -n "$pass" ]; then
    mkdir -p "$passes"
    echo "$(date -u +%FT%TZ), in $((SECONDS - start)) s" >"$pass.new"
    mv "$pass.new" "$pass"
    echo "reproducible: $name: its pass kept for the same inputs in $pass"
fi
