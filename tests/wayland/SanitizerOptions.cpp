// The accessibility library keeps a string it was sent while dispatching for the life of the
// process. Its frames show only in a full unwind. (One definition for the whole program.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

