// Real input on KWin's Wayland session, which offers no virtual keyboard to clients: KWin's own
// fake-input protocol, allowed for any client when KWIN_WAYLAND_NO_PERMISSION_CHECKS is set.
//   vettra-test-kwin-input click X Y         move the pointer to X,Y and click the left button
//   vettra-test-kwin-input move X Y          move the pointer to X,Y
//   vettra-test-kwin-input keys CODE[+CODE]  press the evdev key codes in order, release backwards
// Exits 0 once the compositor has seen the requests, 1 when there is no such compositor.
#include "fake-input-client-protocol.h"

#include <wayland-client.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static struct org_kde_kwin_fake_input* fake;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
    (void)data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}
static const struct wl_registry_listener listener = {global, global_remove};

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s click X Y | move X Y | keys CODE[+CODE...]\n", argv[0]);
        return 2;
    }
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, NULL);
    wl_display_roundtrip(display);
    if (!fake) {
        fprintf(stderr, "the compositor offers no org_kde_kwin_fake_input\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "vettra tests", "end-to-end tests");
    const uint32_t pressed = 1;
    const uint32_t released = 0;
    if ((strcmp(argv[1], "click") == 0 || strcmp(argv[1], "move") == 0) && argc == 4) {
        const double x = atof(argv[2]);
        const double y = atof(argv[3]);
        org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_double(x),
                                                        wl_fixed_from_double(y));
        wl_display_roundtrip(display);
        if (strcmp(argv[1], "click") == 0) {
            const uint32_t left = 0x110; // BTN_LEFT
            org_kde_kwin_fake_input_button(fake, left, pressed);
            wl_display_roundtrip(display);
            org_kde_kwin_fake_input_button(fake, left, released);
        }
    } else if (strcmp(argv[1], "keys") == 0) {
        uint32_t codes[8];
        int count = 0;
        for (char* part = strtok(argv[2], "+"); part && count < 8; part = strtok(NULL, "+"))
            codes[count++] = (uint32_t)strtoul(part, NULL, 10);
        for (int i = 0; i < count; ++i) {
            org_kde_kwin_fake_input_keyboard_key(fake, codes[i], pressed);
            wl_display_roundtrip(display);
        }
        for (int i = count - 1; i >= 0; --i) {
            org_kde_kwin_fake_input_keyboard_key(fake, codes[i], released);
            wl_display_roundtrip(display);
        }
    } else {
        fprintf(stderr, "unknown request %s\n", argv[1]);
        return 2;
    }
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
