# Entry points. `make run` installs and builds only what it runs (the firmware and orvex-sim)
# and runs the image on the simulated board; `make test` installs the test tools as well,
# builds everything and runs every test.
#
#   make run ARGS='--signal square:1kHz --seconds 6'    options for orvex-sim
#   make install PREFIX=$HOME/.local                     orvex-sim, its man page, completion
#   make package [MAINTAINER='Name <address>']           the Debian package, in build/host/package

JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
ARGS      ?=
PREFIX    ?= /usr/local
MAINTAINER ?=
BUILD     := build
FW_OUT    := $(BUILD)/firmware
FW_CMAKE  := $(BUILD)/cmake-firmware
HOST      := $(BUILD)/host

.PHONY: all deps deps-test deps-bench deps-plot firmware sim host host-san run test bench \
        characterise coverage install package clean

all: firmware host

# Package groups of scripts/install-deps.sh.
deps:
	@./scripts/install-deps.sh run
deps-test:
	@./scripts/install-deps.sh run test
deps-bench:
	@./scripts/install-deps.sh run test bench

# Plots need matplotlib (Debian's, run by /usr/bin/python3); `make run` does not.
deps-plot:
	@./scripts/install-deps.sh run characterise

# Every build is a preset of CMakePresets.json (firmware/CMakePresets.json for the cross build):
# configured once, from then on the build re-runs CMake itself when a CMakeLists.txt changes.
firmware: deps
	@$(if $(wildcard $(FW_CMAKE)/build.ninja),:,cmake -S firmware --preset firmware >/dev/null)
	@cd firmware && cmake --build --preset firmware -j $(JOBS)

# orvex-sim alone, in the release build. A first configuration (preset sim) leaves the tests
# and the benchmarks out (they need GoogleTest, Unicorn and Google Benchmark); once `make test`
# has turned them on (preset host), they stay configured but are not built here.
sim: deps firmware
	@$(if $(wildcard $(HOST)/build.ninja),:,$(if $(wildcard $(HOST)/CMakeCache.txt),\
	    cmake $(HOST),cmake --preset sim) >/dev/null)
	@cmake --build --preset sim -j $(JOBS)

# Release build of everything: orvex-sim, the tests and the benchmarks.
host: deps-test firmware
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

# Test build: clang with AddressSanitizer and UndefinedBehaviorSanitizer, plus the fuzzers.
host-san: deps-test firmware
	@cmake --preset host-san >/dev/null
	@cmake --build --preset host-san -j $(JOBS)

run: sim
	$(HOST)/orvex-sim $(if $(ARGS),$(ARGS) )$(FW_OUT)/pulsemeter.elf

test: deps-plot host host-san
	@ctest --preset host-san -j $(JOBS)

# The benchmarks print figures (docs/performance.md); their own set-up adds QEMU, the peer
# that bench_peers measures against, and valgrind, which counts host instructions. All of them
# run; a benchmark that fails (a wrong result on a peer, a run that failed) fails the target.
bench: deps-bench host
	@status=0; for b in $(HOST)/bench/*/bench_*; do \
	    [ -x "$$b" ] || continue; "$$b" || { echo "make bench: $$b failed" >&2; status=1; }; \
	done; exit $$status

# The firmware's accuracy curve: 60 frequencies from 0.5 Hz to 100 kHz at duty 1, 25, 50, 99 %.
characterise: deps-plot sim
	@mkdir -p $(BUILD)/characterise
	$(HOST)/orvex-sim sweep --csv $(BUILD)/characterise/sweep.csv \
	    --plot $(BUILD)/characterise/sweep.svg $(FW_OUT)/pulsemeter.elf

# The firmware's coverage under the shipped scenarios and the default sweep: an lcov
# tracefile, an HTML report (genhtml) checked in headless Chromium, the totals printed.
coverage: sim
	@./scripts/install-deps.sh run coverage
	@scripts/coverage.sh $(HOST)/orvex-sim $(FW_OUT)/pulsemeter.elf $(BUILD)/coverage

# Installing and packaging need the man page's help2man (and dpkg-shlibdeps), which the
# configuration finds again here in case they came after it.
install: sim
	@./scripts/install-deps.sh run install
	@cmake $(HOST) >/dev/null
	@cmake --build $(HOST) -j $(JOBS) --target orvex-sim orvex-sim-man
	cmake --install $(HOST) --prefix $(PREFIX)

package: sim
	@./scripts/install-deps.sh run package
	@cmake $(HOST) $(if $(MAINTAINER),-DORVEX_PACKAGE_MAINTAINER='$(MAINTAINER)') >/dev/null
	@cmake --build $(HOST) -j $(JOBS) --target orvex-sim orvex-sim-man
	cd $(HOST) && cpack -G DEB

clean:
	rm -rf $(BUILD)
