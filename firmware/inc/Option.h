// Build-time configuration: start-up PLL values and the RAM vector table.
#ifndef OPTION_H
#define OPTION_H

// PLLCON fields for the start-up clock: (72 + 8) * 10 MHz / ((3 + 2) * 2^2) = 40 MHz.
#define M_DIV 0x48
#define P_DIV 3
#define S_DIV 2

// RAM vector table (eight words), also the top of the FIQ stack.
#define _ISR_STARTADDRESS 0x0C7FFF00

// Mode stacks below the RAM vector table, 256 bytes each; the supervisor
// stack grows from its top down towards the end of the zero-initialised data.
#define FIQ_STACK_TOP   (_ISR_STARTADDRESS)
#define IRQ_STACK_TOP   (_ISR_STARTADDRESS - 0x100)
#define ABORT_STACK_TOP (_ISR_STARTADDRESS - 0x200)
#define UNDEF_STACK_TOP (_ISR_STARTADDRESS - 0x300)
#define SVC_STACK_TOP   (_ISR_STARTADDRESS - 0x400)

#endif // OPTION_H
