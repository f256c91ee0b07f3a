/*
 * sysUtilsDelay(dwTime): the calibrated counting loop behind every wait.
 *
 * One pass is SUBS + a taken conditional branch, four MCLK cycles on the
 * ARM7TDMI running from cache, with the counter in a register and no memory
 * access. SUBS leaves C set when the value before the decrement was not zero,
 * so a start value of N gives exactly N passes and 0 gives none. Written in
 * assembly so that no compiler can reshape the loop and break the calibration.
 */
    .section .text.sysUtilsDelay, "ax", %progbits
    .arm
    .align 2
    .global sysUtilsDelay
    .type   sysUtilsDelay, %function
sysUtilsDelay:
1:  subs    r0, r0, #1
    bcs     1b
    bx      lr
    .size   sysUtilsDelay, . - sysUtilsDelay
    .end
