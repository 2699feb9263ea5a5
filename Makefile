# The two commands a newcomer needs:
#   make run    the main job (start-up guard and a demonstration)
#   make test   dependencies, build, every test
# Tests build in the "Check" configuration (-O1, no debug info); `make bench` builds Release
# in build-bench.
# and for CI: make sanitize (ASan + UBSan build, every test again), make tsan.
JOBS  ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps build test run sanitize tsan bench install-check clean

deps:
	bash scripts/deps.sh

BUILD_TYPE ?= Check

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/test.sh $(BUILD)

run: build
	bash scripts/run.sh $(BUILD)

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCORVANTIS_SANITIZE=ON -DCORVANTIS_BUILD_BENCH=OFF"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DCORVANTIS_TSAN=ON -DCORVANTIS_BUILD_BENCH=OFF"

bench:
	$(MAKE) build BUILD=build-bench BUILD_TYPE=Release CMAKE_FLAGS="-DCORVANTIS_BUILD_TESTS=ON"
	bash bench/run.sh build-bench

install-check: build
	bash scripts/install_check.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-bench
