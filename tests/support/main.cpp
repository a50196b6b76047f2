// The main of every test executable: a fresh XDG_CONFIG_HOME, then the Qt application object the
// test kind needs (core, offscreen widgets, or widgets on a private X server), then the tests.
#include "ReferenceImage.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QCoreApplication>
#include <QStyleHints>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {
QString g_configHome;
}

QString vettra::test::configHome() {
    return g_configHome;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);

    QTemporaryDir xdg;
    if (!xdg.isValid()) {
        std::fprintf(stderr, "cannot create a temporary XDG_CONFIG_HOME\n");
        return 1;
    }
    g_configHome = xdg.path();
    // A desktop session always names a locale; the tools whose output the tests read (ps
    // escapes unprintable characters by the locale's character set) must not see a bare C one.
    if (qEnvironmentVariableIsEmpty("LC_ALL") && qEnvironmentVariableIsEmpty("LC_CTYPE") &&
        qEnvironmentVariableIsEmpty("LANG"))
        qputenv("LANG", "C.UTF-8");
    qputenv("XDG_CONFIG_HOME", xdg.path().toLocal8Bit());

#if defined(VETTRA_TEST_X11) || defined(VETTRA_TEST_GUI)
    // Pictures are compared against references made on another machine.
    if (!vettra::test::useFixedRendering(xdg.path())) {
        std::fprintf(stderr, "cannot write the tests' fontconfig file\n");
        return 1;
    }
#endif

#if defined(VETTRA_TEST_DBUS)
    vettra::test::PrivateSessionBus bus;
    if (!bus.start()) {
        std::fprintf(stderr, "cannot start a private dbus-daemon\n");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toLocal8Bit());
#endif

#if defined(VETTRA_TEST_X11)
    vettra::test::XvfbServer xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    // A steady text cursor: a blinking one shows or not by when the picture is taken.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
#elif defined(VETTRA_TEST_GUI)
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QGuiApplication::styleHints()->setCursorFlashTime(0);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
