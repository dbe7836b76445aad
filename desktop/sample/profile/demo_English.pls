; Demo profile of the simulated logger (model 417).
[TarvoDevice]
Q0=0;4;120;3
Q1=0;4;123;2
Q2=0;3;10;4
[SetpointDefaults]
; object;address=raw value, read by the simulated logger at start
0;10=215
0;11=180
0;12=1
0;13=600
[TarvoSection]
; the update status block of the simulated logger (its CRC result at 203)
DF_HPM_SETPKTNUM=200
