# Cross build for 64-bit Arm Linux on an x86_64 Debian machine: Debian's cross
# compiler (g++-aarch64-linux-gnu) against a sysroot holding the arm64
# libraries and their headers (hiredis, spdlog, fmt, OpenSSL), for example
# the one scripts/wheels-aarch64.sh makes from Debian 12 (bookworm) packages.
# The sysroot comes from VELK_AARCH64_SYSROOT, as a cache entry or from the
# environment.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT VELK_AARCH64_SYSROOT)
  set(VELK_AARCH64_SYSROOT "$ENV{VELK_AARCH64_SYSROOT}")
endif()
if(NOT VELK_AARCH64_SYSROOT OR NOT EXISTS "${VELK_AARCH64_SYSROOT}/usr/include")
  message(FATAL_ERROR "VELK_AARCH64_SYSROOT must name an arm64 sysroot (got '${VELK_AARCH64_SYSROOT}')")
endif()
set(VELK_AARCH64_SYSROOT "${VELK_AARCH64_SYSROOT}" CACHE PATH "The arm64 sysroot")
# try_compile projects read this file again: they get the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELK_AARCH64_SYSROOT)

set(CMAKE_SYSROOT "${VELK_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${VELK_AARCH64_SYSROOT}")
# Programs (pkg-config, strip) are this machine's; everything else the sysroot's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VELK_AARCH64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VELK_AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VELK_AARCH64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
