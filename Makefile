# Every target does its own set-up on a fresh machine: packages, configure, build.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# scripts/install-deps --package: only what the package build needs.
DEPS_ARGS ?=

.PHONY: all deps configure build test test-asan test-tsan demo bench clean fuzz fuzz-short package image image-test fresh-test

all: build

deps:
	@scripts/install-deps $(DEPS_ARGS)

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Debian package, written to $(BUILD)/ (cmake/Package.cmake).
package: build
	cmake --build $(BUILD) --target package

# The container image (deploy/Dockerfile), tagged with the project version,
# built by docker or podman; offline, its Debian base is made from Debian's
# packages (scripts/image-base).
image:
	@scripts/image

# Not in CI: each needs a container engine (started here when none runs) and
# takes many minutes. image-test builds the image and migrates, kills,
# resumes and verifies from containers; fresh-test runs `make test` and
# `make demo` on a minimal Debian with only make and git added.
image-test:
	@tests/deploy/image_test.sh

fresh-test:
	@tests/deploy/fresh_test.sh

# The demo builds only what it runs: quarnelsim, quarnelmigrate (with the
# libdrovel.so it loads) and quarnelverify, in a folder of its own configured
# without the tests and benchmarks and without debug information (a third of
# the compile time), so the first command of a fresh clone is quick. Its
# flags are set only when it configures the folder: DEMO_BUILD=$(BUILD) runs
# the demo with the programs of the test build as they are.
DEMO_BUILD ?= build-demo
DEMO_TARGETS = quarnelsim quarnelmigrate drovel quarnelverify
DEMO_CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	-DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DQUARNEL_BUILD_TESTS=OFF -DQUARNEL_BUILD_BENCH=OFF
demo: deps
	@[ -f $(DEMO_BUILD)/build.ninja ] || cmake -S . -B $(DEMO_BUILD) -G Ninja $(DEMO_CMAKE_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo $(DEMO_BUILD)

bench: build
	@scripts/bench $(BUILD)

# Every fuzz target for FUZZ_SECONDS each (clang, sanitizers, own build folder).
fuzz: deps
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The short run CI does (the build with sanitizers takes most of its time).
fuzz-short: deps
	@scripts/fuzz $(FUZZ_BUILD) 10

# Sanitizer runs, each in a build directory of its own and without the
# benchmarks. A finding aborts the program that made it (UBSan does not
# recover, every sanitizer aborts instead of exiting with a status a test
# might expect), so the test that ran it fails. Programs the tests start
# (quarnelmigrate, quarnelsim, quarnelverify) are built the same way and
# inherit these settings.
# Sanitizer trees keep only what a report's stack needs (functions, files
# and lines): full debug information about doubles their build time. They
# are optimized as the sanitizers advise (-O1: a third less compile time
# than -O2) and built as unity sources (a few large units per target, each
# header parsed once per unit), so test files keep their file-local names
# apart.
SANITIZER_BUILD_FLAGS = -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	-DCMAKE_UNITY_BUILD=ON
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SANITIZER_BUILD_FLAGS) -DQUARNEL_SANITIZE=address,undefined -DQUARNEL_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over what runs on several threads: the task group the
# rollup tasks run on, the client shared by tasks (node lists, configuration,
# topology cache), the NNT conversion and fetches by period, and the
# migrations end to end (quarnelmigrate's rollup tasks by period and by
# owner, against quarnelsim, also built with it).
TSAN_TARGETS = base_test drovelkit_test migrate_test e2e_test
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SANITIZER_BUILD_FLAGS) -DQUARNEL_SANITIZE=thread -DQUARNEL_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -L '^(base_test|drovelkit_test|migrate_test)$$'
	cd build-tsan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -L '^e2e_test$$' -R '^Migration\.'

clean:
	rm -rf $(BUILD) $(DEMO_BUILD) build-asan build-tsan
