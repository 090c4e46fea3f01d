# Cross toolchain: 64-bit ARM, with Debian's
# g++-aarch64-linux-gnu; run under qemu-aarch64.
#   cmake -S . -B build-aarch64-linux-gnu -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ROUTER_CROSS_TRIPLET aarch64-linux-gnu)
set(ROUTER_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake)
# Debian's linker aligns aarch64 segments for 64 KiB pages, which pads every
# file to 64 KiB and more; routers run kernels with 4 KiB pages.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=4096")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=4096")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=4096")
