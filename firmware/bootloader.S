/*
 * Start-up code: exception vectors, the S3C44B0X vectored interrupt
 * entries, the dispatch stubs, the reset routine and the memory-controller
 * settings.
 *
 * The image is linked at 0x0c100000 but, started from ROM, this code first
 * runs at address 0: until the jump to ram_exec it uses only PC-relative
 * branches, literals and the ROM address of memconf.
 *
 * Every exception and interrupt goes through a stub that jumps to the
 * address held in its slot of the handler table at 0x0c7fff00, with all
 * registers of the mode as at exception entry.
 */

        .equ WTCON,     0x01d30000
        .equ PLLCON,    0x01d80000
        .equ CLKCON,    0x01d80004
        .equ CLKSLOW,   0x01d80008
        .equ LOCKTIME,  0x01d8000c
        .equ BWSCON,    0x01c80000

        .equ ROM_START_ADDRESS, 0x00000000

        .equ USRMODE,   0x10
        .equ FIQMODE,   0x11
        .equ IRQMODE,   0x12
        .equ SVCMODE,   0x13
        .equ ABTMODE,   0x17
        .equ UNDMODE,   0x1b
        .equ SYSMODE,   0x1f
        .equ MODEMASK,  0x1f
        .equ NOINT,     0xc0            /* I and F bits */

        .equ USRSTACK,  0x0c7ff000      /* never loaded */
        .equ SVCSTACK,  0x0c7ff100
        .equ UNDSTACK,  0x0c7ff200
        .equ ABTSTACK,  0x0c7ff300
        .equ IRQSTACK,  0x0c7ff400
        .equ FIQSTACK,  0x0c7ff500

        /* Handler table */
        .equ ISR_STARTADDRESS, 0x0c7fff00
        .equ pISR_RESET,    ISR_STARTADDRESS + 0x00
        .equ pISR_UNDEF,    ISR_STARTADDRESS + 0x04
        .equ pISR_SWI,      ISR_STARTADDRESS + 0x08
        .equ pISR_PABORT,   ISR_STARTADDRESS + 0x0c
        .equ pISR_DABORT,   ISR_STARTADDRESS + 0x10
        .equ pISR_IRQ,      ISR_STARTADDRESS + 0x18
        .equ pISR_FIQ,      ISR_STARTADDRESS + 0x1c
        .equ pISR_ADC,      ISR_STARTADDRESS + 0x20
        .equ pISR_RTC,      ISR_STARTADDRESS + 0x24
        .equ pISR_UTXD1,    ISR_STARTADDRESS + 0x28
        .equ pISR_UTXD0,    ISR_STARTADDRESS + 0x2c
        .equ pISR_SIO,      ISR_STARTADDRESS + 0x30
        .equ pISR_IIC,      ISR_STARTADDRESS + 0x34
        .equ pISR_URXD1,    ISR_STARTADDRESS + 0x38
        .equ pISR_URXD0,    ISR_STARTADDRESS + 0x3c
        .equ pISR_TIMER5,   ISR_STARTADDRESS + 0x40
        .equ pISR_TIMER4,   ISR_STARTADDRESS + 0x44
        .equ pISR_TIMER3,   ISR_STARTADDRESS + 0x48
        .equ pISR_TIMER2,   ISR_STARTADDRESS + 0x4c
        .equ pISR_TIMER1,   ISR_STARTADDRESS + 0x50
        .equ pISR_TIMER0,   ISR_STARTADDRESS + 0x54
        .equ pISR_UERR01,   ISR_STARTADDRESS + 0x58
        .equ pISR_WDT,      ISR_STARTADDRESS + 0x5c
        .equ pISR_BDMA1,    ISR_STARTADDRESS + 0x60
        .equ pISR_BDMA0,    ISR_STARTADDRESS + 0x64
        .equ pISR_ZDMA1,    ISR_STARTADDRESS + 0x68
        .equ pISR_ZDMA0,    ISR_STARTADDRESS + 0x6c
        .equ pISR_TICK,     ISR_STARTADDRESS + 0x70
        .equ pISR_PB,       ISR_STARTADDRESS + 0x74
        .equ pISR_ETHERNET, ISR_STARTADDRESS + 0x78
        .equ pISR_TS,       ISR_STARTADDRESS + 0x7c
        .equ pISR_KEYPAD,   ISR_STARTADDRESS + 0x80
        .equ pISR_USB,      ISR_STARTADDRESS + 0x84

        .section .vectors, "ax", %progbits
        .arm
        .align 2

/*
 * Vector table: 49 words, 0x00..0xc0. 0x00..0x1c are the ARM7TDMI
 * exception vectors, 0x20..0xc0 the interrupt controller's vectored
 * entries, one per source; reserved words hold a no-operation.
 */
        .global _vectors
