// Built into every program of a sanitized build (VETTRA_SANITIZE), so that the same options and
// suppressions hold however a program is started: by CTest, by hand, or by a test that hands its
// child an environment of its own. ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS still add to
// and override these.

// The sanitizers' runtime looks these names up; they are reserved for it.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {

// A finding ends the program with a failing status; leaks are looked for at exit. The slow
// unwinder sees through the system libraries' frames, which have no frame pointers, so that a
// suppression below names the library function itself.
const char* __asan_default_options() {
    return "detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0";
}

const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

// Memory that the system libraries keep for the life of the process and never free: a cache or
// a registry is not a leak of Vettra's. Each entry names the library function that allocates
// and why it is kept. Vettra's own leaks are fixed, never listed here.
const char* __lsan_default_suppressions() {
    return
        // QtDBus builds a meta-object for the remote interface a QDBusInterface is made for;
        // it does not free all of them itself (seen from QDBusInterface's constructor).
        "leak:QDBusMetaObject::createMetaObject\n"
        // Qt's Wayland plugin does not destroy its registry, nor the proxies it binds for the
        // compositor's globals, before it disconnects at exit.
        "leak:QtWaylandClient::QWaylandDisplay::QWaylandDisplay\n"
        "leak:QtWaylandClient::QWaylandDisplay::registry_global\n";
}

} // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
