// The Linux process entry: hands over to the portable entry at once.
#include <cstdio>

#include "platform/posix/posix_dialog.h"
#include "shell/main_dialog.h"

int main() {
    // The terminal dialog finds its own screen; no module instance, no
    // previous instance and no command line are passed on.
    int code = WinMain(nullptr, nullptr, L"", 0);
    // 255 alone tells a user nothing; the terminal is restored by now.
    if (code == -1) std::fprintf(stderr, "vestrel: %s\n", PosixDialogFailure());
    return code & 0xFF;
}
