// Discrete LEDs, seven-segment display, dot-matrix display and the relay test.
#include "led.h"
#include "board.h"
#include "console.h"
#include "HC595.h"
#include "sysUtils.h"

namespace {
constexpr U16 LATCH_ALL_OFF = 0xFFFF;  // no digit enabled, segment lines at 1
constexpr U16 LATCH_NO_DIGIT = 0xFF00; // rows / segments only, no digit enabled
constexpr U16 COLUMNS_OFF = 0xFFFF;
constexpr U32 SHOWDATA_COUNT = sizeof(SHOWDATA) / sizeof(SHOWDATA[0]);
constexpr U32 ZI_MO_COUNT = sizeof(ZI_MO) / sizeof(ZI_MO[0]);
constexpr U8 BLANK_PATTERN = 0x00;
constexpr U8 DARK_COLUMN = 0x00;

// Column word selecting matrix column k alone (active low).
inline U16 columnSelect(U32 k) { return static_cast<U16>(~(1u << k)); }
} // namespace

extern "C" {

FW_KEEP volatile U16 *LedDBuffer = IO_PTR16(LED_LATCH);
FW_KEEP volatile U16 *LedSBuffer = IO_PTR16(LED_LATCH);

// Segment patterns: bit 0 a (top) .. bit 6 g (middle), bit 7 decimal point.
FW_KEEP U8 SHOWDATA[21] = {
    0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F, // 0..9
    0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71,                         // A b C d E F
    0x76, 0x01, 0x40, 0x08, 0x73,                               // H, top, minus, bottom, P
};

// "HELLO WORLD! ": 13 glyphs of 8 columns, bit 0 bottom row, eighth column blank.
FW_KEEP U8 ZI_MO[104] = {
    0xFE, 0x10, 0x10, 0x10, 0x10, 0xFE, 0x00, 0x00, // 'H'
    0xFE, 0x92, 0x92, 0x92, 0x92, 0x82, 0x00, 0x00, // 'E'
    0xFE, 0x02, 0x02, 0x02, 0x02, 0x02, 0x00, 0x00, // 'L'
    0xFE, 0x02, 0x02, 0x02, 0x02, 0x02, 0x00, 0x00, // 'L'
    0x7C, 0x82, 0x82, 0x82, 0x82, 0x7C, 0x00, 0x00, // 'O'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // ' '
    0xFC, 0x02, 0x04, 0x18, 0x04, 0x02, 0xFC, 0x00, // 'W'
    0x7C, 0x82, 0x82, 0x82, 0x82, 0x7C, 0x00, 0x00, // 'O'
    0xFE, 0x90, 0x90, 0x98, 0x94, 0x62, 0x00, 0x00, // 'R'
    0xFE, 0x02, 0x02, 0x02, 0x02, 0x02, 0x00, 0x00, // 'L'
    0xFE, 0x82, 0x82, 0x82, 0x44, 0x38, 0x00, 0x00, // 'D'
    0x00, 0x00, 0xFA, 0x00, 0x00, 0x00, 0x00, 0x00, // '!'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // ' '
};

FW_KEEP void sysUtilsLightLed(U32 dwLedNo, BOOL bLight)
{
    U32 v = inportw(PDATD);
    U32 mask;
    if (dwLedNo == LED_ALL) {
        mask = LED_LINES;
    } else {
        // LED n is bit n - 1. Numbers whose bit lies beyond the 32-bit register
        // (0 and 33 up) give no mask rather than an undefined shift; bits 8..31
        // reach no pin. The register is read and written back either way.
        U32 dwBit = dwLedNo - 1;
        mask = (dwBit < 32) ? MASK_BIT(dwBit) : 0;
    }
    if (bLight == TRUE)
        v &= ~mask; // active low
    else
        v |= mask;
    outportw(PDATD, v);
}

FW_KEEP void Clr_Pled(void) { sysUtilsLightLed(LED_ALL, FALSE); }

FW_KEEP void Test_Pled(void)
{
    for (U32 n = LED1; n <= LED8; n++) {
        sysUtilsLightLed(n, TRUE);
        sysUtilsUSecDelay(500000);
    }
    for (U32 n = LED1; n <= LED8; n++) {
        sysUtilsLightLed(n, FALSE);
        sysUtilsUSecDelay(500000);
    }
}

FW_KEEP void Show_Led(U8 x, U8 data, U8 P)
{
    // An index past the table shows blank segments instead of reading beyond it.
    U32 pattern = (data < SHOWDATA_COUNT) ? SHOWDATA[data] : BLANK_PATTERN;
    // Digit numbers of 8 or more enable no digit; from 32 up the select bit is
    // simply absent instead of an undefined shift.
    U32 select = (x < 32) ? (1u << x) : 0;
    U32 word = pattern + 256u * ~select + 128u * P;
    *LedDBuffer = static_cast<U16>(word);
}

FW_KEEP void Clr_led(void) { *LedSBuffer = LATCH_ALL_OFF; }

FW_KEEP void Test_led(void)
{
    for (;;) {
        if (kbhit()) {
            if (getkey() == ESC_KEY)
                break;
        }
        for (U32 j = 0; j < 6; j++) {
            *LedDBuffer = static_cast<U16>(SHOWDATA[j] + 256u * ~(1u << j));
            sysUtilsUSecDelay(2000);
        }
    }
    Clr_led();
}

FW_KEEP void Clr_DZ(void) { Send_595(COLUMNS_OFF); }

FW_KEEP void Test_DZ(void)
{
    for (U32 r = 0; r < 8; r++) {
        *LedDBuffer = static_cast<U16>(LATCH_NO_DIGIT + (1u << r));
        for (U32 c = 0; c < 8; c++) {
            Send_595(columnSelect(c));
            sysUtilsUSecDelay(100000);
        }
        Clr_DZ();
    }
}

FW_KEEP void Show_WWW(void)
{
    for (U32 i = 0; i < ZI_MO_COUNT; i++) {
        for (U32 n = 0; n < 10; n++) {
            for (U32 j = 0; j < 8; j++) {
                // The window runs up to seven columns past the text: those are
                // dark, so the text scrolls off completely, and nothing outside
                // the table is read.
                U32 k = i + j;
                U8 col = (k < ZI_MO_COUNT) ? ZI_MO[k] : DARK_COLUMN;
                *LedDBuffer = static_cast<U16>(LATCH_NO_DIGIT + col);
                Send_595(columnSelect(7 - j));
                sysUtilsUSecDelay(500);
                Clr_DZ();
            }
        }
    }
}

FW_KEEP void Test_Relay(void)
{
    for (U8 i = 0; i < 5; i++) {
        regSetBits(PDATC, RELAY_LINE);
        sysUtilsUSecDelay(500000);
        regClrBits(PDATC, RELAY_LINE);
        sysUtilsUSecDelay(500000);
    }
}

} // extern "C"
