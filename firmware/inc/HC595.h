// 74HC595 shift register feeding the dot-matrix columns.
#ifndef HC595_H
#define HC595_H

#include "uTypes.h"

extern "C" void Send_595(U16 n);

#endif // HC595_H
