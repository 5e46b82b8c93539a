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
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)  # CRC-32 of log frames
add_library(halvane::deflate ALIAS PkgConfig::DEFLATE)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET GLOBAL libxxhash)
add_library(halvane::xxhash ALIAS PkgConfig::XXHASH)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET GLOBAL oniguruma)
add_library(halvane::onig ALIAS PkgConfig::ONIG)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)
add_library(halvane::utf8proc ALIAS PkgConfig::UTF8PROC)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET GLOBAL icu-uc)  # Unicode properties and case mapping
add_library(halvane::icu_uc ALIAS PkgConfig::ICU_UC)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET GLOBAL openblas)
add_library(halvane::openblas ALIAS PkgConfig::OPENBLAS)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET GLOBAL tomlplusplus)
add_library(halvane::tomlplusplus ALIAS PkgConfig::TOMLPP)

# Benchmark baselines only.
if(HALVANE_BUILD_BENCH)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
  add_library(halvane::sqlite3 ALIAS PkgConfig::SQLITE3)
  pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET GLOBAL simdjson)
  add_library(halvane::simdjson ALIAS PkgConfig::SIMDJSON)
endif()

# Apache Arrow C++ as shipped inside the pyarrow wheel (columnar table files):
# halvane::arrow. The interpreter asked is HALVANE_PYARROW_PYTHON when given,
# else the one driving the build (scikit-build-core), else the project venv.
if(NOT HALVANE_PYARROW_PYTHON)
  if(Python_EXECUTABLE)
    set(HALVANE_PYARROW_PYTHON ${Python_EXECUTABLE})
  elseif(Python3_EXECUTABLE)
    set(HALVANE_PYARROW_PYTHON ${Python3_EXECUTABLE})
  elseif(EXISTS ${PROJECT_SOURCE_DIR}/.venv/bin/python)
    set(HALVANE_PYARROW_PYTHON ${PROJECT_SOURCE_DIR}/.venv/bin/python)
  else()
    find_program(HALVANE_PYARROW_PYTHON NAMES python3 python REQUIRED)
  endif()
endif()
execute_process(
  COMMAND ${HALVANE_PYARROW_PYTHON} -c
    "import pyarrow as pa; print(pa.get_include()); print(pa.get_library_dirs()[0]); print(pa.__version__)"
  OUTPUT_VARIABLE _pa_out RESULT_VARIABLE _pa_rc ERROR_VARIABLE _pa_err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow not importable by ${HALVANE_PYARROW_PYTHON}: ${_pa_err}")
endif()
string(REPLACE "\n" ";" _pa_out "${_pa_out}")
list(GET _pa_out 0 HALVANE_ARROW_INCLUDE_DIR)
list(GET _pa_out 1 HALVANE_ARROW_LIB_DIR)
# The release is compiled into the module (its import check) and pinned in
# the wheel's requirements (tools/build/pyarrow_pin.py).
list(GET _pa_out 2 HALVANE_PYARROW_VERSION)
# The wheel ships libarrow.so.<abi> and, only after create_library_symlinks(),
# the unversioned name; link the versioned file directly so the venv is left alone.
file(GLOB _pa_libs ${HALVANE_ARROW_LIB_DIR}/libarrow.so.[0-9]*)
list(FILTER _pa_libs EXCLUDE REGEX "libarrow\\.so\\.[0-9]+\\.")
if(NOT _pa_libs)
  message(FATAL_ERROR "no libarrow.so.<version> in ${HALVANE_ARROW_LIB_DIR}")
endif()
list(GET _pa_libs 0 HALVANE_ARROW_LIBRARY)
get_filename_component(HALVANE_ARROW_SONAME ${HALVANE_ARROW_LIBRARY} NAME)
add_library(halvane::arrow SHARED IMPORTED GLOBAL)
set_target_properties(halvane::arrow PROPERTIES
  IMPORTED_LOCATION ${HALVANE_ARROW_LIBRARY}
  IMPORTED_SONAME ${HALVANE_ARROW_SONAME}
  INTERFACE_INCLUDE_DIRECTORIES ${HALVANE_ARROW_INCLUDE_DIR}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${HALVANE_ARROW_INCLUDE_DIR}
  # Test and tool executables find the library where pyarrow keeps it.
  INTERFACE_LINK_OPTIONS "LINKER:-rpath,${HALVANE_ARROW_LIB_DIR}")
# The wheel is built with the C++11 string ABI; a mismatch shows up as
# unresolved std::string symbols, so check it once here.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES ${HALVANE_ARROW_INCLUDE_DIR})
set(CMAKE_REQUIRED_LIBRARIES ${HALVANE_ARROW_LIBRARY})
set(CMAKE_REQUIRED_FLAGS "-std=c++20")
check_cxx_source_compiles(
  "#include <arrow/status.h>\nint main() { return arrow::Status::OK().ToString().size() == 2 ? 0 : 1; }"
  HALVANE_ARROW_LINKS)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT HALVANE_ARROW_LINKS)
  message(FATAL_ERROR "cannot link Arrow C++ from pyarrow ${HALVANE_PYARROW_VERSION} "
                      "(${HALVANE_ARROW_LIBRARY}); check _GLIBCXX_USE_CXX11_ABI")
endif()
message(STATUS "Arrow C++ from pyarrow ${HALVANE_PYARROW_VERSION}: ${HALVANE_ARROW_LIBRARY}")
