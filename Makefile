# make run   installs what is missing, builds kivo-daze (and only what it needs) and starts it
# make test  installs what is missing, builds and runs every test of the release tree, then the
#            sanitizer tree (ASan+UBSan): whole on a machine of 8 processors or more or with
#            KIVO_FULL_TEST=1, else its part for components/ and platform/ (see test below)
# make test-asan  builds and runs the whole sanitizer tree
# make bench builds and runs the benchmarks
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
# The sanitizer tree's part that a small machine runs is a tree of its own, compiled at -O0.
ASAN_PART_DIR ?= build-asan-part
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

.PHONY: deps deps-test build build-asan build-asan-part program program-configure run test test-release test-asan test-asan-part fuzz-build bench clean

# What running the program needs (`make run`), and what building and running the tests needs too.
deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --test

# The release tree. Configured first by `make program`, `make run` or `make deb` (install-deps without
# --test), it leaves out the benchmarks, whose library only the test set installs (TREE_FLAGS of
# program-configure); the targets that install the test set turn them on again (with_benchmarks).
$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_TEST_UNITY_BATCH_SIZE=$(TEST_UNITY_BATCH) \
	  $(TREE_FLAGS) $(CMAKE_FLAGS)

# The configure of the program's tree as `make program` makes it, when the tree has none yet; the
# test kivo_run_set_check runs it in a folder of its own and maps what it found to Debian packages.
program-configure: TREE_FLAGS = -DKIVO_BENCHMARKS=OFF
program-configure: $(BUILD_DIR)/build.ninja

# In a tree that the program's configure left without benchmarks, once the test set is installed.
with_benchmarks = @if grep -qx 'KIVO_BENCHMARKS:BOOL=OFF' $(BUILD_DIR)/CMakeCache.txt 2>/dev/null; then \
  echo "make: turning the benchmarks on in $(BUILD_DIR) (configured without them by make program, run or deb)"; \
  cmake -S . -B $(BUILD_DIR) -DKIVO_BENCHMARKS=ON $(CMAKE_FLAGS); fi

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON -DKIVO_TEST_UNITY_BATCH_SIZE=$(TEST_UNITY_BATCH) $(CMAKE_FLAGS)

