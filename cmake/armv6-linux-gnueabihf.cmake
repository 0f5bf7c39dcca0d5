# Cross-builds for 32-bit ARMv6 hard-float Linux devices with Debian's arm-linux-gnueabihf
# compiler (package g++-arm-linux-gnueabihf).
#
# Without CMAKE_SYSROOT the program links against Debian's own armhf libraries, which are built
# for ARMv7: enough to build and to run the tests under emulation, but not a binary for an ARMv6
# device. Pass the device's root file system as -DCMAKE_SYSROOT=<dir> to link against the
# device's own libraries instead.

set(CMAKE_SYSTEM_NAME Linux)
# What `uname -m` says on these devices.
set(CMAKE_SYSTEM_PROCESSOR armv6l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The compiler's default is ARMv7 Thumb-2, which an ARMv6 core cannot run. Added as options
# rather than through CMAKE_CXX_FLAGS, which the presets set for their warnings.
add_compile_options(-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm)

# Even with a sysroot, Debian's cross compiler links the C library's start-up files and its own
# runtime (crtbegin, crtend, libgcc) from its ARMv7 copies, and searches its own C library
# first. -B makes it take the device's, from where the device's packages put them (libc6-dev and
# libgcc-N-dev, which g++ brings along on the device).
if(CMAKE_SYSROOT)
    file(GLOB QM_DEVICE_GCC_RUNTIME
         ${CMAKE_SYSROOT}/usr/lib/gcc/arm-linux-gnueabihf/*/crtbeginS.o)
    if(NOT EXISTS ${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf/crti.o OR NOT QM_DEVICE_GCC_RUNTIME)
        message(FATAL_ERROR "${CMAKE_SYSROOT} lacks the device's C library or GCC runtime: "
                            "install g++ on the device before copying its root file system")
    endif()
    list(SORT QM_DEVICE_GCC_RUNTIME COMPARE NATURAL ORDER DESCENDING)
    list(GET QM_DEVICE_GCC_RUNTIME 0 QM_DEVICE_GCC_RUNTIME)
    cmake_path(GET QM_DEVICE_GCC_RUNTIME PARENT_PATH QM_DEVICE_GCC_RUNTIME)
    add_link_options(-B${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf/ -B${QM_DEVICE_GCC_RUNTIME}/)
endif()

# Programs found while configuring run on the build machine; libraries, headers and packages
# come from the target: the sysroot when there is one, Debian's armhf multiarch paths otherwise.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the test discovery run the target's programs through Debian's qemu-user; tests that
# start the program themselves need the emulator's full path. Against a device's sysroot the
# emulator plays an ARM1176, the ARMv6 core of these boards, so that an ARMv7 instruction
# anywhere stops the run. Without one the programs load Debian's multiarch armhf libraries
# (libc6:armhf and the like) from their usual place, and those need an ARMv7 core or more. Not
# the copies of the cross compiler's own /usr/arm-linux-gnueabihf: under qemu-user their C
# library crashes every child that a fork makes.
find_program(QM_QEMU_ARM qemu-arm)
if(CMAKE_SYSROOT)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_QEMU_ARM} -cpu arm1176 -L ${CMAKE_SYSROOT})
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_QEMU_ARM} -cpu max)
endif()

# CPack would otherwise label the package with the build machine's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
