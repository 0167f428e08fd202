# Movanith: `make run` starts the program, `make test` runs every test from a fresh machine.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS ?= $(shell nproc)
# clang 19: clang 14 cannot compile libstdc++ 12's std::expected.
FUZZ_CXX ?= clang++-19
FUZZ_CC ?= clang-19

PREFIX ?= $(HOME)/.local

.PHONY: deps configure build run install test test-cpp test-web bench fuzz clean

deps:
	./scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/movanith

# For the current user (PREFIX, XDG_DATA_HOME): movanith:// links only reach an installed build.
install: build
	PREFIX="$(PREFIX)" ./scripts/install-user $(BUILD)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The browser tests start the LAN harness of this build, which embeds the pages built from web/.
test-web: build
	@if [ -f web/package.json ]; then cd web && \
	  MOVANITH_LAN_HARNESS=$(abspath $(BUILD))/tests/harness/movanith-lan-harness npm test; fi

test: test-cpp test-web

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	./bench/run $(BUILD)

fuzz:
	./scripts/install-deps --fuzz
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC) -DMOVANITH_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzzers

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
