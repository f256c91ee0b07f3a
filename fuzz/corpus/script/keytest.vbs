# key test
at 100ms expect "Press ESC key to exit!"
at 150ms key 10 hold 60ms
at 400ms expect display "A"
at 400ms expect clicks 1
at 450ms type "\e"
at +150ms expect "Key Test"
at 650ms stop
