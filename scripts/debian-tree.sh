# shellcheck shell=bash
# The one recipe for the Debian 12 trees that the package checks boot, copy or turn into images,
# each given by a testbed file (test/testbeds/NAME.testbed, whose README says its keys): mmdebstrap
# installs the minimal system and the testbed's packages, from the archive that this machine's apt
# uses (debian-archive.sh), and the testbed's setup step finishes the tree.
# Each tree is made once and kept under /var/cache/qm-connectivity-watchdog/trees, under a name
# that holds a hash of everything that made it: this file's text, debian-archive.sh's and
# emulated-namespace.sh's, the architecture, the apt sources, the testbed file's text, the texts of
# its setup step and of the files that step uses, and the step's arguments. A change to any of them
# makes a new tree; a tree made more than a week ago is made again, so that the security updates
# reach it; debian_trees_remove removes them all.
# Sourced by the scripts of the package checks; they run as root.
#
#   debian_tree TESTBED [ARGUMENT...]
#     sets tree to the root directory of the tree of the testbed file TESTBED, and holds it for
#     the caller: until the caller's process ends, no other run remakes or removes it (runs that
#     only use it share it). The setup step runs as SETUP ROOT ARGUMENT... once the packages are
#     in, before the tree is kept. For armhf, on another machine, mmdebstrap and the setup step
#     run in a user namespace whose own binfmt_misc has Debian's emulator run the tree's programs
#     (emulated-namespace.sh): the machine's binfmt_misc is left as it is.
#     What a check makes from a tree (a disk image, say) belongs in the tree's directory,
#     ${tree%/root}, where it goes and is made again with the tree.
#   testbed_field TESTBED KEY
#     prints the value of KEY in the testbed file TESTBED, or nothing where it has none.
#   debian_tree_image
#     prints the name of the podman image of the tree debian_tree set, imported once, whose
#     command is the tree's systemd; it goes when its tree goes.
#   debian_trees_remove
#     removes every tree and image that this recipe made, waiting for the runs that use them.

debian_trees=/var/cache/qm-connectivity-watchdog/trees
# Locks outside the trees' directory, so that removing a tree never removes a lock that another
# run waits on.
debian_tree_locks=/run/lock/qm-connectivity-watchdog-trees
debian_tree_recipe=$(realpath "${BASH_SOURCE[0]}")
debian_tree_scripts=$(dirname "$debian_tree_recipe")
# shellcheck source=debian-archive.sh
source "$debian_tree_scripts/debian-archive.sh"
# shellcheck source=packages.sh
source "$debian_tree_scripts/packages.sh"
# The keys of a testbed file (test/testbeds/README.md).
debian_testbed_keys='architecture|packages|hostname|setup|uses|makes|disk|qemu-architecture|qemu-options'
# Days after which a tree is made again.
debian_tree_days=7

# Whether the tree in DIRECTORY is complete and younger than a week.
debian_tree_fresh() {
    [ -n "$(find "$1/made" -mmin -$((debian_tree_days * 24 * 60)) 2>/dev/null)" ]
}

