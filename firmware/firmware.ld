/*
 * Image layout: one block linked at 0x0C008000 in SDRAM.
 *
 *   RO  SelfBoot (vector table first), the start-up code, code, constants
 *   RW  initialised data, stored directly behind RO (run address == load address)
 *   ZI  zero-initialised data, not in the image
 *
 * The raw binary is exactly RO followed by the RW initial values. The start-up
 * code finds the five boundaries below as stored words.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(ResetEntry)

/*
 * Start-up test images (--defsym RO_TAIL=N, N a multiple of 4 below 32): RO is padded so
 * that it ends N bytes past a whole number of the second-stage copy's 32-byte blocks,
 * counted from CopyProcEnd, whatever size the code has. Unset (32) for the firmware.
 */
PROVIDE(RO_TAIL = 32);

SDRAM_IMAGE_BASE = 0x0C008000;

/* The 8 MB SDRAM bank from the link address on. The mode stacks and the RAM vector
   table sit at its top, below 0x0C800000; their layout is Option.h's, and the image
   must end below the supervisor stack top, SvcStackTop (exported by SysInit.S). */
MEMORY
{
    SDRAM (rwx) : ORIGIN = 0x0C008000, LENGTH = 0x0C800000 - 0x0C008000
}

SECTIONS
{
    .text SDRAM_IMAGE_BASE :
    {
        "Image$$RO$$Base" = .;
        KEEP(*(SelfBoot))
        KEEP(*(InitSystemBlk))
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        . += RO_TAIL >= 32 ? 0 : (RO_TAIL - (. - CopyProcEnd)) & 31;
        . = ALIGN(4);
        "Image$$RO$$Limit" = .;
    } > SDRAM

    /* Static constructors would need a runtime start-up that is never run. */
    .init_check (INFO) :
    {
        *(.preinit_array*) *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*)
        *(.init) *(.fini)
    }
    ASSERT(SIZEOF(.init_check) == 0, "static constructors/destructors are not supported")

    .data "Image$$RO$$Limit" :
    {
        "Image$$RW$$Base" = .;
        *(.data .data.*)
        . = ALIGN(4);
        /* ZI starts where RW ends, even when .bss is aligned further (a 64-bit
           variable): the start-up clears the alignment gap with the rest. */
        "Image$$ZI$$Base" = .;
    } > SDRAM

    .bss (NOLOAD) :
    {
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        "Image$$ZI$$Limit" = .;
    } > SDRAM

    /* Thread-local data would need a TLS block set up by a runtime start-up. */
    .tls_check (INFO) : { *(.tdata .tdata.* .tbss .tbss.*) }
    ASSERT(SIZEOF(.tls_check) == 0, "thread-local data is not supported")

    /DISCARD/ :
    {
        *(.ARM.exidx*) *(.ARM.extab*) *(.gnu.linkonce.armexidx.*)
        *(.note.*) *(.comment.*)
    }

    ASSERT("Image$$RO$$Base" == 0x0C008000, "image must start at 0x0C008000")
    ASSERT("Image$$RW$$Base" == "Image$$RO$$Limit", "RW must follow RO directly")
    ASSERT(("Image$$RO$$Limit" & 3) == 0 && ("Image$$ZI$$Base" & 3) == 0 &&
           ("Image$$ZI$$Limit" & 3) == 0, "boundaries must be word aligned")
    ASSERT("Image$$ZI$$Limit" <= SvcStackTop, "image overlaps the mode stacks")
}
