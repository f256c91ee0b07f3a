at 100000min key 1
at +100000min key 2
at 1s key 1 hold 153000min
