/*
 * Chip bring-up (InitSystem), the interrupt dispatcher (IRQ_SERVICE) and the
 * power-mode helper (EnterPWDN).
 *
 * InitSystem runs before the image is at its link address and before SDRAM
 * works: it uses no stack, touches no RAM until the memory controller is
 * programmed and reaches every constant pc-relatively.
 */
#include "Option.h"
#include "MemCfg.h"
#include "s3c44b0x.h"

    .equ USERMODE,  0x10
    .equ FIQMODE,   0x11
    .equ IRQMODE,   0x12
    .equ SVCMODE,   0x13
    .equ ABORTMODE, 0x17
    .equ UNDEFMODE, 0x1B
    .equ MODEMASK,  0x1F
    .equ NOINT,     0xC0

    /* Interrupt controller addresses offered to handler code. */
    .global INTPND, INTMOD, I_CMST

    /* The supervisor stack top of Option.h, for the link script's check that the
       image ends below the stacks. */
    .global SvcStackTop
    .equ    SvcStackTop, SVC_STACK_TOP

    .section InitSystemBlk, "ax", %progbits
    .arm
    .align 2

    .global InitSystem
    .type   InitSystem, %function
InitSystem:
    ldr     r0, =WTCON                  /* watchdog, its interrupt and reset off */
    mov     r1, #0
    str     r1, [r0]

    ldr     r0, =INTMSK                 /* every source and the global bit masked */
    ldr     r1, =0x07FFFFFF
    str     r1, [r0]

    ldr     r0, =LOCKTIME               /* longest PLL lock count */
    ldr     r1, =0xFFF
    str     r1, [r0]

    ldr     r0, =PLLCON
    ldr     r1, =((M_DIV << 12) | (P_DIV << 4) | S_DIV)
    str     r1, [r0]

    ldr     r0, =CLKCON                 /* clock to every peripheral block */
    ldr     r1, =0x7FF8
    str     r1, [r0]

    ldr     r0, =BDIDES0
    mov     r1, #0x40000000
    str     r1, [r0]
    ldr     r0, =BDIDES1
    str     r1, [r0]

    /*
     * Memory controller: the table sits next to this code, wherever that runs.
     * One block load and one block store of 13 registers; sp is one of them
     * (there is no stack yet) and lr is kept for the return.
     */
    adr     r0, InitSystem              /* run address */
    ldr     r1, pInitSystem             /* link address */
    sub     r1, r1, r0                  /* relocation distance */
    ldr     r12, pSMRDATA
    sub     r12, r12, r1
    ldmia   r12, {r0-r11, sp}
    mov     r12, #BWSCON
    stmia   r12, {r0-r11, sp}

    /* Mode stacks. Whole-CPSR writes carry the condition flags through. */
    mrs     r0, cpsr
    bic     r0, r0, #MODEMASK
    orr     r1, r0, #(UNDEFMODE | NOINT)
    msr     cpsr_cxsf, r1
    ldr     sp, =UNDEF_STACK_TOP
    orr     r1, r0, #(ABORTMODE | NOINT)
    msr     cpsr_cxsf, r1
    ldr     sp, =ABORT_STACK_TOP
    orr     r1, r0, #(IRQMODE | NOINT)
    msr     cpsr_cxsf, r1
    ldr     sp, =IRQ_STACK_TOP
    orr     r1, r0, #(FIQMODE | NOINT)
    msr     cpsr_cxsf, r1
    ldr     sp, =FIQ_STACK_TOP
    orr     r1, r0, #(SVCMODE | NOINT)
    msr     cpsr_cxsf, r1
    ldr     sp, =SVC_STACK_TOP

    /* The dispatcher's link address; interrupts stay off until after the copy. */
    ldr     r0, =IRQ_SVC_VECTOR
    ldr     r1, =IRQ_SERVICE
    str     r1, [r0]

    bx      lr

/* Memory-controller table: 13 words for BWSCON .. MRSRB7. */
    .global SMRDATA
