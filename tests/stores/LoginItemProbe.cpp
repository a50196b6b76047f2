// Switches the login item on when told to, so that a test can replace this program's file while
// it runs, as a package upgrade does.
#include "stores/LoginItem.h"

#include <cstdio>

int main() {
    std::puts("ready");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 2;
    return vettra::LoginItem::setEnabled(true) ? 0 : 1;
}
