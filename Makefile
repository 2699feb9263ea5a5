# The two commands a newcomer needs:
#   make run    the main job (start-up guard and the demonstrations); builds only what they run
#   make test   dependencies, build, every test
# Tests build in the "Check" configuration (-Og, no debug info); `make bench` builds Release
# in build-bench.
# `make test SANITIZE=1` builds everything with AddressSanitizer + UndefinedBehaviorSanitizer in
# build-asan and runs every test there (CI's one build); `make sanitize` is the same. make tsan.
JOBS  ?= $(shell nproc)
SANITIZE ?=
ifeq ($(filter-out 0,$(SANITIZE)),)
BUILD ?= build
SANITIZE_FLAGS :=
else
BUILD ?= build-asan
SANITIZE_FLAGS := -DCORVANTIS_SANITIZE=ON
endif
CMAKE_FLAGS ?=

.PHONY: deps configure build test run sanitize tsan bench install-check clean

deps:
	bash scripts/deps.sh

BUILD_TYPE ?= Check

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(SANITIZE_FLAGS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/test.sh $(BUILD)

# Only the programs, fake services and plug-ins the demonstrations use (the `demos` target).
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target demos
	bash scripts/run.sh $(BUILD)

sanitize:
	$(MAKE) test SANITIZE=1

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DCORVANTIS_TSAN=ON -DCORVANTIS_BUILD_BENCH=OFF"

bench:
	$(MAKE) build BUILD=build-bench BUILD_TYPE=Release CMAKE_FLAGS="-DCORVANTIS_BUILD_TESTS=ON"
	bash bench/run.sh build-bench

install-check: build
	bash scripts/install_check.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-bench