SMRDATA:
    .word   SMR_BWSCON
    .word   SMR_BANKCON0
    .word   SMR_BANKCON1
    .word   SMR_BANKCON2
    .word   SMR_BANKCON3
    .word   SMR_BANKCON4
    .word   SMR_BANKCON5
    .word   SMR_BANKCON6
    .word   SMR_BANKCON7
    .word   SMR_REFRESH
    .word   SMR_BANKSIZE
    .word   SMR_MRSRB6
    .word   SMR_MRSRB7
.LSMRDATA_END:

    .if (.LSMRDATA_END - SMRDATA) != 13 * 4
    .error "SMRDATA must hold 13 words"
    .endif
    .if SMR_BWSCON != 0x11110111
    .error "SMRDATA word 0 (BWSCON)"
    .endif
    .if SMR_BANKCON0 != 0x00000600
    .error "SMRDATA word 1 (BANKCON0)"
    .endif
    .if (SMR_BANKCON1 != 0x7FFC) || (SMR_BANKCON2 != 0x7FFC) || (SMR_BANKCON3 != 0x7FFC)
    .error "SMRDATA words 2-4 (BANKCON1-3)"
    .endif
    .if (SMR_BANKCON4 != 0x7FFC) || (SMR_BANKCON5 != 0x7FFC)
    .error "SMRDATA words 5-6 (BANKCON4-5)"
    .endif
    .if (SMR_BANKCON6 != 0x18000) || (SMR_BANKCON7 != 0x18000)
    .error "SMRDATA words 7-8 (BANKCON6-7)"
    .endif
    .if SMR_REFRESH != 0x0086060E
    .error "SMRDATA word 9 (REFRESH)"
    .endif
    .if (SMR_BANKSIZE != 0x10) || (SMR_MRSRB6 != 0x20) || (SMR_MRSRB7 != 0x20)
    .error "SMRDATA words 10-12 (BANKSIZE, MRSRB6/7)"
    .endif

pInitSystem:    .word   InitSystem
pSMRDATA:       .word   SMRDATA

    .ltorg

/*
 * IRQ_SERVICE: entered by a jump from the IRQ (or FIQ) stub with the interrupt
 * frame on the mode's stack. Acknowledges everything pending, then calls the
 * hooks that are set. Uses no stack of its own: r4/r5 survive the hook calls
 * because hooks keep r4-r11, and the frame restores every register at the end.
 */
    .global IRQ_SERVICE
    .type   IRQ_SERVICE, %function
IRQ_SERVICE:
    ldr     r0, =I_ISPR
    ldr     r4, [r0]
    cmp     r4, #0
    beq     IrqReturn

    ldr     r0, =I_ISPC
    str     r4, [r0]                    /* clear every bit read before any hook runs */

    ldr     r1, =pIrqStart
    ldr     r1, [r1]
    cmp     r1, #0
    movne   lr, pc
    bxne    r1

    mov     r5, #0                      /* source number: lowest set bit */
1:  movs    r4, r4, lsr #1
    addcc   r5, r5, #1
    bcc     1b

    ldr     r1, =pIrqHandler
    ldr     r1, [r1]
    cmp     r1, #0
    movne   r0, r5
    movne   lr, pc
    bxne    r1

    ldr     r1, =pIrqFinish
    ldr     r1, [r1]
    cmp     r1, #0
    movne   lr, pc
    bxne    r1

IrqReturn:
    ldmfd   sp!, {r0}
    msr     spsr_cxsf, r0
    ldmfd   sp!, {r0-r12, pc}^

/*
 * EnterPWDN(value): write a power mode to CLKCON with the SDRAM held in
 * self-refresh, so its contents survive while the bus clock stops.
 */
    .type   EnterPWDN, %function
EnterPWDN:
    ldr     r2, =REFRESH
    ldr     r3, [r2]
    orr     r1, r3, #REFRESH_SELF_REFRESH
    str     r1, [r2]
    nop                                 /* let the SDRAM enter self-refresh */
    nop
    nop
    nop
    nop
    nop
    nop
    ldr     r1, =CLKCON
    str     r0, [r1]
    mov     r1, #16                     /* settle after wake-up */
2:  subs    r1, r1, #1
    bne     2b
    str     r3, [r2]                    /* refresh word exactly as found */
    bx      lr

    .align 2
    .global IrqHandlerTab
IrqHandlerTab:
    .word   _ISR_STARTADDRESS + 0x20

    .ltorg
    .end
