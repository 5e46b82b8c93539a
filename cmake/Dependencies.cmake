# Every third-party library of the engine, as imported targets.
# One block per library; subsystems name these targets in their LIBS.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(ZLIB REQUIRED)                       # ZLIB::ZLIB (CRC-32)
find_package(OpenSSL REQUIRED)                    # OpenSSL::Crypto (SHA-256, HMAC, CRYPTO_memcmp)
find_package(CURL REQUIRED)                       # CURL::libcurl (model hub client)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)       # Eigen3::Eigen

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET GLOBAL liblz4)
add_library(halvane::lz4 ALIAS PkgConfig::LZ4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET GLOBAL libxxhash)
add_library(halvane::xxhash ALIAS PkgConfig::XXHASH)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET GLOBAL oniguruma)
add_library(halvane::onig ALIAS PkgConfig::ONIG)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)
add_library(halvane::utf8proc ALIAS PkgConfig::UTF8PROC)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET GLOBAL openblas)
add_library(halvane::openblas ALIAS PkgConfig::OPENBLAS)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET GLOBAL tomlplusplus)
add_library(halvane::tomlplusplus ALIAS PkgConfig::TOMLPP)

# hnswlib is header-only (Debian libhnswlib-dev).
find_path(HNSWLIB_INCLUDE_DIR hnswlib/hnswlib.h REQUIRED)
add_library(halvane::hnswlib INTERFACE IMPORTED GLOBAL)
set_target_properties(halvane::hnswlib PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${HNSWLIB_INCLUDE_DIR})

# Benchmark baselines only.
if(HALVANE_BUILD_BENCH)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
  add_library(halvane::sqlite3 ALIAS PkgConfig::SQLITE3)
  pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET GLOBAL simdjson)
  add_library(halvane::simdjson ALIAS PkgConfig::SIMDJSON)
endif()
