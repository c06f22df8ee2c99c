#include "gui/window/main_window.h"
#include "gui/window/prompt_panel.h"
