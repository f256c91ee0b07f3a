at 1s frobnicate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx[2J
at soon type "x
at 1s expect what
