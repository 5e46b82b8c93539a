# HALVANE_SANITIZE: build the engine, its tests and the module with a
# sanitizer. "address" is AddressSanitizer with UndefinedBehaviorSanitizer;
# "thread" is ThreadSanitizer. Empty (the default) builds without.
#
# Under a sanitizer the optimisation level drops to -O1 with debug
# information and frame pointers, whatever the build type, so that reports
# name the lines and the stacks are whole; -ffp-contract=off stays.
# The tests carry the runtime options and the suppression files of
# tools/sanitizers/ in (tests/cpp/support/sanitizer_options.cc).
set(HALVANE_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan), thread (TSan) or empty")
set_property(CACHE HALVANE_SANITIZE PROPERTY STRINGS "" address thread)

if(HALVANE_SANITIZE STREQUAL "address")
  set(_halvane_san_flags -fsanitize=address,undefined)
elseif(HALVANE_SANITIZE STREQUAL "thread")
  set(_halvane_san_flags -fsanitize=thread)
elseif(NOT HALVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVANE_SANITIZE must be address, thread or empty, not '${HALVANE_SANITIZE}'")
endif()

if(_halvane_san_flags)
  foreach(type RELEASE DEBUG RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_CXX_FLAGS_${type} "-O1 -g -fno-omit-frame-pointer")
    set(CMAKE_C_FLAGS_${type} "-O1 -g -fno-omit-frame-pointer")
  endforeach()
  add_compile_options(${_halvane_san_flags})
  add_link_options(${_halvane_san_flags})
  # Tests that the sanitizer runtimes cannot follow skip themselves by this.
  string(TOUPPER ${HALVANE_SANITIZE} _halvane_san_upper)
  add_compile_definitions(HALVANE_SANITIZE_${_halvane_san_upper}=1)
  message(STATUS "Sanitizer build: ${HALVANE_SANITIZE} (${_halvane_san_flags})")
endif()
