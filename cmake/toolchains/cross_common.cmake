# Shared part of the cross toolchain files: the including file sets
# ROUTER_CROSS_TRIPLET (the GNU triplet of Debian's cross compiler) and
# ROUTER_CROSS_QEMU (the qemu-user program that runs the target's code).
#
# The target's libraries come from two places: Debian's multiarch packages
# (/usr/lib/<triplet>, where Debian has the architecture) and the prefix
# ROUTER_CROSS_PREFIX, where scripts/cross_deps.sh builds what Debian does
# not ship for the target (GoogleTest always; LMDB and Mini-XML for
# big-endian MIPS). The C and C++ run-time libraries are the cross
# compiler's own, in /usr/<triplet>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ROUTER_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ROUTER_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ROUTER_CROSS_TRIPLET})

if(NOT ROUTER_CROSS_PREFIX)
  if(DEFINED ENV{ROUTER_CROSS_PREFIX})
    set(ROUTER_CROSS_PREFIX $ENV{ROUTER_CROSS_PREFIX})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(ROUTER_CROSS_PREFIX $ENV{XDG_CACHE_HOME}/quillon-cross/${ROUTER_CROSS_TRIPLET})
  else()
    set(ROUTER_CROSS_PREFIX $ENV{HOME}/.cache/quillon-cross/${ROUTER_CROSS_TRIPLET})
  endif()
endif()
set(ROUTER_CROSS_PREFIX ${ROUTER_CROSS_PREFIX} CACHE PATH "Libraries built for the target")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROUTER_CROSS_PREFIX)

# Headers and libraries: the prefix first, then the cross compiler's root,
# then the multiarch directories of this machine. Programs run here.
set(CMAKE_FIND_ROOT_PATH ${ROUTER_CROSS_PREFIX} /usr/${ROUTER_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (FindOpenSSL asks it) must not answer with this machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${ROUTER_CROSS_PREFIX}/lib/pkgconfig:/usr/lib/${ROUTER_CROSS_TRIPLET}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Target programs (tests, test discovery) run under qemu-user with the cross
# compiler's C library; the library path finds that C library first, then
# the multiarch and prefix libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ROUTER_CROSS_QEMU} -L /usr/${ROUTER_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${ROUTER_CROSS_TRIPLET}/lib:/usr/lib/${ROUTER_CROSS_TRIPLET}:${ROUTER_CROSS_PREFIX}/lib)
