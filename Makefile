# make run [SCRIPT=path.qx]   build QX (installing what it needs) and run a script
# make test                   build Release and sanitizer builds and run every test in both
SCRIPT ?= examples/hello.qx
JOBS ?= $(shell nproc)

.PHONY: all deps build build-asan build-tsan run test test-release test-asan test-tsan fuzz bench clean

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

# A bounded fuzzing run of the front end, only when QX_FUZZ_SECONDS is set.
fuzz: deps
	@if [ -n "$$QX_FUZZ_SECONDS" ]; then fuzz/run; fi

test: test-release test-asan test-tsan fuzz

bench: build
	bench/run

clean:
	rm -rf build build-asan build-tsan build-fuzz
