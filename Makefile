# make run   installs what is missing, builds kivo-daze (and only what it needs) and starts it
# make test  installs what is missing, builds and runs every test, also under ASan+UBSan
# make bench builds and runs the benchmarks
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Test sources per unity-build unit when a tree is first configured: 8 where many jobs share the
# build, 16 on a machine of four cores or fewer, where fewer and larger units cost less CPU in all
# and two or four jobs still keep the processors busy.
TEST_UNITY_BATCH ?= $(if $(filter 1 2 3 4,$(JOBS)),16,8)
# Lets ccache reuse objects across clones and build folders (CI builds a fresh clone): paths
# below the checkout are hashed relative to it, and the working directory that -g records is
# left out of the hash (debug info then names the clone that first compiled an object).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# Depend mode: a compile that misses the cache is not preprocessed a second time for the cache's
# key; the compiler's own dependency list (-MD, which every compile here has) names the headers.
export CCACHE_DEPEND := true
export CCACHE_SLOPPINESS := time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 30G

.PHONY: deps build build-asan program run test test-release test-asan bench clean

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_TEST_UNITY_BATCH_SIZE=$(TEST_UNITY_BATCH) $(CMAKE_FLAGS)

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON -DKIVO_TEST_UNITY_BATCH_SIZE=$(TEST_UNITY_BATCH) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

program: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target kivo-daze -j $(JOBS)

run: program
	$(BUILD_DIR)/app/kivo-daze

# Printed after a test run that was asked to leave out the tests on a real PulseAudio server or
# on the test display.
requested_skip_notice = @if [ "$${KIVO_SKIP_REAL_DEVICE_TESTS:-}" = 1 ]; then \
  echo "make: the real-device tests were skipped (KIVO_SKIP_REAL_DEVICE_TESTS=1)"; fi; \
  if [ "$${KIVO_SKIP_WINDOW_TESTS:-}" = 1 ]; then \
  echo "make: the window tests were skipped (KIVO_SKIP_WINDOW_TESTS=1)"; fi

# Each suite is one CTest test, so a case that skipped itself inside a suite that passed shows only
# in the run's log: name every such case after the run.
skipped_cases_notice = @sed -n 's/^\[  SKIPPED \] \([^ ]*\) ([0-9]* ms)$$/\1/p' $(1)/Testing/Temporary/LastTest.log \
  2>/dev/null | sort -u | sed 's|^|make: skipped in $(1): |'

test-release: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600
	$(call skipped_cases_notice,$(BUILD_DIR))
	$(requested_skip_notice)

# KIVO_DROP_ASAN_TREE=1 removes the sanitizer tree once its tests have passed: its test programs
# take some 33 GB (every check site of the sanitizers keeps its own data), and a fresh clone that
# builds both trees (CI) then needs room for only one of them at a time.
test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/scripts/ubsan.supp \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) --timeout 900
	$(call skipped_cases_notice,$(ASAN_DIR))
	$(requested_skip_notice)
	@if [ "$${KIVO_DROP_ASAN_TREE:-}" = 1 ]; then echo "make: removing $(ASAN_DIR) (KIVO_DROP_ASAN_TREE=1)"; rm -rf $(ASAN_DIR); fi

test: test-asan test-release

bench: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target kivo_benchmarks -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)

# make fuzz  runs every libFuzzer target under fuzz/ for FUZZ_SECONDS each (clang build in build-fuzz);
#            new inputs go to build-fuzz/corpus, crashes to build-fuzz/artifacts
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
FUZZ_CC ?= clang-16

.PHONY: fuzz
fuzz:
	@scripts/install-deps --fuzz
	@[ -f $(FUZZ_DIR)/build.ninja ] || cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKIVO_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kivo_fuzz
	fuzz/run-targets $(FUZZ_DIR) $(FUZZ_SECONDS)

# make deb  builds the program and kivo-daze_<version>_amd64.deb in $(BUILD_DIR) (CPack's DEB
#           generator over the install rules), then lets lintian check it when lintian is there
.PHONY: deb
deb: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target kivo-daze kivo_factory_presets kivo_packaging_files -j $(JOBS)
	cd $(BUILD_DIR) && cpack -G DEB
	@if command -v lintian >/dev/null; then lintian --fail-on error $(BUILD_DIR)/kivo-daze_*_amd64.deb; fi