# -O0: on two cores its build took some 600 s of CPU less than at -O1 (1,540 s in all) and its
# tests 57 s more (148 s); at -O1 the whole tree's check data would not fit the disk, the part's does.
$(ASAN_PART_DIR)/build.ninja:
	cmake -S . -B $(ASAN_PART_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON -DKIVO_SANITIZE_UNOPTIMISED=ON \
	  -DKIVO_TEST_UNITY_BATCH_SIZE=$(TEST_UNITY_BATCH) $(CMAKE_FLAGS)

build: deps-test $(BUILD_DIR)/build.ninja
	$(with_benchmarks)
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps-test $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Only the test programs of the sanitizer tree's part (target kivo_part_tests, cmake/build_cost.cmake)
# and what they need.
build-asan-part: deps-test $(ASAN_PART_DIR)/build.ninja
	cmake --build $(ASAN_PART_DIR) --target kivo_part_tests -j $(JOBS)

program: deps
	@$(MAKE) --no-print-directory program-configure
	cmake --build $(BUILD_DIR) --target kivo-daze -j $(JOBS)

run: program
	$(BUILD_DIR)/app/kivo-daze

# Printed after a test run that was asked to leave out the tests on a real PulseAudio server or
# on the test display.
requested_skip_notice = @if [ "$${KIVO_SKIP_REAL_DEVICE_TESTS:-}" = 1 ]; then \
  echo "make: the real-device tests were skipped (KIVO_SKIP_REAL_DEVICE_TESTS=1)"; fi; \
  if [ "$${KIVO_SKIP_WINDOW_TESTS:-}" = 1 ]; then \
  echo "make: the window tests were skipped (KIVO_SKIP_WINDOW_TESTS=1)"; fi

# After a run: its counts (CTest's own "tests passed" counts the skipped tests with the passed),
# the tests skipped whole, grouped by reason (the PipeWire runs together, with the reason their
# fixture gave), and the cases that skipped themselves inside a test that passed (each suite is
# one CTest test), from the JUnit files that run_ctest has CTest write. CTest keeps of a passing
# test's output a kilobyte or so; cut in the middle, it keeps both GoogleTest's first skip message
# and its closing summary, which tells a program whose every case skipped.
test_summary = @scripts/test-summary $(1) $(1)/Testing/results.xml $(1)/Testing/results-rerun.xml

# $(call run_ctest,DIR,ARGS): runs the tree's tests; the tests that failed run once more, alone,
# and the run passes when they pass then. A window or real-device test that a loaded machine made
# miss its time passes the second time; a fault fails twice. Every test that needed the second run
# is named after the run, so a flaky test is seen and mended rather than hidden.
#
# The real-device tests run on sound servers of their own, side by side, each taking a slot of the
# resource `realtime` (cmake/sound_servers.cmake): REALTIME_SLOTS of them at once, half the
# processors and at least three, so that the real-time audio of those that run keeps its deadlines
# (they mostly wait on the clock; a window test's page takes a processor while it renders). They
# bound a run: the release tree's real-device and window tests take some 1,300 to 1,500 s in all,
# the others 700 to 1,000 s. Measured on 11 processors: a third of them as slots, 537 s for the
# run; half of them and those tests started first (kivo_scheduling_properties()), 341 s. On two
# cores: two slots, 709 s and 750 s (the processors 62 % busy); three, 646 s. Each test passed at
# its first run there.
REALTIME_SLOTS ?= $(shell n=$$(( $(PROCESSORS) / 2 )); [ $$n -ge 3 ] && echo $$n || echo 3)
realtime_resources = printf '{"version":{"major":1,"minor":0},"local":[{"realtime":[{"id":"0","slots":%s}]}]}\n' \
  $(REALTIME_SLOTS) >$(abspath $(1))/realtime-resources.json;
# CTest's option for the file of resources, as its own help names it.
ctest_resource_option = $(shell ctest --help 2>/dev/null | sed -n 's/^ *\(--resource-[a-z]*-file\) .*/\1/p')
ctest_resources = $(ctest_resource_option) $(abspath $(1))/realtime-resources.json
# CTest runs that many tests beyond JOBS, so that the processors stay busy with the other tests
# while the real-time ones wait on their clocks.
run_ctest = $(realtime_resources) rm -f $(1)/Testing/results-rerun.xml; \
  ctest --test-dir $(1) --output-on-failure -j $$(( $(JOBS) + $(REALTIME_SLOTS) )) \
  $(ctest_resources) --test-output-truncation middle --output-junit $(abspath $(1))/Testing/results.xml $(2) || { \
  failed=$$(sed 's/^[0-9]*://' $(1)/Testing/Temporary/LastTestsFailed.log 2>/dev/null | tr '\n' ' '); \
  echo "make: running again what failed in $(1): $$failed"; \
  ctest --test-dir $(1) --output-on-failure $(ctest_resources) --rerun-failed --test-output-truncation middle \
    --output-junit $(abspath $(1))/Testing/results-rerun.xml $(2) && \
  echo "make: failed once and passed when run again in $(1): $$failed"; }

test-release: build
	$(call run_ctest,$(BUILD_DIR),--timeout 600)
	$(call test_summary,$(BUILD_DIR))
	$(requested_skip_notice)

# KIVO_DROP_ASAN_TREE=1 removes the sanitizer tree once its tests have passed: its test programs
# take some 33 GB (every check site of the sanitizers keeps its own data; the release tree takes
# some 8 GB), and a fresh clone that builds both trees (CI) then keeps only the release tree.
sanitizer_environment = export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/scripts/ubsan.supp;
drop_asan_tree = @if [ "$${KIVO_DROP_ASAN_TREE:-}" = 1 ]; then echo "make: removing $(1) (KIVO_DROP_ASAN_TREE=1)"; rm -rf $(1); fi

test-asan: build-asan
	$(sanitizer_environment) $(call run_ctest,$(ASAN_DIR),--timeout 900)
	$(call test_summary,$(ASAN_DIR))
	$(requested_skip_notice)
	$(call drop_asan_tree,$(ASAN_DIR))

# The part of the sanitizer tree that a small machine runs: the tests of components/ and platform/
# (the parsers, the engine, the effects, the documents) and the fuzz-corpus replays, without the
# window and real-device tests (labels, cmake/build_cost.cmake), in a tree of their own
# (ASAN_PART_DIR, at -O0). Building only their programs leaves out most of the tree's build.
test-asan-part: build-asan-part
	$(sanitizer_environment) $(call run_ctest,$(ASAN_PART_DIR),--timeout 900 \
	  -L '^(components|platform|fuzz)$$' -LE '^(window|real_device)$$')
	$(call test_summary,$(ASAN_PART_DIR))
	$(requested_skip_notice)
	$(call drop_asan_tree,$(ASAN_PART_DIR))

# make test: the release tree whole, then the sanitizer tree. A cold run on two processors must
# finish within the README's budget (60 minutes; scripts/build-cost --cores 2 measures it), so on
# a machine of fewer than FULL_TEST_PROCESSORS the sanitizer tree runs only its part
# (test-asan-part); KIVO_FULL_TEST=1 runs it whole on any machine. A machine that runs it whole also
# compiles the fuzz targets and the application with the fuzz tree's clang (fuzz-build), so that
# tree cannot stop building unseen. What was left out is said last.
#
# On such a machine the test runs leave processors idle (their real-time and window tests mostly
# wait on clocks), so the work that does not depend on them goes beside them: the sanitizer tree is
# configured while the release tree's tests run (output in ASAN_CONFIGURE_LOG; a fault shows again
# when build-asan configures), and the fuzz tree is configured and compiled from then on at the
# lowest priority with a third of the jobs, so that any test or build that wants a processor gets it
# first. When the sanitizer tree's tests end, what is left of that compile goes on with every job.
# Its first part's output goes to FUZZ_BUILD_LOG; a fault shows again in the second. A cold CI run
# on 11 processors takes 36 to 38 minutes so; 42 with the sanitizer tree configured after the
# release tree's tests and the fuzz tree compiled only beside the sanitizer tree's tests.
FULL_TEST_PROCESSORS ?= 8
PROCESSORS := $(shell nproc)
TEST_WHOLE := $(if $(filter 1,$(KIVO_FULL_TEST)),1,$(shell [ $(PROCESSORS) -ge $(FULL_TEST_PROCESSORS) ] && echo 1))
FUZZ_BUILD_LOG ?= $(FUZZ_DIR)/fuzz-build.log
ASAN_CONFIGURE_LOG ?= $(ASAN_DIR)/configure.log
FUZZ_BESIDE_JOBS = $(shell n=$$(( $(JOBS) / 3 )); [ $$n -ge 1 ] && echo $$n || echo 1)

test:
ifeq ($(TEST_WHOLE),1)
	$(MAKE) --no-print-directory build
	@scripts/install-deps --test --fuzz
	@echo "make: configuring the sanitizer tree (log: $(ASAN_CONFIGURE_LOG)) and compiling the fuzz tree" \
	  "(log: $(FUZZ_BUILD_LOG)) beside the tests"
	@mkdir -p $(ASAN_DIR) $(FUZZ_DIR); \
	  $(MAKE) --no-print-directory $(ASAN_DIR)/build.ninja >$(ASAN_CONFIGURE_LOG) 2>&1 & configure=$$!; \
	  ( $(MAKE) --no-print-directory $(FUZZ_DIR)/build.ninja && \
	    exec nice -n 19 ninja -C $(FUZZ_DIR) -j $(FUZZ_BESIDE_JOBS) kivo_fuzz kivo_app ) >$(FUZZ_BUILD_LOG) 2>&1 & fuzz=$$!; \
	  $(MAKE) --no-print-directory test-release; result=$$?; wait $$configure; \
	  [ $$result -ne 0 ] || { $(MAKE) --no-print-directory build-asan && $(MAKE) --no-print-directory test-asan; result=$$?; }; \
	  kill -TERM $$fuzz 2>/dev/null; wait $$fuzz; \
	  [ $$result -eq 0 ] && $(MAKE) --no-print-directory fuzz-build
	@echo "make: the release tree and the sanitizer tree ran whole; the fuzz tree compiled"
else
	$(MAKE) --no-print-directory test-release
	$(MAKE) --no-print-directory test-asan-part
	@echo "make: the sanitizer tree ran for components/ and platform/ only ($(PROCESSORS) processors; KIVO_FULL_TEST=1 runs all of it)"
endif

bench: deps-test $(BUILD_DIR)/build.ninja
	$(with_benchmarks)
	cmake --build $(BUILD_DIR) --target kivo_benchmarks -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(ASAN_PART_DIR)

# make fuzz  runs every libFuzzer target under fuzz/ for FUZZ_SECONDS each (clang build in build-fuzz);
#            new inputs go to build-fuzz/corpus, crashes to build-fuzz/artifacts
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
FUZZ_CC ?= clang-16

# make fuzz-build  compiles the fuzz targets and the application library (kivo_app) in that tree
#                  without running anything: the check that `make test` makes on a large machine
.PHONY: fuzz
# Without the benchmarks: nothing of the fuzz tree builds them, and `make fuzz` installs the fuzz set
# beside the run set only, without the benchmark library.
$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKIVO_FUZZ=ON -DKIVO_BENCHMARKS=OFF $(CMAKE_FLAGS)

fuzz:
	@scripts/install-deps --fuzz
	@$(MAKE) --no-print-directory $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kivo_fuzz
	fuzz/run-targets $(FUZZ_DIR) $(FUZZ_SECONDS)

fuzz-build:
	@scripts/install-deps --fuzz
	@$(MAKE) --no-print-directory $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kivo_fuzz kivo_app

# make deb  builds the program and kivo-daze_<version>_amd64.deb in $(BUILD_DIR) (CPack's DEB
#           generator over the install rules), then lets lintian check it when lintian is there
.PHONY: deb
deb: deps
	@scripts/install-deps --deb
	@$(MAKE) --no-print-directory program-configure
	cmake --build $(BUILD_DIR) --target kivo-daze kivo_factory_presets kivo_packaging_files -j $(JOBS)
	cd $(BUILD_DIR) && cpack -G DEB
	@if command -v lintian >/dev/null; then lintian --fail-on error $(BUILD_DIR)/kivo-daze_*_amd64.deb; fi
