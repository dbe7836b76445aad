; Demo profile for drawing the logger's flash datalog (beside demo_English.pls).
[GraphPoints]
P0=Flow temperature;1;#c00000;3;0;1;0;;;;;;1
P1=Return temperature;1;#0000c0;4;0;1;0;;;;;;1
P2=Outside temperature;1;#008000;5;0;1;0;;;;;;1
[VisibleGraph]
graph 0=1
graph 1=1
graph 2=1
