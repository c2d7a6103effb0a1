# The front door: a thin wrapper over scripts/setup.sh and the CMake presets.
.PHONY: all setup build build-native build-asan build-windows test test-native test-asan test-windows demo bench clean
.PHONY: install dist
.PHONY: build-fuzz fuzz fuzz-replay

all: build

setup:
	@bash scripts/setup.sh

build: build-native build-asan build-windows

build-native: setup
	cmake --preset native >/dev/null
	cmake --build --preset native

build-asan: setup
	cmake --preset native-asan >/dev/null
	cmake --build --preset native-asan

build-windows: setup
	cmake --preset windows >/dev/null
	cmake --build --preset windows

# Every test: native, native under the sanitizers, and the Windows build
# under Wine on a virtual display; last the release files (label dist: two
# release builds from clean clones of HEAD, checked under Wine), which
# `ctest --preset native -LE dist` skips while iterating.
test: build
	ctest --preset native -LE dist
	ctest --preset native-asan
	xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset windows
	xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset native -L dist

test-native: build-native
	ctest --preset native

test-asan: build-asan
	ctest --preset native-asan

test-windows: build-windows
	xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset windows

# The packer with its launcher, man page and bash completion, under
# $(DESTDIR)$(PREFIX): bin/pelorun, share/pelorun/pelorun-launcher.exe and
# pelorun-launcher-console.exe,
# share/man/man1/pelorun.1, share/bash-completion/completions/pelorun.
PREFIX ?= /usr/local
install: build-native build-windows
	DESTDIR="$(DESTDIR)" cmake --install build/native --prefix "$(PREFIX)"

# The release files in build/dist (scripts/dist.sh): the Windows zip, the
# Debian package, the source archive and SHA256SUMS. SIGN_CERT=cert.pem
# SIGN_KEY=key.pem sign the Windows programs.
dist: setup
	SIGN_CERT="$(SIGN_CERT)" SIGN_KEY="$(SIGN_KEY)" bash scripts/dist.sh

demo: build-native build-windows
	@bash scripts/demo.sh

bench: build-native
	@bash bench/run.sh

# The fuzz targets with libFuzzer (clang 16); `make fuzz` runs each for
# FUZZ_SECONDS (default 600) on one core, then a long differential run.
build-fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz

fuzz: build-native
	@bash scripts/fuzz.sh

# Replays the seed corpora and fuzz/regressions/ through the fuzz targets
# built as plain programs, and a bounded differential run (part of `make test`).
fuzz-replay: build-native build-asan
	ctest --preset native -L fuzz
	ctest --preset native-asan -L fuzz

clean:
	rm -rf build/native build/native-asan build/windows build/demo build/fuzz build/release build/dist
