// Runtime options of the sanitizer builds (HALVANE_SANITIZE), linked into
// every test program of such a build so that a test run from CTest or by
// hand behaves alike. Options given in the environment (ASAN_OPTIONS,
// UBSAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS) are read after these and win.
//
// The suppression files live in tools/sanitizers/; each entry names its
// reason there.

#define HALVANE_SUPP_DIR HALVANE_SOURCE_DIR_FOR_SANITIZERS "/tools/sanitizers/"

extern "C" {

#if defined(HALVANE_SANITIZE_ADDRESS)
// A use after free or an overflow stops the program; an undefined-behaviour
// report does too, so CTest counts it as a failure.
const char* __asan_default_options() {
  return "detect_leaks=1:strict_init_order=1:check_initialization_order=1";
}
const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" HALVANE_SUPP_DIR "ubsan.supp";
}
const char* __lsan_default_options() {
  return "suppressions=" HALVANE_SUPP_DIR "lsan.supp:print_suppressions=0";
}
#endif

#if defined(HALVANE_SANITIZE_THREAD)
const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" HALVANE_SUPP_DIR "tsan.supp";
}
#endif

}  // extern "C"
