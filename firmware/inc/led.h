// Discrete LEDs, seven-segment display, dot-matrix display and relay test.
#ifndef LED_H
#define LED_H

#include "uTypes.h"

#define ESC_KEY 0x1B

extern "C" {
extern volatile U16 *LedDBuffer;
extern volatile U16 *LedSBuffer;
extern U8 SHOWDATA[21];
extern U8 ZI_MO[104];

void Clr_Pled(void);
void Test_Pled(void);
void Show_Led(U8 x, U8 data, U8 P);
void Clr_led(void);
void Test_led(void);
void Clr_DZ(void);
void Test_DZ(void);
void Show_WWW(void);
void Test_Relay(void);
}

#endif // LED_H
