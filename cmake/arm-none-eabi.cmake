# Toolchain file for the bare-metal ARM7TDMI firmware, using Debian's
# gcc-arm-none-eabi (with libnewlib-arm-none-eabi and
# libstdc++-arm-none-eabi-newlib for the freestanding C++ headers).
#
#   cmake -S firmware -B build/firmware \
#         -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/arm-none-eabi.cmake

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARM_NONE_EABI_PREFIX "arm-none-eabi-" CACHE STRING "Prefix of the cross tools")

find_program(CMAKE_C_COMPILER   ${ARM_NONE_EABI_PREFIX}gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${ARM_NONE_EABI_PREFIX}g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_OBJCOPY ${ARM_NONE_EABI_PREFIX}objcopy REQUIRED)
find_program(CMAKE_OBJDUMP ${ARM_NONE_EABI_PREFIX}objdump REQUIRED)
find_program(CMAKE_SIZE    ${ARM_NONE_EABI_PREFIX}size    REQUIRED)
find_program(CMAKE_NM      ${ARM_NONE_EABI_PREFIX}nm      REQUIRED)

# The core: ARM7TDMI (ARMv4T), ARM state, no FPU.
set(ARM_CPU_FLAGS "-mcpu=arm7tdmi -marm")
set(CMAKE_C_FLAGS_INIT   "${ARM_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ARM_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${ARM_CPU_FLAGS}")

# Nothing can be linked without the firmware's own linker script, so the
# compiler checks build a static library instead of an executable.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Never pick up host libraries or headers.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
