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
<context>
    <name>vettra::OnboardingView</name>
    <message>
        <source>Vettra lives in your menu bar and shows what&apos;s running on your ports, then frees them in one click.</source>
        <translation>Vettra lives in your system tray and shows what&apos;s running on your ports, then frees them in one click.</translation>
    </message>
    <message>
        <source>In your menu bar</source>
        <translation>In your system tray</translation>
    </message>
    <message>
        <source>Look up top for the Vettra icon.</source>
        <translation>Look for the Vettra icon in the tray.</translation>
    </message>
    <message>
        <source>Press ⌘⇧%1. You can change the shortcut in Settings.</source>
        <translation>Press Super+Shift+%1. You can change the shortcut in Settings.</translation>
    </message>
</context>
</TS>
