#!/usr/bin/env bash
# Builds the toolchain of the static device program from Debian's source packages: musl as the C
# library, compiler-rt's builtins as the compiler's runtime helpers, and the C++ library's headers
# configured for musl. For armv6 they are ARMv6 hard-float code in ARM mode, made with Debian's
# arm-linux-gnueabihf cross compiler; for x86_64 the build machine's gcc makes them, so that the
# static program can also run and be measured here. The result stays under build/, keyed by the
# source packages' versions: a second run only writes the CMake toolchain file again.
# Progress goes to standard error; the last line on standard output is the absolute path of the
# CMake toolchain file, for cmake -DCMAKE_TOOLCHAIN_FILE=<it>.
# Usage: scripts/device-toolchain.sh <armv6|x86_64>
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
# The order of a directory's files in a glob, and so that of the builtins in their archive,
# follows the locale's collation.
export LC_ALL=C
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/debian-archive.sh
root=$PWD

arch=${1:-}
case "$arch" in
armv6)
    cross=arm-linux-gnueabihf-
    triplet=arm-linux-musleabihf
    flags="-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm"
    system_processor=armv6l
    compilers=(gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf)
    ;;
x86_64)
    cross=
    triplet=x86_64-linux-musl
    flags=
    system_processor=x86_64
    compilers=(gcc g++)
    ;;
*)
    echo "Usage: $0 <armv6|x86_64>" >&2
    exit 2
    ;;
esac

progress() { echo "device-toolchain: $*" >&2; }

# dpkg-dev unpacks source packages; xz-utils opens LLVM's source archive.
require_packages "${compilers[@]}" make dpkg-dev xz-utils patch

work=$root/build/device-toolchain
sources=$work/sources
mkdir -p "$sources" "$work/apt-cache"

# musl comes from Debian 13's source package: from 1.2.4 on its resolver falls back to TCP for
# answers too large for UDP. The other two come from Debian 12, the release the compilers are from.
# apt finds them with a state and source list of this script's own, from the archive that the
# machine's apt takes Debian 12 from: the machine's apt configuration stays as it was. Its lists
# stay beside the source packages, so that a copy of those spares fetching both; its cache, which
# it makes anew from the lists, outside.
apt_state=$sources/apt
apt_options=(-o Dir::State="$apt_state" -o Dir::State::Lists="$apt_state/lists"
    -o Dir::State::status="$apt_state/status" -o Dir::Cache="$work/apt-cache"
    -o Dir::Etc::SourceList="$apt_state/sources.list"
    -o Dir::Etc::SourceParts="$apt_state/source-parts")
# apt fetches as its own user _apt; in a user namespace that maps root alone, as of a build
# without privileges, there is no such user to switch to, and apt fetches as root.
apt_uid=$(id -u _apt 2>/dev/null || true)
if [ -n "$apt_uid" ] &&
    [ -z "$(awk -v uid="$apt_uid" '$1 <= uid && uid < $1 + $3' /proc/self/uid_map)" ]; then
    apt_options+=(-o APT::Sandbox::User=root)
fi
# One run at a time reads the lists anew.
exec 8>"$work/apt.lock"
flock 8
if ! apt-cache "${apt_options[@]}" showsrc musl 2>/dev/null | grep -q '^Version: 1\.2\.[4-9]' ||
    ! apt-cache "${apt_options[@]}" showsrc llvm-toolchain-14 gcc-12 >/dev/null 2>&1; then
    archive=$(debian_archive_uri)
    progress "reading the lists of Debian's source packages from $archive into $apt_state"
    mkdir -p "$apt_state/lists/partial" "$apt_state/source-parts"
    touch "$apt_state/status"
    # Written anew, not through a link that a copy of the lists may share with the original.
    rm -f "$apt_state/sources.list"
    cat >"$apt_state/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive trixie main
EOF
    apt-get "${apt_options[@]}" update -qq >&2
fi
flock --unlock 8

