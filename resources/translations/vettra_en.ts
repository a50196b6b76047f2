<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>Vettra</name>
    <message numerus="yes">
        <source>active_ports_count %lld</source>
        <translation>
            <numerusform>%n active port</numerusform>
            <numerusform>%n active ports</numerusform>
        </translation>
    </message>
</context>
</TS>
