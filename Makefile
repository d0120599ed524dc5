# make run   set up, build, and run the firmware on ev40sim (from reset, console on this terminal)
# make test  set up, build (with sanitizers), and pass every test; then print the benchmark
# make bench the benchmark alone (installs qemu-system-arm to compare with)
JOBS ?= $(shell nproc)
EV40SIM_ARGS ?=

.PHONY: all bootstrap run test firmware sim bench clean

all: sim firmware

bootstrap:
	@scripts/bootstrap

build/host/CMakeCache.txt: | bootstrap
	cmake --preset host

sim: bootstrap build/host/CMakeCache.txt
	cmake --build --preset host --target ev40sim ev40bench -j $(JOBS)

firmware: bootstrap build/host/CMakeCache.txt
	cmake --build --preset host --target firmware -j $(JOBS)

run: sim firmware
	build/host/ev40sim --rom build/host/firmware/firmware.bin --web 0 $(EV40SIM_ARGS)

test: bootstrap
	cmake --preset host-asan
	cmake --build --preset host-asan -j $(JOBS)
	ctest --preset host-asan
	$(MAKE) --no-print-directory bench

bench: sim firmware
	@scripts/bootstrap --bench
	build/host/ev40bench build/host/firmware/firmware.elf

clean:
	rm -rf build
