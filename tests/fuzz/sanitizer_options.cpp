// Default sanitizer options of every fuzz target, so a run reports the same way whoever starts
// it: stack traces symbolized by the compiler's own llvm-symbolizer, and every undefined-behaviour
// finding fatal with its stack. Options in the environment are read after these and win.
#define KUVRA_SYMBOLIZER_OPTION "external_symbolizer_path=" KUVRA_LLVM_SYMBOLIZER

extern "C" {

const char* __asan_default_options() { return KUVRA_SYMBOLIZER_OPTION; }

const char* __ubsan_default_options() {
  return KUVRA_SYMBOLIZER_OPTION ":print_stacktrace=1:halt_on_error=1";
}

const char* __lsan_default_options() { return KUVRA_SYMBOLIZER_OPTION; }

}  // extern "C"
