// Speaker on port E bit 5: a plain output toggled in software.
#include "speaker.h"
#include "board.h"
#include "sysUtils.h"

extern "C" {

FW_KEEP void Set_Speaker(void) { regSetBits(PDATE, SPEAKER_LINE); }

// Inverts the line; right after Set_Speaker this silences it.
FW_KEEP void Clr_Speaker(void) { regXorBits(PDATE, SPEAKER_LINE); }

FW_KEEP void Test_Speaker(void)
{
    // Rising sweep: i is the half-period in microseconds, 500 down to 51.
    for (U16 i = 500; i > 50; i--) {
        for (U16 j = 0; j < 50; j++) {
            regXorBits(PDATE, SPEAKER_LINE);
            sysUtilsUSecDelay(i);
        }
    }
    Clr_Speaker();
}

} // extern "C"
