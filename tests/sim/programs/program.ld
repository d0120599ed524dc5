/* Test programs run from SDRAM at 0x0c000000 after copying themselves from ROM. */
ENTRY(_start)
SECTIONS
{
    . = 0x0c000000;
    .text : { *(.text*) *(.rodata*) *(.data*) }
}
