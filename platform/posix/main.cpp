// The Linux process entry: hands over to the portable entry at once.
#include <cstdio>
#include <cstring>

#include "platform/posix/posix_dialog.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_serial_port.h"
#include "shell/main_dialog.h"

int main() {
    // The packaged program's first run gives the user a settings.ini to fill in.
    static char madeSettings[8192];
    PosixPrepareSettings(madeSettings, sizeof madeSettings);
    // The terminal dialog finds its own screen; no module instance, no
    // previous instance and no command line are passed on.
    int code = WinMain(nullptr, nullptr, L"", 0);
    // 255 alone tells a user nothing; the terminal is restored by now.
    if (code == -1) std::fprintf(stderr, "vestrel: %s\n", PosixDialogFailure());
    // "Can't open GPS-port!" in the dialog does not say which device was
    // tried nor why; standard error does, once the terminal is restored.
    static char portFailure[16384];
    if (PosixPortFailure(portFailure, sizeof portFailure)) {
        for (char* line = std::strtok(portFailure, "\n"); line != nullptr; line = std::strtok(nullptr, "\n")) {
            std::fprintf(stderr, "vestrel: %s\n", line);
        }
    }
    if (madeSettings[0] != 0) {
        std::fprintf(stderr,
                     "vestrel: made %s (mode 600) from the example; fill in your port, login and password there\n",
                     madeSettings);
    }
    return code & 0xFF;
}
