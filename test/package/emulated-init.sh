#!/bin/bash
# The first program of the armhf container, run by systemd-nspawn in the container's own user
# namespace: mounts binfmt_misc there, which gives that namespace registrations of its own,
# registers the emulator with the line given, and becomes the container's systemd, which the
# kernel starts with that registration. Until then this script runs under the machine's.
# Usage: emulated-init.sh REGISTRATION
#   REGISTRATION  a line for binfmt_misc's register file
set -euo pipefail
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
printf '%s\n' "$1" >/proc/sys/fs/binfmt_misc/register
exec /lib/systemd/systemd
