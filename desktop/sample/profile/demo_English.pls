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
[GraphPoints]
; name;axis;colour;column;offset;decimals;type;bit names;;;;;drawn
G0=Temperature 1;1;red;3;0;1;0;;;;;;1
G1=Temperature 2;1;blue;4;0;1;0;;;;;;1
G2=Temperature 3;1;green;5;0;1;0;;;;;;1
G3=Seconds;2;#ff8000;6;0;0;200;;;;;;0
G4=Status;2;magenta;7;0;0;100;Alarm,Door,Fan,Pump,Heater,Light,Valve,Service,Bit 7,Bit 6,Bit 5,Bit 4,Bit 3,Bit 2,Bit 1,Running;;;;;1

[TarvoSection]
; the simulated logger keeps its flash datalog counters and its error log at these eeprom addresses
Enabled=true
DF_FDCountNum=16
ErrorLogOffset=64
TarvoErrorlogEnable=true
