at 10ms press 17
at +20ms release 17
at 1s expect leds "-2------"
at 2s type "\x41\n\t\0\\\""
