# Entry points for developers and CI. Every target installs missing packages first.
PRESET ?= debug

.PHONY: deps configure build test clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

clean:
	rm -rf build
