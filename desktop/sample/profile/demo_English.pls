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
; The logger as one device: its setpoint list (function 3) and its datapoint list.
[Device Logger]
Enable=TRUE
R1=1;3;10;4;LoggerSetpoints;
R2=1;4;120;5;LoggerDatapoints;
W1=1;6;10;4;
; Register tables: name;write address;min;max;decimals;offset;address;datalog column;unit;User1..User5;group;
[LoggerSetpoints]
SP10=Comfort temperature;10;50;300;1;0;10;8;1;;;;;;Heating;
SP11=Reduced temperature;11;50;300;1;0;11;9;1;;;;;;Heating;
SP12=Operating mode;12;0;2;0;0;12;10;7;;;;;;Operation;
SP13=Pump run-on;13;0;3600;0;0;13;11;4;;;;;;Operation;
[LoggerDatapoints]
DP120=Flow temperature;0;-400;1000;1;0;120;3;1;;;;;;Values;
DP121=Return temperature;0;-400;1000;1;0;121;4;1;;;;;;Values;
DP122=Outside temperature;0;-400;1000;1;0;122;5;1;;;;;;Values;
DP123=Seconds;0;0;65535;0;0;123;6;4;;;;;;Values;
DP124=Status word;0;0;65535;0;0;124;7;0;;;;;;Values;
; Chart: name;axis;colour;datalog column;offset;decimals;type;bit names;;;;;drawn
[GraphPoints]
P0=Flow temperature;1;#c00000;3;0;1;0;;;;;;1
P1=Return temperature;1;#0000c0;4;0;1;0;;;;;;1
P2=Outside temperature;1;#008000;5;0;1;0;;;;;;1
P3=Seconds;2;#808080;6;0;0;200;;;;;;0
P4=Status;3;#800080;7;0;0;100;Fault,Service,B13,B12,B11,B10,B9,B8,B7,B6,B5,B4,B3,B2,Pump,Ready;;;;;1
P5=Comfort temperature;1;#ff8000;8;0;1;0;;;;;;1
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