# Removes the tree in DIRECTORY, with the images made from it; its lock must be held alone.
debian_tree_remove() {
    local directory=$1 image
    if command -v podman >/dev/null; then
        for image in $(podman images --noheading --format '{{.Repository}}:{{.Tag}}' \
            localhost/qm-tree); do
            [[ ${image#*:} != "${directory##*/}"-* ]] || podman rmi --force "$image" >/dev/null
        done
    fi
    rm -rf "$directory"
}

# Prints the directory that holds the files of Debian's qemu-user-static package, unpacked from
# the package that apt would install, without installing it, and kept beside the trees.
debian_tree_emulator() {
    local version directory
    version=$(apt-cache policy qemu-user-static | sed -n 's/^ *Candidate: //p')
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
        echo "apt knows no qemu-user-static package" >&2
        return 1
    fi
    directory=$debian_trees/qemu-user-static_${version#*:}
    (
        flock --exclusive 9
        [ -d "$directory" ] && exit 0
        rm -rf "$directory.new"
        mkdir -p "$directory.new/package"
        (cd "$directory.new/package" && with_apt_proxy apt-get download -qq "qemu-user-static=$version")
        dpkg-deb -x "$directory.new"/package/*.deb "$directory.new/root"
        mv "$directory.new/root" "$directory"
        rm -rf "$directory.new"
    ) 9>"$debian_tree_locks/qemu-user-static.lock" >&2 || return 1
    echo "$directory"
}

# Makes the tree of TESTBED for ARCHITECTURE in DIRECTORY, its lock held alone; the arguments
# after those are the setup step's.
debian_tree_make() {
    local directory=$1 testbed=$2 architecture=$3
    local arguments=("${@:4}")
    local packages hostname setup sources
    packages=$(testbed_field "$testbed" packages)
    hostname=$(testbed_field "$testbed" hostname)
    setup=$(testbed_field "$testbed" setup)
    mapfile -t sources < <(debian_sources)
    debian_tree_remove "$directory"
    mkdir -p "$directory"
    # mmdebstrap runs a hook that is not a plain command under sh, with the root as $1.
    local hooks=()
    [ -z "$hostname" ] || hooks+=(--customize-hook="echo $hostname >\"\$1/etc/hostname\""
        --customize-hook="printf '127.0.0.1 localhost\\n127.0.1.1 $hostname\\n' >\"\$1/etc/hosts\"")
    [ -z "$setup" ] || hooks+=(--customize-hook="$(printf '%q' "${testbed%/*}/$setup") \"\$1\"$(
        printf ' %q' "${arguments[@]}")")
    # Another architecture's programs run in a namespace of their own; mmdebstrap asks arch-test
    # whether they run there.
    local emulated=()
    if [ "$architecture" != "$(dpkg --print-architecture)" ]; then
        [ "$architecture" = armhf ] || {
            echo "debian_tree: no emulator for $architecture trees" >&2
            return 1
        }
        require_packages arch-test >&2
        emulated=("$debian_tree_scripts/emulated-namespace.sh" "$(debian_tree_emulator)") || return 1
    fi
    echo "Making the Debian 12 tree $directory ($architecture: $packages) with mmdebstrap" >&2
    # The trees keep apt's lists, for the setup steps and testbeds that run apt-get offline. A tree
    # is made anew rather than mended, so dpkg need not sync every file it writes: under the
    # emulator that would be much of the time.
    if ! with_apt_proxy "${emulated[@]}" mmdebstrap --mode=root --variant=minbase \
        --architectures="$architecture" --include="$packages" --skip=cleanup/apt/lists \
        --dpkgopt=force-unsafe-io "${hooks[@]}" bookworm "$directory/root" "${sources[@]}" \
        >"$directory/mmdebstrap.log" 2>&1; then
        tail -20 "$directory/mmdebstrap.log" >&2
        echo "mmdebstrap failed; its log is $directory/mmdebstrap.log" >&2
        return 1
    fi
    {
        echo "testbed: ${testbed##*/}"
        echo "architecture: $architecture"
        echo "arguments: ${arguments[*]}"
        printf 'source: %s\n' "${sources[@]}"
    } >"$directory/made"
}

testbed_field() {
    sed -n "s/^$2:[[:space:]]*//p" "$1" | tail -n 1
}

debian_tree() {
    local testbed
    testbed=$(realpath "$1")
    local arguments=("${@:2}")
    local name=${testbed##*/}
    name=${name%.testbed}
    [ -f "$testbed" ] || {
        echo "debian_tree: no testbed file $testbed" >&2
        return 1
    }
    # A key that nothing reads is a mistake of the file's, said rather than ignored.
    local unknown
    unknown=$(grep -v -E -e '^(#|$)' -e "^($debian_testbed_keys):" "$testbed" || true)
    [ -z "$unknown" ] || {
        echo "debian_tree: $testbed: not a testbed's key: $unknown" >&2
        return 1
    }
    local architecture setup used
    architecture=$(testbed_field "$testbed" architecture)
    [ "$architecture" != native ] || architecture=$(dpkg --print-architecture)
    setup=$(testbed_field "$testbed" setup)
    [ -z "$setup" ] || [ -x "${testbed%/*}/$setup" ] || {
        echo "debian_tree: $testbed: the setup step $setup is not an executable file beside it" >&2
        return 1
    }
    read -r -a used <<<"$(testbed_field "$testbed" uses)"
    local key
    # Texts, not paths, which differ from one checkout to another.
    key=$(
        {
            cat "$debian_tree_recipe" "$debian_tree_scripts/debian-archive.sh" \
                "$debian_tree_scripts/emulated-namespace.sh" "$testbed"
            printf '%s\n' "$architecture"
            debian_sources
            [ -z "$setup" ] || cat "${testbed%/*}/$setup"
            local file
            for file in "${used[@]}"; do
                cat "${testbed%/*}/$file"
            done
            printf '%s\n' "${arguments[@]}"
        } | sha256sum | cut -c1-16
    ) || return 1
    local directory=$debian_trees/$name-$architecture-$key
    mkdir -p "$debian_trees" "$debian_tree_locks"
    # The lock stays open in the caller; a run that makes the tree holds it alone, then shares it.
    exec {debian_tree_lock}>"$debian_tree_locks/${directory##*/}.lock"
    flock --shared "$debian_tree_lock"
    until debian_tree_fresh "$directory"; do
        flock --unlock "$debian_tree_lock"
        flock --exclusive "$debian_tree_lock"
        debian_tree_fresh "$directory" ||
            debian_tree_make "$directory" "$testbed" "$architecture" "${arguments[@]}" || return 1
        flock --shared "$debian_tree_lock"
    done
    tree=$directory/root
}

debian_tree_image() {
    local directory=${tree%/root}
    local image
    image=localhost/qm-tree:${directory##*/}-$(stat -c %Y "$directory/made")
    (
        flock --exclusive 9
        podman image exists "$image" ||
            tar -C "$tree" -c . | podman import --quiet --change 'CMD ["/sbin/init"]' - "$image" >/dev/null
    ) 9>"$debian_tree_locks/${directory##*/}.image.lock" || return 1
    echo "$image"
}

debian_trees_remove() {
    local directory lock
    for directory in "$debian_trees"/*/; do
        [ -d "$directory" ] || continue
        directory=${directory%/}
        mkdir -p "$debian_tree_locks"
        exec {lock}>"$debian_tree_locks/${directory##*/}.lock"
        flock --exclusive --nonblock "$lock" || {
            echo "Waiting for the runs that use $directory" >&2
            flock --exclusive "$lock"
        }
        echo "Removing $directory" >&2
        debian_tree_remove "$directory"
        exec {lock}>&-
    done
    # Images whose tree is gone already.
    if command -v podman >/dev/null; then
        podman images --noheading --format '{{.Repository}}:{{.Tag}}' localhost/qm-tree |
            xargs --no-run-if-empty podman rmi --force >/dev/null
    fi
}
