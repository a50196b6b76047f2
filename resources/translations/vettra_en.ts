<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>vettra::PopoverView</name>
    <message numerus="yes">
        <source>%n active port(s)</source>
        <translation>
            <numerusform>%n active port</numerusform>
            <numerusform>%n active ports</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>vettra::NotificationManager</name>
    <message numerus="yes">
        <source>%n more port(s) occupied</source>
        <translation>
            <numerusform>%n more port occupied</numerusform>
            <numerusform>%n more ports occupied</numerusform>
        </translation>
    </message>
</context>
</TS>
