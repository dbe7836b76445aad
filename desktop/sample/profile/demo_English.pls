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
; The logger's setpoints: one device with one setpoint read list (object 0, addresses 10 to 13,
; asked by Q2, so at datalog columns 8 to 11) and its register table: name; write address; min;
; max; decimals; offset; Modbus address; datalog column; unit; User1..User5; group;
[Device1]
Enable=true
R1=0;3;10;4;Setpoints;
[Setpoints]
SP1=Comfort temperature;10;50;300;1;0;10;8;1;;;;;;Heating;
SP2=Night temperature;11;50;300;1;0;11;9;1;;;;;;Heating;
SP3=Pump mode;12;0;2;0;0;12;10;7;;;;;;Pump;
SP4=Interval;13;10;3600;0;0;13;11;4;;;;;;Pump;
