/*
 * System module: clocks, interrupt controller, interrupt handler table with
 * its default handlers, and the processor status register helpers.
 */
#ifndef SYSTEM_H
#define SYSTEM_H

#include "common_types.h"
#include "interrupt_sources.h"

/* Processor modes: the mode field, bits 4..0 of the status register */
#define USRMODE 0x10
#define FIQMODE 0x11
#define IRQMODE 0x12
#define SVCMODE 0x13
#define ABTMODE 0x17
#define UNDMODE 0x1b
#define SYSMODE 0x1f
#define MODEMASK 0x1f

#define PSR_F_BIT (1u << 6)   /* 1: FIQ masked */
#define PSR_I_BIT (1u << 7)   /* 1: IRQ masked */

/* Replace the mode field of the status register. */
#define SET_OPMODE(mode)                                                       \
    do {                                                                       \
        uint32 psr_;                                                           \
        __asm__ volatile("mrs %0, cpsr\n\t"                                    \
                         "bic %0, %0, #0x1f\n\t"                               \
                         "orr %0, %0, %1\n\t"                                  \
                         "msr cpsr_c, %0"                                      \
                         : "=&r"(psr_)                                         \
                         : "r"((uint32)(mode) & MODEMASK)                      \
                         : "memory");                                          \
    } while (0)

/* Write the I bit (bit 7) of the status register: 1 masks IRQ. */
#define SET_IRQFLAG(value)                                                     \
    do {                                                                       \
        uint32 psr_;                                                           \
        __asm__ volatile("mrs %0, cpsr\n\t"                                    \
                         "bic %0, %0, #0x80\n\t"                               \
                         "orr %0, %0, %1, lsl #7\n\t"                          \
                         "msr cpsr_c, %0"                                      \
                         : "=&r"(psr_)                                         \
                         : "r"((uint32)(value) & 1u)                           \
                         : "memory");                                          \
    } while (0)

/* Write the F bit (bit 6) of the status register: 1 masks FIQ. */
#define SET_FIQFLAG(value)                                                     \
    do {                                                                       \
        uint32 psr_;                                                           \
        __asm__ volatile("mrs %0, cpsr\n\t"                                    \
                         "bic %0, %0, #0x40\n\t"                               \
                         "orr %0, %0, %1, lsl #6\n\t"                          \
                         "msr cpsr_c, %0"                                      \
                         : "=&r"(psr_)                                         \
                         : "r"((uint32)(value) & 1u)                           \
                         : "memory");                                          \
    } while (0)

/*
 * Mask IRQ and return the status register as it was; irq_restore puts it
 * back. Used around the foreground's read-modify-writes of registers that
 * interrupt handlers also change, so that no handler runs in between.
 */
[[nodiscard]] static inline uint32 irq_save(void)
{
    uint32 psr, tmp;
    __asm__ volatile("mrs %0, cpsr\n\t"
                     "orr %1, %0, #0x80\n\t"
                     "msr cpsr_c, %1"
                     : "=r"(psr), "=r"(tmp)
                     :
                     : "memory");
    return psr;
}

static inline void irq_restore(uint32 psr)
{
    __asm__ volatile("msr cpsr_c, %0" : : "r"(psr) : "memory");
}

/* reg = (reg & ~clear) | set, with IRQ masked for the read-modify-write. */
static inline void reg_modify(volatile uint32 &reg, uint32 clear, uint32 set)
{
    const uint32 psr = irq_save();
    reg = (reg & ~clear) | set;
    irq_restore(psr);
}

/*
 * INT_DISABLE saves the status register and masks IRQ and FIQ; the matching
 * INT_ENABLE restores it. They open and close a block, so they must be used
 * as a pair in the same scope. (The saved value is kept in a local variable
 * rather than pushed with inline assembly, which would move the stack
 * pointer under the compiler's feet.)
 */
#define INT_DISABLE                                                            \
    {                                                                          \
        uint32 int_saved_psr_;                                                 \
        {                                                                      \
            uint32 tmp_;                                                       \
            __asm__ volatile("mrs %0, cpsr\n\t"                                \
                             "orr %1, %0, #0xc0\n\t"                           \
                             "msr cpsr_c, %1"                                  \
                             : "=r"(int_saved_psr_), "=r"(tmp_)                \
                             :                                                 \
                             : "memory");                                      \
        }
#define INT_ENABLE                                                             \
        __asm__ volatile("msr cpsr_c, %0" : : "r"(int_saved_psr_) : "memory"); \
    }

/*
 * Let IRQ handlers nest: IRQ_NESTING_ENABLE saves the saved status register
 * and the link register on the IRQ stack, switches to System mode with IRQ
 * enabled (FIQ stays masked) and saves System mode's link register there; IRQ_NESTING_DISABLE
 * undoes it in reverse order. Between the two the code runs on the System
 * mode stack, so a handler using them must not keep stack data across them;
 * they are meant for handlers whose body is only calls.
 */
#define IRQ_NESTING_ENABLE                                                     \
    __asm__ volatile("mrs lr, spsr\n\t"                                        \
                     "stmfd sp!, {lr}\n\t"                                     \
                     "msr cpsr_c, #0x5f\n\t"                                   \
                     "stmfd sp!, {lr}"                                         \
                     : : : "lr", "memory")
#define IRQ_NESTING_DISABLE                                                    \
    __asm__ volatile("ldmfd sp!, {lr}\n\t"                                     \
                     "msr cpsr_c, #0xd2\n\t"                                   \
                     "ldmfd sp!, {lr}\n\t"                                     \
                     "msr spsr_cxsf, lr"                                       \
                     : : : "lr", "memory")

/* Spin until the byte *mutex was 0, leaving it 1 (atomic swap). */
#define LOCK_MUTEX(mutex)                                                      \
    do {                                                                       \
        uint32 old_, one_;                                                     \
        __asm__ volatile("1: mov %1, #1\n\t"                                   \
                         "swpb %0, %1, [%2]\n\t"                               \
                         "cmp %0, #1\n\t"                                      \
                         "beq 1b"                                              \
                         : "=&r"(old_), "=&r"(one_)                            \
                         : "r"(mutex)                                          \
                         : "cc", "memory");                                    \
    } while (0)

#define UNLOCK_MUTEX(mutex)                                                    \
    do {                                                                       \
        __asm__ volatile("" : : : "memory");                                   \
        *(volatile uint8 *)(mutex) = 0;                                        \
    } while (0)

#define NOP __asm__ volatile("mov r0, r0")

extern "C" {

/* Current processor and peripheral clock in Hz: 8 MHz until sys_init has
 * set the PLL, 64 MHz afterwards. */
extern uint32 mclk;

/* Watchdog off, 64 MHz clocks, vectored interrupts with every source
 * masked, default handlers in every slot, ports, console, banner. */
void sys_init(void);

/* Bump allocator above the image, never freed. Returns NULL when the block
 * would reach into the supervisor stack area. */
void *getmem(uint32 nbytes);

/* Stop the processor clock until the next interrupt (CLKCON idle bit). */
void sleep(void);

/* Default handlers isr_<NAME>_dummy, one per exception and source: each
 * stops the system with its own name on the console. */
#define SYSTEM_DECLARE_DUMMY(NAME, ...) void isr_##NAME##_dummy(void);
EXCEPTION_SLOTS(SYSTEM_DECLARE_DUMMY)
INTERRUPT_SOURCES(SYSTEM_DECLARE_DUMMY)
#undef SYSTEM_DECLARE_DUMMY

} /* extern "C" */

#endif /* SYSTEM_H */
