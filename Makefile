# make run [SCRIPT=path.qx]   build QX (installing what it needs) and run a script
# make test                   build Release and sanitizer builds and run every test in both
SCRIPT ?= examples/hello.qx
JOBS ?= $(shell nproc)

.PHONY: all deps build build-asan run test test-release test-asan bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

run: build
	build/qx $(SCRIPT)

test-release: build
	ctest --preset release -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

test: test-release test-asan

bench: build
	bench/run

clean:
	rm -rf build build-asan
