#pragma once

#include "core/session/models.h"
#include "gui/main_window.h"
