# Entry points for developers and CI. Every target installs missing packages first.
PRESET ?= debug

.PHONY: deps configure build test demo install deb clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

# A real local DNSSEC stack in a network namespace and one KSK rollover carried end to end.
demo: build
	@KEYFERRY_BINARY=$(CURDIR)/build/$(PRESET)/src/keyferry bash tests/e2e/demo.sh

clean:
	rm -rf build
