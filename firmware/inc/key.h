// Keypad scanning and the key test.
#ifndef KEY_H
#define KEY_H

#include "uTypes.h"

#define NO_KEY 0x8000

extern "C" {
U16 Scan_4X4Key(void);
U16 Scan_4Key(void);
void Test_key(void);
}

#endif // KEY_H
