# Entry points for developers and CI. Every target installs missing packages first.
PRESET ?= debug
# ccache (when CMake finds it) keys its cache on paths relative to the checkout and leaves the
# build directory out of the key, so that clones in other directories share it (an object taken
# from the cache names the first clone's directory in its debug information).
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps configure build check test lint test-sanitizers test-asan test-tsan demo install deb check-deb clean fuzz-smoke fuzz

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# The unit tests alone (label unit): the edit-compile-test loop.
check: configure
	@cmake --build --preset $(PRESET) --target unit_tests
	@ctest --preset $(PRESET) -L unit

# Every test: unit, integration (real named, unbound and etcd), e2e, bench-smoke; then the
# Debian package is built and checked (check-deb).
test: build
	@ctest --preset $(PRESET)
	@$(MAKE) --no-print-directory check-deb

# Formatting of every C++ file and clang-tidy's naming and bug-prone checks
# over src/ (.clang-format, .clang-tidy; the conventions in CONTRIBUTING.md).
lint: configure
	@bash scripts/lint build/$(PRESET)

# The tests again under sanitizers: every test but the end-to-end scenarios and the benchmark
# smoke run under AddressSanitizer + UndefinedBehaviorSanitizer, and the test binaries that run
# threads against each other (label tsan: keyferry_test(NAME TSAN ...) in their tests/ directory)
# under ThreadSanitizer. Any report fails the test that caused it.
test-sanitizers: test-asan test-tsan fuzz-smoke

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan --label-exclude 'e2e|bench-smoke'

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target tsan_tests
	@ctest --preset tsan -L tsan

# A real local DNSSEC stack in a network namespace and one KSK rollover carried end to end.
demo: build
	@KEYFERRY_BINARY=$(CURDIR)/build/$(PRESET)/src/keyferry bash tests/e2e/demo.sh

# The release build installed under PREFIX (default /usr/local): the binary, keyferry(8), the
# systemd unit, the documents with their examples, and the example configuration in /etc/keyferry
# (packaging/CMakeLists.txt).
PREFIX ?= /usr/local
install: deps
	@cmake --preset release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build --preset release --target keyferry keyferry_docs
	@cmake --install build/release --component keyferry
	@cmake --install build/release --component etc-example
	@getent passwd keyferry >/dev/null || adduser --system --group --home /var/lib/keyferry --no-create-home keyferry

# A Debian package of the release build, in build/release (what it holds: packaging/CMakeLists.txt).
deb: deps
	@cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cmake --build --preset release --target keyferry keyferry_docs
	@rm -f build/release/keyferry_*.deb
	@cd build/release && cpack -G DEB

# The package as Debian would check it: lintian, its size, a stripped binary, keyferry(8), the
# copyright file and the examples, nothing under /etc (tests/packaging/check_deb.sh).
check-deb: deb
	@bash tests/packaging/check_deb.sh build/release

# libFuzzer targets (clang 16 with ASan and UBSan, preset fuzz): a few seconds
# each plus their regression inputs; `make fuzz` for long runs whose new
# inputs go to build/fuzz/corpus-<target>.
FUZZ_SECONDS ?= 600
fuzz-smoke: deps
	@bash tests/fuzz/run.sh smoke 5

fuzz: deps
	@bash tests/fuzz/run.sh long $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
