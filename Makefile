# make demo  - set up, build and run the patcher on the bundled demo
# make check - set up, build with AddressSanitizer/UBSan and run every test,
#              then the tests of a build without Qt (make check-noqt) and
#              the Windows build's tests under Wine (make check-windows)
# make check-noqt - the core, vesk-tool and their tests built without Qt
# make bench - build in Release, run every benchmark, print one table
# make fuzz  - build the fuzz targets with clang and run each for FUZZ_SECONDS
# make package - build the Debian packages vesk-tool and vesk into packages/
# make bundle  - build the patcher's bundle for any distribution into bundle/
# make windows       - cross-build the core and its tests for Windows (mingw-w64)
# make check-windows - the same, then run those tests under Wine
JOBS ?= $(shell nproc)
BUILD ?= build
CHECK_BUILD ?= build-check
CHECK_NOQT_BUILD ?= build-check-noqt
PACKAGE_BUILD ?= build-package
PACKAGE_TOOL_BUILD ?= build-package-tool
PACKAGE_DIR ?= packages
BUNDLE_DIR ?= bundle
BUNDLE_CONTAINER ?=
WINDOWS_BUILD ?= build-windows
# make check also cross-builds for Windows and runs those tests under Wine;
# WINDOWS_CHECK=0 leaves that out.
WINDOWS_CHECK ?= 1

.PHONY: all deps build demo check check-noqt bench fuzz package bundle windows check-windows clean

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The demo needs the two programs only, so neither the tests nor the
# benchmarks are configured or built.
demo:
	./scripts/install-deps demo
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVESK_TESTS=OFF -DVESK_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS) --target vesk vesk-tool
	./scripts/run-demo $(BUILD)

check: deps
	cmake -S . -B $(CHECK_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DVESK_SANITIZE=address,undefined -DVESK_BENCH=OFF
	cmake --build $(CHECK_BUILD) -j $(JOBS)
	ctest --test-dir $(CHECK_BUILD) --output-on-failure -j $(JOBS) --timeout 900
	./scripts/tsan-events $(CHECK_BUILD)-tsan
	$(MAKE) check-noqt
ifneq ($(WINDOWS_CHECK),0)
	$(MAKE) check-windows
endif

# The two check trees compile the same objects: with paths below the sources
# taken relative to them and the build folder's name left out of the hash,
# ccache serves the second tree from the first.
check check-noqt: export CCACHE_BASEDIR ?= $(CURDIR)
check check-noqt: export CCACHE_NOHASHDIR ?= 1

# A tree for a machine without Qt (Qt and the PNG library made unfindable, so
# nothing can reach for them), built like the check tree. Only the tests
# that show what such a tree does differently run (NOQT_LABELS): the tool's,
# which run it without vesk-tool-skin beside it; the rest are the same
# objects as the check tree's and run there. NOQT_LABELS= runs them all.
NOQT_LABELS ?= tools
check-noqt: deps
	cmake -S . -B $(CHECK_NOQT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DVESK_SANITIZE=address,undefined -DVESK_BENCH=OFF -DVESK_WITH_QT=OFF \
		-DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON
	cmake --build $(CHECK_NOQT_BUILD) -j $(JOBS)
	ctest --test-dir $(CHECK_NOQT_BUILD) --output-on-failure -j $(JOBS) --timeout 900 \
		$(if $(NOQT_LABELS),-L '$(NOQT_LABELS)')

# The Windows build: the mingw-w64 toolchain, Wine and the libraries
# cross-built from Debian's sources come from "install-deps windows"; the
# tests run under Wine as CTest's emulator (scripts/wine-run).
windows:
	./scripts/install-deps windows
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
		-DVESK_LINUX_TOOL=$(if $(wildcard $(CHECK_BUILD)/tools/vesk-tool),$(CURDIR)/$(CHECK_BUILD)/tools/vesk-tool,)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

check-windows: windows
	ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS) --timeout 900

# Every benchmark of bench/ in a Release build (build-bench), one table at
# the end; BENCH_DIR=/dev/shm runs the ones that write archives on tmpfs.
bench: deps
	./scripts/bench-all

# Every fuzz target for FUZZ_SECONDS (default 60) from the seeds in fuzz/corpus.
fuzz: deps
	./scripts/fuzz-all

# Two Release trees: vesk-tool from one built without Qt, so no Qt library
# can reach its dependencies, and vesk from one with Qt (no tests or
# benchmarks). dpkg-shlibdeps names the libraries each package depends on.
# scripts/test-packages (root, network) installs both on a bare Debian 12.
package: deps
	cmake -S . -B $(PACKAGE_TOOL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DVESK_WITH_QT=OFF -DVESK_TESTS=OFF -DVESK_BENCH=OFF
	cmake --build $(PACKAGE_TOOL_BUILD) -j $(JOBS) --target package
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DVESK_TESTS=OFF -DVESK_BENCH=OFF
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target package
	mkdir -p $(PACKAGE_DIR)
	rm -f $(PACKAGE_DIR)/vesk_*.deb $(PACKAGE_DIR)/vesk-tool_*.deb
	cp $(PACKAGE_TOOL_BUILD)/packages/vesk-tool_*.deb $(PACKAGE_BUILD)/packages/vesk_*.deb $(PACKAGE_DIR)/
	@ls -l $(PACKAGE_DIR)/*.deb

# One .tar.xz for players of any distribution with glibc 2.36 or newer and
# no Qt: vesk with the Qt libraries, plugins and web engine it loads, from
# the same Release tree as the vesk package. BUNDLE_CONTAINER=FILE embeds
# the operator's skin container. scripts/test-bundle (root, network) tries
# it on a bare Debian 12 without Qt.
bundle: deps
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DVESK_TESTS=OFF -DVESK_BENCH=OFF
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target vesk vesk-tool
	./scripts/make-bundle $(PACKAGE_BUILD) $(BUNDLE_DIR) $(BUNDLE_CONTAINER)

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) $(CHECK_BUILD)-tsan $(CHECK_NOQT_BUILD) build-fuzz build-bench \
		$(PACKAGE_BUILD) $(PACKAGE_TOOL_BUILD) $(PACKAGE_DIR) $(BUNDLE_DIR) $(WINDOWS_BUILD)
