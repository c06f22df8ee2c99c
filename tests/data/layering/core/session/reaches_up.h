#pragma once

#include "core/session/models.h"
#include "gui/window/main_window.h"