_vectors:
        b       bootloader              /* 0x00 reset */
        b       handlerUndef            /* 0x04 undefined instruction */
        b       handlerSWI              /* 0x08 software interrupt */
        b       handlerPabort           /* 0x0c prefetch abort */
        b       handlerDabort           /* 0x10 data abort */
        mov     r0, r0                  /* 0x14 reserved */
        b       handlerIRQ              /* 0x18 IRQ, non-vectored */
        b       handlerFIQ              /* 0x1c FIQ */

        b       handlerUSB              /* 0x20 EINT0 */
        b       handlerKEYPAD           /* 0x24 EINT1 */
        b       handlerTS               /* 0x28 EINT2 */
        b       handlerETHERNET         /* 0x2c EINT3 */
        b       handlerPB               /* 0x30 EINT4/5/6/7 */
        b       handlerTICK             /* 0x34 RTC tick */
        mov     r0, r0                  /* 0x38 */
        mov     r0, r0                  /* 0x3c */
        b       handlerZDMA0            /* 0x40 */
        b       handlerZDMA1            /* 0x44 */
        b       handlerBDMA0            /* 0x48 */
        b       handlerBDMA1            /* 0x4c */
        b       handlerWDT              /* 0x50 */
        b       handlerUERR01           /* 0x54 */
        mov     r0, r0                  /* 0x58 */
        mov     r0, r0                  /* 0x5c */
        b       handlerTIMER0           /* 0x60 */
        b       handlerTIMER1           /* 0x64 */
        b       handlerTIMER2           /* 0x68 */
        b       handlerTIMER3           /* 0x6c */
        b       handlerTIMER4           /* 0x70 */
        b       handlerTIMER5           /* 0x74 */
        mov     r0, r0                  /* 0x78 */
        mov     r0, r0                  /* 0x7c */
        b       handlerURXD0            /* 0x80 */
        b       handlerURXD1            /* 0x84 */
        b       handlerIIC              /* 0x88 */
        b       handlerSIO              /* 0x8c */
        b       handlerUTXD0            /* 0x90 */
        b       handlerUTXD1            /* 0x94 */
        mov     r0, r0                  /* 0x98 */
        mov     r0, r0                  /* 0x9c */
        b       handlerRTC              /* 0xa0 RTC alarm */
        mov     r0, r0                  /* 0xa4 */
        mov     r0, r0                  /* 0xa8 */
        mov     r0, r0                  /* 0xac */
        mov     r0, r0                  /* 0xb0 */
        mov     r0, r0                  /* 0xb4 */
        mov     r0, r0                  /* 0xb8 */
        mov     r0, r0                  /* 0xbc */
        b       handlerADC              /* 0xc0 */
_vectors_end:
        .if (_vectors_end - _vectors) != 49 * 4
        .error "the vector table must be 49 words"
        .endif

/*
 * Dispatch stub: reserve a word on the mode's stack, save r0, fetch the
 * handler's address from the slot into the reserved word, then restore r0
 * and jump with one load-multiple. The stack is left balanced.
 */
        .macro  DISPATCH name, slot
        .global handler\name
        .type   handler\name, %function
handler\name:
        sub     sp, sp, #4
        stmfd   sp!, {r0}
        ldr     r0, =\slot
        ldr     r0, [r0]
        str     r0, [sp, #4]
        ldmfd   sp!, {r0, pc}
        .size   handler\name, . - handler\name
        .endm

        DISPATCH Undef,    pISR_UNDEF
        DISPATCH SWI,      pISR_SWI
        DISPATCH Pabort,   pISR_PABORT
        DISPATCH Dabort,   pISR_DABORT
        DISPATCH IRQ,      pISR_IRQ
        DISPATCH FIQ,      pISR_FIQ
        DISPATCH USB,      pISR_USB
        DISPATCH KEYPAD,   pISR_KEYPAD
        DISPATCH TS,       pISR_TS
        DISPATCH ETHERNET, pISR_ETHERNET
        DISPATCH PB,       pISR_PB
        DISPATCH TICK,     pISR_TICK
        DISPATCH ZDMA0,    pISR_ZDMA0
        DISPATCH ZDMA1,    pISR_ZDMA1
        DISPATCH BDMA0,    pISR_BDMA0
        DISPATCH BDMA1,    pISR_BDMA1
        DISPATCH WDT,      pISR_WDT
        DISPATCH UERR01,   pISR_UERR01
        DISPATCH TIMER0,   pISR_TIMER0
        DISPATCH TIMER1,   pISR_TIMER1
        DISPATCH TIMER2,   pISR_TIMER2
        DISPATCH TIMER3,   pISR_TIMER3
        DISPATCH TIMER4,   pISR_TIMER4
        DISPATCH TIMER5,   pISR_TIMER5
        DISPATCH URXD0,    pISR_URXD0
        DISPATCH URXD1,    pISR_URXD1
        DISPATCH IIC,      pISR_IIC
        DISPATCH SIO,      pISR_SIO
        DISPATCH UTXD0,    pISR_UTXD0
        DISPATCH UTXD1,    pISR_UTXD1
        DISPATCH RTC,      pISR_RTC
        DISPATCH ADC,      pISR_ADC

        .ltorg

/*
 * Reset routine, from ROM at address 0.
 */
        .global bootloader
        .type   bootloader, %function
bootloader:
        /* 1. Watchdog off */
        ldr     r0, =WTCON
        mov     r1, #0
        str     r1, [r0]

        /* 2-5. PLL at 64 MHz from the 8 MHz crystal, every peripheral clock on */
        ldr     r0, =LOCKTIME
        ldr     r1, =0xfff
        str     r1, [r0]
        ldr     r0, =PLLCON
        ldr     r1, =0x38021            /* MDIV 0x38, PDIV 2, SDIV 1 */
        str     r1, [r0]
        ldr     r0, =CLKSLOW
        mov     r1, #8                  /* slow divider 8, slow mode off, PLL on */
        str     r1, [r0]
        ldr     r0, =CLKCON
        ldr     r1, =0x7ff8
        str     r1, [r0]

        /* 6. Memory controller: memconf is read where it lies in ROM, at its
         *    link address minus _code_start, since SDRAM is not usable yet. */
        ldr     lr, =memconf
        ldr     r0, =_code_start
        sub     lr, lr, r0
        ldmia   lr, {r0-r12}
        ldr     lr, =BWSCON
        stmia   lr, {r0-r12}

        /* 7. Copy the image from ROM to SDRAM, word by word, up to _image_end */
        ldr     r0, =ROM_START_ADDRESS
        ldr     r1, =_code_start
        ldr     r2, =_image_end
remap_loop:
        cmp     r1, r2
        ldrcc   r3, [r0], #4
        strcc   r3, [r1], #4
        bcc     remap_loop

        /* 8. Continue in the SDRAM copy */
        ldr     pc, =ram_exec

ram_exec:
        /* 9. The stack of every exception mode, ending in Supervisor mode;
         *    I and F stay as they are (both set after reset). */
        mrs     r0, cpsr
        bic     r0, r0, #MODEMASK
        adr     r2, stack_table
        orr     r1, r0, #UNDMODE
        msr     cpsr_c, r1
        ldr     sp, [r2], #4
        orr     r1, r0, #ABTMODE
        msr     cpsr_c, r1
        ldr     sp, [r2], #4
        orr     r1, r0, #IRQMODE
        msr     cpsr_c, r1
        ldr     sp, [r2], #4
        orr     r1, r0, #FIQMODE
        msr     cpsr_c, r1
        ldr     sp, [r2], #4
        orr     r1, r0, #SVCMODE
        msr     cpsr_c, r1
        ldr     sp, [r2], #4

        /* Zero-initialised data: the copy filled it with whatever the ROM
         * holds beyond the image. */
        ldr     r0, =__bss_start__
        ldr     r1, =__bss_end__
        mov     r2, #0
bss_clear_loop:
        cmp     r0, r1
        strcc   r2, [r0], #4
        bcc     bss_clear_loop

        /* 10. IRQ and FIQ enabled at the processor; the interrupt controller
         *     still masks every source. */
        mrs     r0, cpsr
        bic     r0, r0, #NOINT
        msr     cpsr_c, r0

        /* 11. main; should it return, stay here for ever. */
        bl      main
halt:
        b       halt
        .size   bootloader, . - bootloader

        .ltorg

stack_table:
        .word   UNDSTACK
        .word   ABTSTACK
        .word   IRQSTACK
        .word   FIQSTACK
        .word   SVCSTACK

/*
 * Memory-controller settings, written in this order to the 13 registers
 * BWSCON .. MRSRB7. The refresh count assumes the 64 MHz clock set just
 * before.
 */
        .global memconf
        .type   memconf, %object
memconf:
        .word   0x01000000      /* BWSCON: bank 6 16-bit, banks 1-5, 7 8-bit */
        .word   0x00000400      /* BANKCON0: ROM, access 6 clocks */
        .word   0x00007ffc      /* BANKCON1: slowest (7-segment display) */
        .word   0x00000000      /* BANKCON2 */
        .word   0x00007ffc      /* BANKCON3: slowest (keypad) */
        .word   0x00000000      /* BANKCON4 */
        .word   0x00000000      /* BANKCON5 */
        .word   0x00018000      /* BANKCON6: SDRAM, RAS-to-CAS 2, 8-bit column */
        .word   0x00000000      /* BANKCON7 */
        .word   0x0086041b      /* REFRESH: auto refresh, count 0x41b */
        .word   0x00000016      /* BANKSIZE: banks 6, 7 8 MB, SCKE power-down */
        .word   0x00000020      /* MRSRB6: CAS latency 2, burst 1 */
        .word   0x00000000      /* MRSRB7 */
        .size   memconf, . - memconf
        .if (. - memconf) != 13 * 4
        .error "memconf must hold 13 words"
        .endif
