# Cross toolchain: 32-bit ARM, hard-float ABI (ARMv7), with Debian's
# g++-arm-linux-gnueabihf; run under qemu-arm.
#   cmake -S . -B build-arm-linux-gnueabihf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ROUTER_CROSS_TRIPLET arm-linux-gnueabihf)
set(ROUTER_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake)
