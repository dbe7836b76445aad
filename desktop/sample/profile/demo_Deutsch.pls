; Demoprofil des simulierten Loggers (Modell 417).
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
; The logger as one device: its setpoint list (function 3) and its datapoint list.
[Device Logger]
Enable=TRUE
R1=1;3;10;4;LoggerSetpoints;
R2=1;4;120;5;LoggerDatapoints;
W1=1;6;10;4;
; Register tables: name;-;min;max;decimals;offset;address;datalog column;unit;User1..User5;group;
[LoggerSetpoints]
SP10=Komforttemperatur;0;50;300;1;0;10;8;1;;;;;;Heizung;
SP11=Absenktemperatur;0;50;300;1;0;11;9;1;;;;;;Heizung;
SP12=Betriebsart;0;0;2;0;0;12;10;7;;;;;;Betrieb;
SP13=Pumpennachlauf;0;0;3600;0;0;13;11;4;;;;;;Betrieb;
[LoggerDatapoints]
DP120=Vorlauftemperatur;0;-400;1000;1;0;120;3;1;;;;;;Werte;
DP121=Rücklauftemperatur;0;-400;1000;1;0;121;4;1;;;;;;Werte;
DP122=Außentemperatur;0;-400;1000;1;0;122;5;1;;;;;;Werte;
DP123=Sekunden;0;0;65535;0;0;123;6;4;;;;;;Werte;
DP124=Statuswort;0;0;65535;0;0;124;7;0;;;;;;Werte;
; Chart: name;axis;colour;datalog column;offset;decimals;type;bit names;;;;;drawn
[GraphPoints]
P0=Vorlauftemperatur;1;#c00000;3;0;1;0;;;;;;1
P1=Rücklauftemperatur;1;#0000c0;4;0;1;0;;;;;;1
P2=Außentemperatur;1;#008000;5;0;1;0;;;;;;1
P3=Sekunden;2;#808080;6;0;0;200;;;;;;0
P4=Status;3;#800080;7;0;0;100;Fault,Service,B13,B12,B11,B10,B9,B8,B7,B6,B5,B4,B3,B2,Pump,Ready;;;;;1
P5=Komforttemperatur;1;#ff8000;8;0;1;0;;;;;;1
[VisibleGraph]
graph 0=1
graph 1=1
graph 2=1
graph 3=1
graph 4=1
; Flash datalog and error log of the logger.
[TarvoSection]
DF_HPM_SNUM=0
DF_HPM_SETPKTNUM=64
Enabled=TRUE
DebugLog=FALSE
DF_FDCountNum=1000
ErrorLogOffset=512
TarvoErrorlogEnable=TRUE
