// Resource numbers shared by the resource script and the Windows front end.
// Plain #defines: the resource compiler takes only the directives of a .h.
#pragma once

#define VESTREL_DIALOG_MAIN 117
#define VESTREL_CONTROL_LOG 105
#define VESTREL_MENU_SOFT_KEYS 100      // menu 100 and the soft-key bar description 100
#define VESTREL_ICON 100
#define VESTREL_COMMAND_START 101
#define VESTREL_COMMAND_EXIT 102
#define VESTREL_STRING_EXIT_LABEL 103
#define VESTREL_STRING_START_LABEL 104
#define VESTREL_SOFT_KEY_BAR_BYTES 32
