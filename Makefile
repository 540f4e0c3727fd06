# `make run` and `make test` do all set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
BUILD ?= build
# The compiler cache lives outside the clone (scripts/test.sh uses the same one).
export CCACHE_DIR ?= $(HOME)/.cache/pavlet-ccache
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_DEPEND ?= 1

.PHONY: all deps build web run test test-native test-startup test-asan test-asan-all test-tsan \
	test-wasm test-web test-fuzz bench bench-web format

all: build

deps:
	@scripts/install-deps.sh

# The web client first: the program carries its bundle, and finds the staged copy as its web root.
build: deps web
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVLET_TEST_SKIP= -DPAVLET_TEST_WARNINGS_ONLY= >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The engine for the browser, web/dist, and its copy build/pavlet-web.
web: deps
	@JOBS=$(JOBS) BUILD=$(BUILD) scripts/build-web.sh

# Builds only what it runs: the web client (each step only when its inputs changed) and the
# program that carries it, not the tests or benchmarks. Without a display (neither DISPLAY nor
# WAYLAND_DISPLAY) the window opens on a virtual one with a private session bus, so the host still
# serves browsers on the local network; the program prints the address to open.
run: deps web
	@[ -f $(BUILD)/build.ninja ] || \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pavlet
	@exec scripts/run-program.sh $(BUILD)/src/pavlet

# Every stage runs; the target fails when any of them failed.
test: deps
	@scripts/test.sh

test-native: deps
	@scripts/test.sh native

test-startup: deps
	@scripts/test.sh startup

test-asan: deps
	@scripts/test.sh asan

test-asan-all: deps
	@scripts/test.sh asan_all

test-tsan: deps
	@scripts/test.sh tsan

test-wasm: deps
	@scripts/test.sh wasm

test-web: deps
	@scripts/test.sh web

test-fuzz: deps
	@scripts/test.sh fuzz

# The quick benchmarks, one JSON line each (scripts/bench.sh).
bench: deps
	@JOBS=$(JOBS) BUILD=$(BUILD) scripts/bench.sh

# The web client's time to interactive and frame times (scripts/bench-web.sh), one JSON line each.
bench-web: deps
	@JOBS=$(JOBS) BUILD=$(BUILD) scripts/bench-web.sh

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
