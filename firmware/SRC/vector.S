/*
 * ROM exception vectors, exception stubs and the reset sequence.
 *
 * This code area is linked first at 0x0C008000, so the image's first 32 bytes
 * are the processor's vector table. The image may be started at address 0
 * (boot memory) or at its link address; everything up to the jump to
 * CopyProcBeg therefore uses program-counter-relative addressing only.
 */
#include "Option.h"

    .equ User32Mode,  0x10
    .equ FIQ32Mode,   0x11
    .equ IRQ32Mode,   0x12
    .equ SVC32Mode,   0x13
    .equ Abort32Mode, 0x17
    .equ Undef32Mode, 0x1B
    .equ ModeMask,    0x1F
    .equ IRQ_BIT,     0x80
    .equ FIQ_BIT,     0x40

/* RAM vector table: handlers are installed by storing their address here. */
    .global SYS_RST_VECTOR, UDF_INS_VECTOR, SWI_SVC_VECTOR, INS_ABT_VECTOR
    .global DAT_ABT_VECTOR, RESERVED_VECTOR, IRQ_SVC_VECTOR, FIQ_SVC_VECTOR
    .equ SYS_RST_VECTOR,  _ISR_STARTADDRESS + 0x00
    .equ UDF_INS_VECTOR,  _ISR_STARTADDRESS + 0x04
    .equ SWI_SVC_VECTOR,  _ISR_STARTADDRESS + 0x08
    .equ INS_ABT_VECTOR,  _ISR_STARTADDRESS + 0x0C
    .equ DAT_ABT_VECTOR,  _ISR_STARTADDRESS + 0x10
    .equ RESERVED_VECTOR, _ISR_STARTADDRESS + 0x14
    .equ IRQ_SVC_VECTOR,  _ISR_STARTADDRESS + 0x18
    .equ FIQ_SVC_VECTOR,  _ISR_STARTADDRESS + 0x1C

    .section SelfBoot, "ax", %progbits
    .arm
    .align 2

/* ROM vector table: relative branches work at address 0 and at the link address. */
    .global ResetEntry
ResetEntry:
    b       SYS_RST_HANDLER
    b       UDF_INS_HANDLER
    b       SWI_SVC_HANDLER
    b       INS_ABT_HANDLER
    b       DAT_ABT_HANDLER
    b       .                       /* reserved vector */
    b       IRQ_SVC_HANDLER
    b       FIQ_SVC_HANDLER

/*
 * Undefined-instruction, SWI and abort stubs: push a short frame (r0-r3, return
 * address), call the handler held in the RAM vector slot with r0 = slot address,
 * then return restoring CPSR from SPSR. Handlers are ARM code entered by a load
 * into pc, so the slot's bit 0 does not select a state.
 */
    .global UDF_INS_HANDLER
UDF_INS_HANDLER:
    stmfd   sp!, {r0-r3, lr}
    ldr     r0, =UDF_INS_VECTOR
    mov     lr, pc
    ldr     pc, [r0]
    ldmfd   sp!, {r0-r3, pc}^

    .global SWI_SVC_HANDLER
SWI_SVC_HANDLER:
    stmfd   sp!, {r0-r3, lr}
    ldr     r0, =SWI_SVC_VECTOR
    mov     lr, pc
    ldr     pc, [r0]
    ldmfd   sp!, {r0-r3, pc}^

    /* Prefetch abort: lr - 4 is the aborted instruction, fetched again on return. */
    .global INS_ABT_HANDLER
INS_ABT_HANDLER:
    sub     lr, lr, #4
    stmfd   sp!, {r0-r3, lr}
    ldr     r0, =INS_ABT_VECTOR
    mov     lr, pc
    ldr     pc, [r0]
    ldmfd   sp!, {r0-r3, pc}^

    /* Data abort: lr - 4 resumes after the failed access, which is not repeated. */
    .global DAT_ABT_HANDLER
DAT_ABT_HANDLER:
    sub     lr, lr, #4
    stmfd   sp!, {r0-r3, lr}
    ldr     r0, =DAT_ABT_VECTOR
    mov     lr, pc
    ldr     pc, [r0]
    ldmfd   sp!, {r0-r3, pc}^

/*
 * IRQ and FIQ stubs: push the interrupt frame (SPSR, r0-r12, interrupted
 * instruction) and jump through the IRQ slot; the handler there unwinds the
 * frame itself. FIQ deliberately shares the IRQ slot.
 */
    .global IRQ_SVC_HANDLER
IRQ_SVC_HANDLER:
    sub     lr, lr, #4
    stmfd   sp!, {r0-r12, lr}
    mrs     r0, spsr
    stmfd   sp!, {r0}
    ldr     r0, =IRQ_SVC_VECTOR
    ldr     pc, [r0]

    .global FIQ_SVC_HANDLER
