# The two commands a newcomer needs:
#   make run    the main job (start-up guard and a demonstration)
#   make test   dependencies, build, every test
# and for CI: make sanitize (ASan + UBSan build, every test again), make tsan.
JOBS  ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps build test run sanitize tsan bench install-check clean

deps:
	bash scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/test.sh $(BUILD)

run: build
	bash scripts/run.sh $(BUILD)

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCORVANTIS_SANITIZE=ON -DCORVANTIS_BUILD_BENCH=OFF"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DCORVANTIS_TSAN=ON -DCORVANTIS_BUILD_BENCH=OFF"

bench: build
	bash bench/run.sh $(BUILD)

install-check: build
	bash scripts/install_check.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan
