/*
 * System initialisation, interrupt handler table and default handlers.
 */
#include "system.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "uart.h"

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

/* Image symbols of the linker script. Only their addresses (values) are
 * meaningful; the size symbols are absolute values, not locations. */
extern "C" {
extern uint8 _code_start[];
extern uint8 _code_end[];
extern uint8 _code_size[];
extern uint8 _data_start[];
extern uint8 _data_end[];
extern uint8 _data_size[];
extern uint8 _image_end[];
extern uint8 _total_size[];
}

static constexpr uint32 CLKIN = 8000000;   /* crystal */

/* PLLCON: MDIV 0x38, PDIV 2, SDIV 1: (0x38 + 8) * 8 MHz / ((2 + 2) * 2) */
static constexpr uint32 PLL_MDIV = 0x38, PLL_PDIV = 2, PLL_SDIV = 1;
static constexpr uint32 PLLCON_64MHZ = PLLCON_MDIV(PLL_MDIV) | PLLCON_PDIV(PLL_PDIV) | PLLCON_SDIV(PLL_SDIV);
static_assert(PLLCON_64MHZ == 0x38021);
static_assert((PLL_MDIV + 8) * CLKIN / ((PLL_PDIV + 2) * (1u << PLL_SDIV)) == 64000000);

/* Slow clock divider 8, slow mode off, PLL on */
static constexpr uint32 SLOW_DIVIDER = 8;
static constexpr uint32 CLKSLOW_VALUE = CLKSLOW_VAL(SLOW_DIVIDER);
static_assert(CLKSLOW_VALUE == 8);

/* Vectored interrupts, IRQ on, FIQ off */
static constexpr uint32 INTCON_VALUE = INTCON_FIQ_DISABLE;
static_assert(INTCON_VALUE == 1);

/* LED pins of port B as outputs, as port_init configures them */
static constexpr uint32 PCONB_BOARD = 0x14f;
static_assert((PCONB_BOARD & (PCONB_PB9 | PCONB_PB10)) == 0);

/* The heap may grow up to this address: the top 64 KB below SVCSTACK are
 * kept for the supervisor stack, which grows down towards the image. */
static constexpr uint32 SVC_STACK_RESERVE = 0x10000;
static constexpr uint32 HEAP_LIMIT = SVCSTACK - SVC_STACK_RESERVE;

/* One pass of the port set-up: configuration and pull-up registers. */
struct port_config {
    uint32 pcona, pconb, pconc, pupc, pcond, pupd, pcone, pupe;
    uint32 pconf, pupf, pcong, pupg, spucr, extint;
};

/* First pass: a uniform state of every port. */
static constexpr port_config PORTS_UNIFORM = {
    .pcona = 0xfe, .pconb = 0x14f,
    .pconc = 0x55555555, .pupc = 0xffffffff,
    .pcond = 0x5555, .pupd = 0xffffffff,
    .pcone = 0x15555, .pupe = 0xffffffff,
    .pconf = 0x2555, .pupf = 0xffffffff,
    .pcong = 0x5555, .pupg = 0xffffffff,
    .spucr = 0x7, .extint = 0x22222222,
};

/* Second pass: the board's configuration. */
static constexpr port_config PORTS_BOARD = {
    .pcona = 0xfe,          /* PA1..PA7 address lines; PA0, PA8, PA9 outputs */
    .pconb = PCONB_BOARD,   /* SDRAM control, nGCS1, nGCS3; PB9, PB10 LEDs */
    .pconc = 0x5ff555ff,
    .pupc = 0x94fb,
    .pcond = 0xaaaa,        /* LCD controller signals */
    .pupd = 0xff,
    .pcone = 0x255a9,       /* PE1, PE2 UART0 */
    .pupe = 0x1fb,
    .pconf = 0x251a,        /* PF0, PF1 IIC */
    .pupf = 0x74,
    .pcong = 0xf5ff,        /* EINT0..EINT3, EINT6, EINT7 */
    .pupg = 0x30,
    .spucr = 0x7,
    .extint = 0x22000220,   /* EINT1, EINT2, EINT6, EINT7 falling edge */
};

/* ------------------------------------------------------------------ */
/* Local variables                                                     */

static volatile uint32 clk_normal = CLKIN;   /* PLL output */
static volatile uint32 clk_slow = CLKIN;     /* slow-mode clock */

/* ------------------------------------------------------------------ */
/* Exported variables                                                  */

uint32 mclk = CLKIN;

/* ------------------------------------------------------------------ */
/* Local functions                                                     */

/* Every output pin starts high: each port's data register is written
 * before its configuration. */
static void port_write(const port_config &c)
{
    PDATA = 0xffffffff;
    PCONA = c.pcona;
    PDATB = 0xffffffff;
    PCONB = c.pconb;
    PDATC = 0xffffffff;
    PCONC = c.pconc;
    PUPC = c.pupc;
    PDATD = 0xffffffff;
    PCOND = c.pcond;
    PUPD = c.pupd;
    PDATE = 0xffffffff;
    PCONE = c.pcone;
    PUPE = c.pupe;
    PDATF = 0xffffffff;
    PCONF = c.pconf;
    PUPF = c.pupf;
    PDATG = 0xffffffff;
    PCONG = c.pcong;
    PUPG = c.pupg;
    SPUCR = c.spucr;
    EXTINT = c.extint;
}

static void port_init(void)
{
    port_write(PORTS_UNIFORM);
    port_write(PORTS_BOARD);
}

static void install_dummy_isr(void)
{
#define SYSTEM_INSTALL_DUMMY(NAME, ...) pISR_##NAME = (uint32)isr_##NAME##_dummy;
    EXCEPTION_SLOTS(SYSTEM_INSTALL_DUMMY)
    INTERRUPT_SOURCES(SYSTEM_INSTALL_DUMMY)
#undef SYSTEM_INSTALL_DUMMY
}

static void put_kb_and_bytes(uint32 size)
{
    uart0_putint((int32)(size / 1024));
    uart0_puts("KB (");
    uart0_putint((int32)size);
}

static void show_sys_info(void)
{
    const uint32 code_size = (uint32)_code_size;
    const uint32 data_size = (uint32)_data_size;
    const uint32 total_size = (uint32)_total_size;

    uart0_puts("*******************************************\n");
    uart0_puts("\nKivo Firmware 0.01");
    uart0_puts("\nCompilado: " __DATE__ " (" __TIME__ ")");
    uart0_puts("\n- Compilador ......... GCC " __VERSION__);
    uart0_puts("\n- Plataforma ......... Embest S3CEV40");
    uart0_puts("\n- CPU ................ " CPU " (ARM7TDMI)");
    uart0_puts("\n- Memoria ROM ........ ");
    uart0_putint((int32)(ROM_SIZE >> 20));
    uart0_puts(" MB");
    uart0_puts("\n- Memoria RAM ........ ");
    uart0_putint((int32)(RAM_SIZE >> 20));
    uart0_puts(" MB");
    uart0_puts("\n- Memoria Cache ...... desactivada");
    uart0_puts("\n- Reloj .............. ");
    uart0_putint((int32)(mclk / 1000000));
    uart0_puts(" MHz\n");

    uart0_puts("\nMemoria total usada: ");
    put_kb_and_bytes(total_size);
    uart0_puts(" B, ");
    uart0_putint((int32)(total_size * 100 / RAM_SIZE));
    uart0_puts("%)");

    uart0_puts("\n- Programa ........... ");
    put_kb_and_bytes(code_size);
    uart0_puts(" B)");
    uart0_puts("\n    Dir. de inicio ... 0x");
    uart0_puthex((uint32)_code_start);
    uart0_puts("\n    Dir. de fin ...... 0x");
    uart0_puthex((uint32)_code_end - 1);

    uart0_puts("\n- Datos globales ..... ");
    put_kb_and_bytes(data_size);
    uart0_puts(" B)");
    uart0_puts("\n    Dir. de inicio ... 0x");
    uart0_puthex((uint32)_data_start);
    uart0_puts("\n    Dir. de fin ...... 0x");
    uart0_puthex((uint32)_data_end - 1);
    uart0_puts("\n*******************************************\n");
}

/* Half a period of the fatal blink: 100000 passes of a counter in memory. */
static void blink_wait(void)
{
    volatile uint32 i = 0;
    while (i <= 99999)
        i = i + 1;
}

/*
 * Stop the system: report msg on the console, then blink both LEDs and the
 * 7-segment display for ever. Runs in the mode of the exception that got
 * here, with IRQ masked, so nothing else runs again until reset.
 */
[[noreturn]] static void fatalerror(const char *msg)
{
    uart0_puts("\n\n*** ERROR FATAL: ");
    uart0_puts(msg);

    PCONB = PCONB_BOARD;
    for (;;) {
        SEGS = 0x70;
        PDATB = 0;                      /* both LEDs on */
        blink_wait();
        SEGS = 0xff;
        PDATB = PDATB_PB9 | PDATB_PB10; /* both LEDs off */
        blink_wait();
    }
}

/* ------------------------------------------------------------------ */
/* Default handlers                                                    */

#define DUMMY_ISR(NAME, KIND)                                                  \
    extern "C" __attribute__((interrupt(KIND))) void isr_##NAME##_dummy(void)  \
    {                                                                          \
        fatalerror("ejecutando isr_" #NAME "_dummy");                          \
    }
#define DUMMY_EXCEPTION(NAME, OFFSET, KIND) DUMMY_ISR(NAME, KIND)
#define DUMMY_SOURCE(NAME, BIT, VECTOR) DUMMY_ISR(NAME, "IRQ")

EXCEPTION_SLOTS(DUMMY_EXCEPTION)
INTERRUPT_SOURCES(DUMMY_SOURCE)

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void sys_init(void)
{
    WTCON = 0;
    INTMSK = 0xffffffff;

    LOCKTIME = 0xfff;
    PLLCON = PLLCON_64MHZ;
    clk_normal = 64000000;
    CLKSLOW = CLKSLOW_VALUE;
    clk_slow = CLKIN / (2 * SLOW_DIVIDER);
    CLKCON = CLKCON_ALL_PERIPHERALS;
    mclk = clk_normal;

    SBUSCON = 0x8000001b;         /* fixed bus priorities */
    SYSCFG = 0;                   /* cache off */
    I_PMST = 0x1f1b;              /* fixed interrupt priorities */
    I_PSLV = 0x1b1b1b1b;
    INTMOD = 0;                   /* all sources IRQ */

    install_dummy_isr();

    EXTINTPND = 0xffffffff;
    I_ISPC = 0xffffffff;
    INTCON = INTCON_VALUE;

    SET_OPMODE(SVCMODE);
    SET_IRQFLAG(0);
    SET_FIQFLAG(1);

    port_init();
    uart0_init();
    show_sys_info();
}

extern "C" void *getmem(uint32 nbytes)
{
    constinit static uint8 *heap_base = _image_end;

    const uint32 base = ((uint32)heap_base + 3) & ~3u;
    if (base > HEAP_LIMIT || nbytes > HEAP_LIMIT - base)
        return NULL;
    heap_base = (uint8 *)(base + nbytes);
    return (void *)base;
}

extern "C" void sleep(void)
{
    CLKCON |= CLKCON_IDLE;
}
