#include "gui/model_chip.h"

// The chip lands in a later change.
bool DraggableModelChip::eventFilter(QObject *watched, QEvent *event)
{
    return QFrame::eventFilter(watched, event);
}