FIQ_SVC_HANDLER:
    sub     lr, lr, #4
    stmfd   sp!, {r0-r12, lr}
    mrs     r0, spsr
    stmfd   sp!, {r0}
    ldr     r0, =IRQ_SVC_VECTOR
    ldr     pc, [r0]

    .ltorg

/*
 * Reset: supervisor mode, IRQ and FIQ off, chip set-up, then self-relocation
 * to the link address if needed, RW fill, ZI clear and the jump to main.
 */
    .global SYS_RST_HANDLER
SYS_RST_HANDLER:
    mrs     r0, cpsr
    bic     r0, r0, #ModeMask
    orr     r0, r0, #(SVC32Mode | IRQ_BIT | FIQ_BIT)
    msr     cpsr_c, r0                  /* control byte only */

    bl      InitSystem                  /* keeps no register for us but lr */

    adr     r0, ResetEntry              /* run address of the image */
    ldr     r1, BaseOfROM
    cmp     r0, r1
    ldreq   r0, TopOfROM                /* at the link address: RW values follow RO */
    beq     InitRamData

    /*
     * Started elsewhere: first place the 16-byte second-stage loop at its link
     * address, then run that loop there to copy the rest of RO. Nothing in
     * front of CopyProcBeg is copied.
     */
    ldr     r2, pCopyProcBeg
    sub     r3, r2, r1                  /* CopyProcBeg - BaseOfROM */
    add     r0, r0, r3                  /* source: run address of CopyProcBeg */
    mov     r1, r2                      /* destination: link address of CopyProcBeg */
    ldr     r2, pCopyProcEnd            /* limit */
FirstCopy:
    ldmia   r0!, {r3-r6}
    stmia   r1!, {r3-r6}
    cmp     r1, r2
    bcc     FirstCopy

    ldr     r2, TopOfROM
    ldr     pc, pCopyProcBeg            /* continue at the link address */

    /* Second stage: exactly four instructions, the 16 bytes placed above. */
    .global CopyProcBeg
CopyProcBeg:
    ldmia   r0!, {r3-r10}
    stmia   r1!, {r3-r10}
    cmp     r1, r2
    bcc     CopyProcBeg
    .global CopyProcEnd
CopyProcEnd:
    /* The last block ran 0..28 bytes past RO: step the source back onto the RW values. */
    sub     r3, r1, r2
    sub     r0, r0, r3

    .global InitRamData
InitRamData:
    ldr     r1, BaseOfBSS
    ldr     r2, BaseOfZero
1:  cmp     r1, r2
    ldrcc   r3, [r0], #4
    strcc   r3, [r1], #4
    bcc     1b

    ldr     r2, EndOfBSS
    mov     r3, #0
2:  cmp     r1, r2
    strcc   r3, [r1], #4
    bcc     2b

    ldr     r0, GotoMain
    bx      r0                          /* main never returns */

    .if (CopyProcEnd - CopyProcBeg) != 16
    .error "the second-stage copy loop must be exactly 16 bytes"
    .endif

/* Link-time boundaries, read pc-relatively wherever the image runs. */
    .align 2
    .global GotoMain, BaseOfROM, TopOfROM, BaseOfBSS, BaseOfZero, EndOfBSS
GotoMain:       .word   main
BaseOfROM:      .word   "Image$$RO$$Base"
TopOfROM:       .word   "Image$$RO$$Limit"
BaseOfBSS:      .word   "Image$$RW$$Base"
BaseOfZero:     .word   "Image$$ZI$$Base"
EndOfBSS:       .word   "Image$$ZI$$Limit"
pCopyProcBeg:   .word   CopyProcBeg
pCopyProcEnd:   .word   CopyProcEnd

/* Boundary accessors: link-time values, whether or not the image was copied. */
    .global GetBaseOfROM
    .type   GetBaseOfROM, %function
GetBaseOfROM:
    ldr     r0, BaseOfROM
    bx      lr

    .global GetEndOfROM
    .type   GetEndOfROM, %function
GetEndOfROM:
    ldr     r0, TopOfROM
    bx      lr

    .global GetBaseOfBSS
    .type   GetBaseOfBSS, %function
GetBaseOfBSS:
    ldr     r0, BaseOfBSS
    bx      lr

    .global GetBaseOfZero
    .type   GetBaseOfZero, %function
GetBaseOfZero:
    ldr     r0, BaseOfZero
    bx      lr

    .global GetEndOfBSS
    .type   GetEndOfBSS, %function
GetEndOfBSS:
    ldr     r0, EndOfBSS
    bx      lr

    .end
