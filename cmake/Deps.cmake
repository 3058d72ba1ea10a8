# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto SSL)
find_package(GTest REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS program_options thread date_time system)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LOG4CPP REQUIRED IMPORTED_TARGET log4cpp)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
# sd-login: the seat's active session, whose user root's services serve.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(benchmark QUIET)

# mbed TLS 2.28 ships no CMake or pkg-config files on Debian 12.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/version.h REQUIRED)
foreach(lib mbedtls mbedx509 mbedcrypto)
  find_library(MBEDTLS_${lib}_LIBRARY ${lib} REQUIRED)
  add_library(MbedTLS::${lib} UNKNOWN IMPORTED)
  set_target_properties(MbedTLS::${lib} PROPERTIES
    IMPORTED_LOCATION ${MBEDTLS_${lib}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})
endforeach()
set_property(TARGET MbedTLS::mbedtls APPEND PROPERTY INTERFACE_LINK_LIBRARIES MbedTLS::mbedx509)
set_property(TARGET MbedTLS::mbedx509 APPEND PROPERTY INTERFACE_LINK_LIBRARIES MbedTLS::mbedcrypto)

# Standard PKCS#11 types and function list.
add_library(velmorin_pkcs11_headers INTERFACE)
target_link_libraries(velmorin_pkcs11_headers INTERFACE PkgConfig::P11KIT)

find_program(SOFTHSM2_UTIL softhsm2-util)
find_program(PKCS11_TOOL pkcs11-tool)
find_program(OPENSSL_BIN openssl)
set(SOFTHSM2_MODULE /usr/lib/softhsm/libsofthsm2.so CACHE FILEPATH "SoftHSM2 PKCS#11 module")
