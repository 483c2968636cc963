/* A tiny shared library that the runtime preload tests lock and load in place of a runtime. */
int kivo_runtime_fixture_marker(void) { return 42; }
