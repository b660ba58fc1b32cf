# The two commands: `make run` shows the firmware on the simulated board, `make test` runs every
# test. Both install missing Debian packages first and build what they need.
HOST_DIR  := build/host
BOARD_DIR := build/board
ARGS      ?=

.PHONY: all deps board host run test bench clean

all: board host

deps:
	@scripts/install-deps

board: deps
	@cmake --preset board >/dev/null
	@cmake --build --preset board

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host

run: host
	@$(HOST_DIR)/bin/servo-sim --duration 4 $(ARGS)

test: board host
	@ctest --preset host

bench: host
	@$(HOST_DIR)/bench/servo_bench

clean:
	rm -rf build
