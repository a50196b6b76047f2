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
<context>
    <name>vettra::SettingsView</name>
    <message>
        <source>Show in Dock</source>
        <translation>Show in taskbar</translation>
    </message>
    <message>
        <source>Show Vettra in the Dock</source>
        <translation>Show Vettra in the taskbar</translation>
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
</context>
<context>
    <name>vettra::AgentApprovals</name>
    <message numerus="yes">
        <source>An agent wants to stop %1 and %n more process(es) on :%2</source>
        <translation>
            <numerusform>An agent wants to stop %1 and %n more process on :%2</numerusform>
            <numerusform>An agent wants to stop %1 and %n more processes on :%2</numerusform>
        </translation>
    </message>
</context>
</TS>
