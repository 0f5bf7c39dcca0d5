# Cross-builds the test suite for 32-bit ARMv6 hard-float with Debian's arm-linux-gnueabihf
# compiler (package g++-arm-linux-gnueabihf), to run it under emulation.
#
# The programs link against Debian's own armhf libraries, which are built for ARMv7: enough to
# run the tests on an emulated ARMv7 core, but not a program for an ARMv6 device. The device's
# program is the static one of scripts/build-static.sh armv6.

set(CMAKE_SYSTEM_NAME Linux)
# What `uname -m` says on these devices.
set(CMAKE_SYSTEM_PROCESSOR armv6l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The compiler's default is ARMv7 Thumb-2, which an ARMv6 core cannot run. Added as options
# rather than through CMAKE_CXX_FLAGS, which the presets set for their warnings.
add_compile_options(-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm)

# Programs found while configuring run on the build machine; libraries, headers and packages
# come from the target: Debian's armhf multiarch paths.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the test discovery run the target's programs through Debian's qemu-user; tests that
# start the program themselves need the emulator's full path. The programs load Debian's
# multiarch armhf libraries (libc6:armhf and the like) from their usual place, and those need an
# ARMv7 core or more. Not the copies of the cross compiler's own /usr/arm-linux-gnueabihf: under
# qemu-user their C library crashes every child that a fork makes.
find_program(QM_QEMU_ARM qemu-arm)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_QEMU_ARM} -cpu max)

# CPack would otherwise label the package with the build machine's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
