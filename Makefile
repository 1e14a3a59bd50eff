# make run [SCRIPT=path.qx]   build QX (installing what it needs) and run a script
# make test                   build Release and sanitizer builds and run every test in both
SCRIPT ?= examples/hello.qx
JOBS ?= $(shell nproc)

.PHONY: all deps build build-asan build-tsan run test test-release test-asan test-tsan fuzz fuzz-check fuzz-if-asked bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Only the tests of the threaded parts run under ThreadSanitizer.
build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

run: build
	build/qx $(SCRIPT)

test-release: build
	ctest --preset release -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

test-tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

# Builds the fuzz targets with clang and runs each for QX_FUZZ_SECONDS seconds
# (default 60), QX_FUZZ_PARALLEL of them at a time (default 1).
fuzz: deps
	QX_FUZZ_SECONDS=$${QX_FUZZ_SECONDS:-60} fuzz/run

# Compiles the fuzz tree's units that clang has failed on (fuzz/run --check).
fuzz-check: deps
	QX_FUZZ_BUILD_JOBS=$(JOBS) fuzz/run --check

# `make test` fuzzes only when QX_FUZZ_SECONDS is set.
fuzz-if-asked: deps
	@if [ -n "$$QX_FUZZ_SECONDS" ]; then fuzz/run; fi

test: test-release test-asan test-tsan fuzz-check fuzz-if-asked

bench: build
	bench/run

clean:
	rm -rf build build-asan build-tsan build-fuzz
