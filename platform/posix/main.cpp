// The Linux process entry: hands over to the portable entry at once.
#include "shell/main_dialog.h"

int main() {
    // The terminal dialog finds its own screen; no module instance, no
    // previous instance and no command line are passed on.
    return WinMain(nullptr, nullptr, L"", 0) & 0xFF;
}
