# Front door. `make test` installs what is missing, builds the firmware (cross) and the
# virtual board (host), and runs every test. `make run` boots the firmware on the
# virtual board in this terminal.
FW_BUILD   := build/fw
HOST_BUILD := build/host
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
VBOARD     := $(HOST_BUILD)/vboard
IMAGE      := $(FW_BUILD)/firmware.elf

.PHONY: all deps firmware host host-configure test run bench format clean
MAKEFLAGS += --no-print-directory

all: firmware host

deps:
	@scripts/deps.sh

firmware: deps
	@cmake -S firmware -B $(FW_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(FW_BUILD) -j $(JOBS)

host: host-configure
	@cmake --build $(HOST_BUILD) -j $(JOBS)

host-configure: deps
	@cmake -S . -B $(HOST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFIRMWARE_DIR=$(CURDIR)/$(FW_BUILD) >/dev/null

test: firmware host
	@ctest --test-dir $(HOST_BUILD) --output-on-failure -j $(JOBS)

run: firmware host-configure
	@cmake --build $(HOST_BUILD) -j $(JOBS) --target vboard
	@$(VBOARD) $(IMAGE)

bench: firmware host-configure
	@cmake --build $(HOST_BUILD) -j $(JOBS) --target vboard_bench
	@$(HOST_BUILD)/vboard_bench $(FW_BUILD)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
