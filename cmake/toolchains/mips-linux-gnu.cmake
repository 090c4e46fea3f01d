# Cross toolchain: Big-endian 32-bit MIPS (MIPS32r2, o32 ABI, hard float), with Debian's
# g++-mips-linux-gnu; run under qemu-mips.
#   cmake -S . -B build-mips-linux-gnu -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR mips)
set(ROUTER_CROSS_TRIPLET mips-linux-gnu)
set(ROUTER_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake)
