# Entry points. `make run` and `make test` install what is missing, build everything and
# then run the firmware on the simulated board, or run every test.

JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
BUILD     := build
FW_OUT    := $(BUILD)/firmware
FW_CMAKE  := $(BUILD)/cmake-firmware
HOST      := $(BUILD)/host
HOST_SAN  := $(BUILD)/host-san
GEN       := -G Ninja

.PHONY: all deps firmware host host-san run test bench clean

all: firmware host

deps:
	@./scripts/install-deps.sh

firmware: deps
	@cmake -S firmware -B $(FW_CMAKE) $(GEN) -DCMAKE_BUILD_TYPE=MinSizeRel \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	    -DFIRMWARE_OUTPUT_DIR=$(CURDIR)/$(FW_OUT) >/dev/null
	@cmake --build $(FW_CMAKE) -j $(JOBS)

# Release build: orvex-sim for daily use, and the benchmarks.
host: deps firmware
	@cmake -S . -B $(HOST) $(GEN) -DCMAKE_BUILD_TYPE=Release \
	    -DORVEX_FIRMWARE_DIR=$(CURDIR)/$(FW_OUT) >/dev/null
	@cmake --build $(HOST) -j $(JOBS)

# Test build: clang with AddressSanitizer and UndefinedBehaviorSanitizer, plus the fuzzers.
host-san: deps firmware
	@cmake -S . -B $(HOST_SAN) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DORVEX_SANITIZE=ON -DORVEX_BENCHMARKS=OFF -DORVEX_WERROR=ON \
	    -DORVEX_FIRMWARE_DIR=$(CURDIR)/$(FW_OUT) >/dev/null
	@cmake --build $(HOST_SAN) -j $(JOBS)

run: host
	$(HOST)/orvex-sim $(FW_OUT)/pulsemeter.elf

test: host host-san
	@ctest --test-dir $(HOST_SAN) --output-on-failure -j $(JOBS)

# The benchmarks print figures (README, "Performance"); their own set-up adds QEMU, the peer
# that bench_peers measures against.
bench: host
	@./scripts/install-deps.sh --bench
	@for b in $(HOST)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