# The newest version of source package $1 that apt knows of, among those starting with $2.
newest_source_version() {
    local newest='' version
    for version in $(apt-cache "${apt_options[@]}" showsrc "$1" | sed -n 's/^Version: //p'); do
        [[ $version == "$2"* ]] || continue
        if [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; then
            newest=$version
        fi
    done
    [ -n "$newest" ] || { echo "no source package $1 $2* known to apt" >&2; exit 1; }
    echo "$newest"
}

# The C++ headers must be those of the compiler's own version.
gcc_version=$("${cross}gcc" -dumpfullversion)
musl_version=$(newest_source_version musl 1.2.)
llvm_version=$(newest_source_version llvm-toolchain-14 1:14.)
gcc_source_version=$(newest_source_version gcc-12 "$gcc_version-")

prefix=$work/$arch-musl_${musl_version}-llvm_${llvm_version#*:}-gcc_${gcc_source_version}
toolchain_file=$prefix/toolchain.cmake

# Each step's result stays once it is complete, so that a run after a failure picks up there.
step_done() { [ -f "$prefix/steps/$1" ]; }
mark_done() { mkdir -p "$prefix/steps" && touch "$prefix/steps/$1"; }
scratch=$work/scratch-$arch
# Runs a build command with its output in a log, of which only the end is shown on failure.
logged() {
    local log=$scratch/build.log
    if ! "$@" >>"$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "device-toolchain: failed, the whole output is in $log" >&2
        exit 1
    fi
}

if ! step_done sources; then
    progress "fetching Debian source packages into $sources"
    (cd "$sources" && apt-get "${apt_options[@]}" source --download-only -qq \
        "musl=$musl_version" "llvm-toolchain-14=$llvm_version" "gcc-12=$gcc_source_version" >&2)
    mark_done sources
fi

# The C compiler, for this architecture's code, without the build machine's headers and libraries.
compiler_include=$("${cross}gcc" -print-file-name=include)
target_cc="${cross}gcc $flags"
c_headers="-nostdinc -isystem $prefix/include -isystem $compiler_include"

if ! step_done musl; then
    progress "building musl $musl_version"
    rm -rf "$scratch" && mkdir -p "$scratch"
    logged dpkg-source -x "$sources/musl_${musl_version}.dsc" "$scratch/musl"
    # musl takes the ARMv7 barrier and compare-and-swap on cores that report ARMv7; their dmb
    # would mark the whole program as ARMv7 code. The devices' ARMv6 ones work on later cores too.
    if [ "$arch" = armv6 ]; then
        patch -d "$scratch/musl" -p1 -s <scripts/device-toolchain/musl-armv6-atomics.patch
    fi
    (cd "$scratch/musl" &&
        logged ./configure --target="$triplet" --prefix="$prefix" --disable-shared \
            CC="$target_cc" CFLAGS="-O2" AR="${cross}ar" RANLIB="${cross}ranlib" &&
        logged make -j2 && logged make install)
    mark_done musl
fi

if ! step_done builtins; then
    progress "building compiler-rt's builtins from llvm-toolchain-14 $llvm_version"
    rm -rf "$scratch" && mkdir -p "$scratch/builtins"
    upstream_llvm=${llvm_version#*:}
    llvm_source=llvm-toolchain-14_${upstream_llvm%-*}
    # The archives' owners are left out: root in a user namespace cannot take them on.
    tar --no-same-owner -xJf "$sources/${llvm_source}.orig.tar.xz" -C "$scratch" \
        "$llvm_source/compiler-rt/lib/builtins" "$llvm_source/compiler-rt/lib/crt"
    compiler_rt=$scratch/$llvm_source/compiler-rt/lib
    # The overflow checks name their source file, by its path below the scratch directory rather
    # than where this tree happens to be.
    builtin_flags="-O2 -fPIE $c_headers -ffile-prefix-map=$scratch/="
    # The builtins' own lists of sources, by the name of their CMake variable.
    builtins_list() {
        sed -n "/^set($1\$/,/^)/{s/^ *\\([a-z0-9_/]*\\.[cS]\\) *\$/\\1/p}" \
            "$compiler_rt/builtins/CMakeLists.txt"
    }
    case "$arch" in
    armv6)
        # The hard-float ABI needs none of the soft-float VFP wrappers; the __sync helpers are
        # Thumb-2 code, and the program uses none of them; musl has its own __aeabi_mem*.
        specific=(arm/fp_mode.c arm/bswapdi2.S arm/bswapsi2.S arm/clzdi2.S arm/clzsi2.S
            arm/comparesf2.S arm/divmodsi4.S arm/divsi3.S arm/modsi3.S arm/udivmodsi4.S
            arm/udivsi3.S arm/umodsi3.S arm/aeabi_cdcmp.S arm/aeabi_cdcmpeq_check_nan.c
            arm/aeabi_cfcmp.S arm/aeabi_cfcmpeq_check_nan.c arm/aeabi_dcmp.S arm/aeabi_div0.c
            arm/aeabi_drsub.c arm/aeabi_fcmp.S arm/aeabi_frsub.c arm/aeabi_idivmod.S
            arm/aeabi_ldivmod.S arm/aeabi_uidivmod.S arm/aeabi_uldivmod.S)
        generic=$(builtins_list GENERIC_SOURCES)
        ;;
    x86_64)
        specific=(x86_64/floatdidf.c x86_64/floatdisf.c x86_64/floatundidf.S
            x86_64/floatundisf.S)
        generic=$(builtins_list GENERIC_SOURCES; builtins_list GENERIC_TF_SOURCES
            builtins_list x86_80_BIT_SOURCES)
        ;;
    esac
    # A generic source gives way to the architecture's own one of the same name.
    builtins=("${specific[@]}")
    for source in $generic; do
        [[ " ${specific[*]} " == *"/${source%.c}."* ]] || builtins+=("$source")
    done
    for source in "${builtins[@]}"; do
        echo "$compiler_rt/builtins/$source $scratch/builtins/$(tr / _ <<<"${source%.*}").o"
    done | logged xargs -P 2 -n 2 sh -c "$target_cc $builtin_flags -c \$0 -o \$1"
    rm -f "$prefix/lib/libclang_rt.builtins.a"
    logged "${cross}ar" rcs "$prefix/lib/libclang_rt.builtins.a" "$scratch"/builtins/*.o
    # The start and end of the list of constructors and destructors that static-pie programs
    # link, for those of the C++ code: gcc's own are built for the glibc target's architecture.
    for part in begin end; do
        # shellcheck disable=SC2086 # the compiler and its options, split into words
        logged $target_cc $builtin_flags -DCRT_HAS_INITFINI_ARRAY \
            -c "$compiler_rt/crt/crt$part.c" -o "$prefix/lib/crt${part}S.o"
    done
    mark_done builtins
fi

if ! step_done c++-headers; then
    progress "generating the C++ library's headers for musl from gcc-12 $gcc_source_version"
    rm -rf "$scratch" && mkdir -p "$scratch/libstdc++"
    gcc_source=gcc-${gcc_version}
    tar -xzOf "$sources/gcc-12_${gcc_version}.orig.tar.gz" \
        "gcc-12-${gcc_version}/${gcc_source}-dfsg.tar.xz" |
        tar --no-same-owner -xJ -C "$scratch" --wildcards "$gcc_source/libstdc++-v3/*" \
            "$gcc_source/libgcc/gthr*" "$gcc_source/config/*" "$gcc_source/config.*" \
            "$gcc_source/install-sh" "$gcc_source/ltmain.sh" "$gcc_source/missing" \
            "$gcc_source/mkinstalldirs" "$gcc_source/config-ml.in" "$gcc_source/move-if-change" \
            "$gcc_source/gcc/BASE-VER" "$gcc_source/gcc/DATESTAMP" "$gcc_source/gcc/DEV-PHASE"
    # configure's programs link as the static program does, against musl and the builtins.
    libraries="$prefix/lib/rcrt1.o $prefix/lib/crti.o $prefix/lib/libc.a"
    libraries+=" $prefix/lib/libclang_rt.builtins.a $prefix/lib/crtn.o"
    (cd "$scratch/libstdc++" &&
        logged "$scratch/$gcc_source/libstdc++-v3/configure" --host="$triplet" \
            --prefix="$prefix" --disable-multilib --disable-nls --disable-libstdcxx-pch \
            CC="$target_cc $c_headers" CXX="${cross}g++ $flags $c_headers -nostdinc++" \
            LDFLAGS="-nostdlib -pie -Wl,-static,--no-dynamic-linker,-z,text" LIBS="$libraries" &&
        logged make -C include -j2 && logged make -C include install &&
        logged make -C libsupc++ install-stdHEADERS install-bitsHEADERS)
    mark_done c++-headers
fi

# Written on every run, also over a toolchain made before the file changed.
cxx_headers=$prefix/include/c++/$gcc_version
written=$(mktemp "$toolchain_file.XXXXXX")
cat >"$written" <<EOF
# Builds static position-independent programs for $arch against musl $musl_version, compiler-rt's
# builtins from llvm-toolchain-14 $llvm_version and the C++ library's headers of gcc $gcc_version
# configured for musl, all made by scripts/device-toolchain.sh.
# Only the header parts of the C++ library are there: a program that uses any of its compiled
# parts fails to link.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $system_processor)
set(CMAKE_C_COMPILER ${cross}gcc)
set(CMAKE_CXX_COMPILER ${cross}g++)

# The compiler's own headers and libraries are those of the C library it was built for, glibc.
# musl sets up the stack protector's guard from the kernel's random bytes at start-up.
add_compile_options($flags -nostdinc $<$<COMPILE_LANGUAGE:CXX>:-nostdinc++> -fstack-protector-strong)
# Debug information names the toolchain's headers where this script makes them in a source tree,
# wherever this toolchain is, so that a program is the same whichever copy of it built the program.
# After the build's own flags, whose mapping of the source tree it takes precedence over.
add_compile_options(-ffile-prefix-map=$prefix=build/device-toolchain/${prefix##*/})
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES $prefix/include $compiler_include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    $cxx_headers $cxx_headers/$triplet $cxx_headers/backward $prefix/include $compiler_include)
# Static and position-independent: gcc's -static-pie does not reach the linker in Debian's
# cross compiler, so the linker gets what it stands for.
foreach(language C CXX)
    set(CMAKE_\${language}_LINK_EXECUTABLE
        "<CMAKE_\${language}_COMPILER> <FLAGS> <CMAKE_\${language}_LINK_FLAGS> <LINK_FLAGS> -nostdlib -pie -Wl,-static,--no-dynamic-linker,-z,text $prefix/lib/rcrt1.o $prefix/lib/crti.o $prefix/lib/crtbeginS.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> $prefix/lib/libc.a $prefix/lib/libclang_rt.builtins.a $prefix/lib/crtendS.o $prefix/lib/crtn.o")
endforeach()

set(CMAKE_FIND_ROOT_PATH $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
chmod 644 "$written"
mv "$written" "$toolchain_file"
rm -rf "$scratch"
mark_done complete
progress "ready in $prefix"
echo "$toolchain_file"
