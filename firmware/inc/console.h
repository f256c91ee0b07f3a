// Polled UART driver and the console on UART 0.
#ifndef CONSOLE_H
#define CONSOLE_H

#include "uTypes.h"

// printf and puts here are the console's own: they return nothing and puts
// adds no newline. Do not include <stdio.h> together with this header.
extern "C" {
void UartInit(int ch, int baud);
void UartSend(int ch, char data);
int UartReceive(int ch);
int UartRxStat(int ch);
int UartGetch(int ch);
int UartGetkey(int ch);
void UartSendString(int ch, const char *pt);

void console_init(int baud);
void putch(char data);
void puts(const char *str);
int getch(void);
int getkey(void);
int kbhit(void);
void printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}

#endif // CONSOLE_H
