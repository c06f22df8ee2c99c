#include "gui/chart/agreement_chart.h"
#include "gui/window/main_window.h"
