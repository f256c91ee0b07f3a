/*
 * Start-up-only test image: the reset sequence with empty RW and empty ZI.
 *
 * main only loops. The dispatcher in SysInit.S reads the three interrupt hook
 * words, which the full image keeps zero-initialised in ZI; here they are
 * read-only zero words in RO instead, so RW and ZI stay truly empty while the
 * dispatcher still sees "no hook". Nothing can store a hook in this image.
 */
    .section .text.main, "ax", %progbits
    .arm
    .align 2
    .global main
    .type   main, %function
main:
    b       .
    .size   main, . - main

    .section .rodata.hooks, "a", %progbits
    .align 2
    .global pIrqStart, pIrqHandler, pIrqFinish
pIrqStart:      .word   0
pIrqHandler:    .word   0
pIrqFinish:     .word   0
    .end
