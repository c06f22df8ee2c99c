#include "workers/judge.h"
#include <QtWidgets/QWidget>
