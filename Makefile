# The two commands: `make run` shows the firmware on the simulated board (servo-sim with ARGS,
# e.g. ARGS=--pty), `make test` runs every test. Both install missing Debian packages first and
# build what they need. `make install PREFIX=DIR` installs servo-sim and the board images;
# `make flash` writes the servo image (or IMAGE=name) to a board through an ST-Link and OpenOCD.
#
# Reliability figures, one command each: `make test-asan` (every test but the wall-time-paced
# browser suite, which times out under the sanitizers, under AddressSanitizer and
# UndefinedBehaviorSanitizer), `make lint` (clang-tidy, clang-query, cppcheck; fails on a finding),
# `make stack-report` (worst-case stack of each board image; fails beyond 1024 bytes), `make size`
# (flash and RAM of each board image, the main image against its 2048-byte flash goal), `make bench`
# (the simulator against QEMU over the same virtual time; BENCH_ARGS="--holds N" for a longer stretch),
# `make memory-report` (servo-sim's peak memory over 36,000 simulated s of every application, with and
# without a VCD; fails beyond 16 MB).
HOST_DIR  := build/host
BOARD_DIR := build/board
ARGS      ?=
PREFIX    ?= /usr/local
BENCH_ARGS ?=
IMAGE     ?= servo

.PHONY: all deps board host run install flash test bench clean test-asan lint stack-report size memory-report

all: board host

deps:
	@scripts/install-deps

board: deps
	@cmake --preset board >/dev/null
	@cmake --build --preset board

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host

# Only servo-sim and the application images it links, not the tests.
run: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host --target servo-sim
	@$(HOST_DIR)/bin/servo-sim $(ARGS)

install: board host
	@cmake --install $(HOST_DIR) --prefix $(PREFIX)

# Writes a board image (IMAGE=servo, or an example's name) to a board on an ST-Link, verifies it
# and starts it.
flash: board
	openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
	        -c "program $(BOARD_DIR)/$(IMAGE).elf verify reset exit"

test: board host
	@ctest --preset host

bench: board host
	@scripts/bench --build-dir $(HOST_DIR) --elf $(BOARD_DIR)/servo.elf $(BENCH_ARGS)

test-asan: board deps
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan
	@ctest --preset host-asan

# Needs only the host build's compile commands, not the build itself.
lint: deps
	@cmake --preset host >/dev/null
	@scripts/lint

# The images' bring-up on the simulated board (irq-probe) tells which handlers can nest.
stack-report: deps
	@cmake --preset board-stack >/dev/null
	@cmake --build --preset board-stack >build/board-stack.log 2>&1 || (cat build/board-stack.log; exit 1)
	@cmake --preset host >/dev/null
	@cmake --build --preset host --target irq-probe
	@scripts/stack-report --probe $(HOST_DIR)/bin/irq-probe build/board-stack

memory-report: host
	@scripts/memory-report --build-dir $(HOST_DIR)

size: board
	@scripts/size-report $(BOARD_DIR)

clean:
	rm -rf build
