# shellcheck shell=sh
# Not a case of the device program but of the guest's init: a command that fails between two
# that pass, and is no condition, ends the case, failed, and the record names it.
echo "board: the command before the failing one"
false
echo "board: the command after the failing one"
