// Entry from the reset sequence, and the interrupt hook words.
#include "console.h"
#include "key.h"
#include "led.h"
#include "sysUtils.h"

extern "C" {
// Interrupt hooks read by IRQ_SERVICE: 0 or the address of an ARM procedure.
FW_KEEP U32 pIrqStart;
FW_KEEP U32 pIrqFinish;
FW_KEEP U32 pIrqHandler;
}

int main()
{
    // The clock comes first: the console divisor and every delay derive from it. The
    // start-up left the PLL at 40 MHz while g_dwMCLK already holds 20 MHz; setting the
    // PLL to 20 MHz, (24 + 8) x 10 MHz / ((6 + 2) x 2), makes the two agree before anything
    // divides or waits. At 20 MHz a delay pass is 0.2 us and 115200 baud is divisor 10.
    sysUtilsSetPllValue(24, 6, 1);
    IoConfig();
    Clr_Pled();
    Clr_DZ();
    Clr_led();
    console_init(115200);
    printf("Test adc......\n");
    for (;;)
        Test_key();
}
