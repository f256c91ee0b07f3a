/*
 * Entry points of the firmware image that are reached by name from outside
 * (test harness, debugger) although the image itself may not call them.
 * Listing them as undefined makes them roots of --gc-sections.
 */
EXTERN(
    main InitSystem IRQ_SERVICE IrqHandlerTab SMRDATA
    GetBaseOfROM GetEndOfROM GetBaseOfBSS GetBaseOfZero GetEndOfBSS
    pIrqStart pIrqFinish pIrqHandler
    g_dwMCLK sysUtilsSetPllValue sysUtilsSetMainClk sysUtilsUSecDelay sysUtilsDelay
    IoConfig InitSysTimer SetBeepPwm
    UartInit UartSend UartReceive UartRxStat UartGetch UartGetkey UartSendString
    console_init putch puts getch getkey kbhit printf
    Set_Speaker Clr_Speaker Test_Speaker
    sysUtilsLightLed Clr_Pled Test_Pled Show_Led Clr_led Test_led
    LedDBuffer LedSBuffer SHOWDATA ZI_MO
    Send_595 Clr_DZ Test_DZ Show_WWW Test_Relay
    Scan_4X4Key Scan_4Key Test_key
)
