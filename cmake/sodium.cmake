# libsodium (Ed25519, BLAKE2b, SHA-256, scrypt) as the target Sodium::Sodium, found through
# pkg-config: Debian's libsodium-dev, or the static MinGW build's libsodium.pc for Windows.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(Sodium::Sodium INTERFACE IMPORTED)
target_link_libraries(Sodium::Sodium INTERFACE PkgConfig::SODIUM)
if(WIN32)
    # The Windows program links libsodium statically: no dllimport on its symbols.
    target_compile_definitions(Sodium::Sodium INTERFACE SODIUM_STATIC)
endif()
