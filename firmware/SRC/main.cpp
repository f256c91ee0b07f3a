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
    // The clock comes first: the console divisor and every delay derive from it.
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
