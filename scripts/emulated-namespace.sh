#!/usr/bin/env bash
# Runs a command as root of a user namespace of its own in which the programs of 32-bit ARM run
# through Debian's static emulator: the namespace mounts a binfmt_misc of its own (Linux 6.7 and
# later give each user namespace its own) and registers the emulator there, with Debian's own
# description of it. The machine's binfmt_misc stays as it is, mounted or not: nothing is
# registered with it, and the namespace's registration ends with the namespace.
# The namespace's user and group ids 0 to 65535 are the machine's own, so that a package manager
# in it may give files to any of them; it has mount and PID namespaces of its own, with its own
# /proc, so that what it mounts ends with it.
# Usage: emulated-namespace.sh EMULATOR-ROOT COMMAND [ARGUMENT...]
#   EMULATOR-ROOT holds the files of Debian's qemu-user-static package, unpacked there without
#   installing it: installing it, or binfmt-support, has a service register emulators with the
#   machine's binfmt_misc.
# Run as root: root writes the namespace's id maps itself, where util-linux's unshare would map
# ranges only through newuidmap.
set -euo pipefail
emulator_root=$(realpath "$1")
shift

# Inside the namespace: registers the emulator, then becomes the command. The register line takes
# the interpreter's path on the machine, and the flag F has the kernel open it at once, so that
# it need not be inside a tree the command enters.
if [ "${QM_EMULATED_NAMESPACE:-}" = inside ]; then
    unset QM_EMULATED_NAMESPACE
    declare -A field=()
    while read -r name value; do
        field[$name]=$value
    done <"$emulator_root/usr/share/binfmts/qemu-arm"
    flags=
    [ "${field[fix_binary]}" != yes ] || flags+=F
    [ "${field[preserve]}" != yes ] || flags+=P
    [ "${field[credentials]}" != yes ] || flags+=C
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    printf ':qemu-arm:M:%s:%s:%s:%s:%s\n' "${field[offset]}" "${field[magic]}" "${field[mask]}" \
        "$emulator_root${field[interpreter]}" "$flags" >/proc/sys/fs/binfmt_misc/register
    exec "$@"
fi

[ "$(id -u)" -eq 0 ] || {
    echo "emulated-namespace.sh: must run as root, to map the namespace's ids" >&2
    exit 1
}
# The namespace's first process waits until its ids are mapped, then runs this script again.
mapped=$(mktemp -u)
mkfifo "$mapped"
trap 'rm -f "$mapped"' EXIT
# shellcheck disable=SC2016 # the words are the inner shell's
QM_EMULATED_NAMESPACE=inside unshare --user --mount --pid --fork --kill-child --mount-proc -- \
    bash -c 'read -r _ <"$0" && exec "$@"' "$mapped" "$0" "$emulator_root" "$@" &
namespace=$!
until [ "$(readlink "/proc/$namespace/ns/user")" != "$(readlink /proc/self/ns/user)" ]; do
    kill -0 "$namespace" 2>/dev/null || break
    sleep 0.01
done
echo '0 0 65536' >"/proc/$namespace/uid_map"
echo '0 0 65536' >"/proc/$namespace/gid_map"
echo >"$mapped"
wait "$namespace"
