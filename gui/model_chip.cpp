/*
 * Draws one model as a small frame with a grip and a check box, and turns mouse drags and
 * Alt+arrow keys into signals. The chip never changes its own place: it reports the cursor's x or
 * a step of one and leaves the reordering to whoever is connected. Mouse events of the frame and
 * of the grip run through one filter, which keeps the press point and the dragging flag from one
 * event to the next.
 */
#include "gui/model_chip.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QShortcut>

DraggableModelChip::DraggableModelChip(const QString &name, bool checked, QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("ModelChip"));
    setCursor(Qt::OpenHandCursor);
    // A chip never shrinks below its name; the model row scrolls instead.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(7, 3, 7, 3);
    layout->setSpacing(5);

    grip = new QLabel(QStringLiteral("\u22EE\u22EE"), this);
    grip->setObjectName(QStringLiteral("ModelDragHandle"));
    grip->setToolTip(QStringLiteral("Drag to change speaking order"));
    grip->setCursor(Qt::OpenHandCursor);
    layout->addWidget(grip);

    checkbox = new QCheckBox(name, this);
    checkbox->setChecked(checked);
    checkbox->setAccessibleName(name);
    checkbox->setAccessibleDescription(
        QStringLiteral("Speaks when checked. Alt+Left and Alt+Right change the speaking order."));
    checkbox->setToolTip(
        QStringLiteral("Speaks when checked. Alt+Left / Alt+Right: change the speaking order"));
    layout->addWidget(checkbox);
    setAccessibleName(QStringLiteral("Model %1").arg(name));
    grip->setAccessibleName(QStringLiteral("Drag handle of %1").arg(name));

    // The mouse drags; the keyboard moves the focused chip one place, with the same result.
    new QShortcut(
        QKeySequence(Qt::ALT | Qt::Key_Left), checkbox, this, [this] { emit step_requested(this, -1); },
        Qt::WidgetShortcut);
    // The widget context limits the keys to the check box that has the focus, so the same keys on
    // several chips do not clash.
    new QShortcut(
        QKeySequence(Qt::ALT | Qt::Key_Right), checkbox, this, [this] { emit step_requested(this, 1); },
        Qt::WidgetShortcut);

    // The check box gets no filter: a click on it toggles it and never starts a drag.
    grip->installEventFilter(this);
    installEventFilter(this);
}

void DraggableModelChip::set_where(const QString &where)
{
    const QString tip =
        QStringLiteral("Speaks when checked. Alt+Left / Alt+Right: change the speaking order");
    // An empty text restores the plain name, because model_name() reads the check box's label,
    // which is not changed here.
    checkbox->setAccessibleName(where.isEmpty() ? model_name() : where);
    checkbox->setToolTip(where.isEmpty() ? tip : where + QLatin1Char('\n') + tip);
}

bool DraggableModelChip::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != this && watched != grip) return QFrame::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) break;
        _press_pos = mouse->globalPosition().toPoint();
        _dragging = false;
        _set_hand(Qt::ClosedHandCursor);
        return true;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!(mouse->buttons() & Qt::LeftButton)) break;
        const QPoint current = mouse->globalPosition().toPoint();
        // With a start distance of 10, a move by (6, 3) adds up to 9 and is still a click, while
        // (6, 4) starts the drag. The flag then holds until the release, so coming back near the
        // press point keeps reporting.
        if (!_dragging && (current - _press_pos).manhattanLength() >= QApplication::startDragDistance())
            _dragging = true;
        if (!_dragging) break;
        if (QWidget *row = parentWidget()) emit moved(this, row->mapFromGlobal(current).x());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) break;
        // No signal goes out here: the last moved() already gave the final place.
        _dragging = false;
        _set_hand(Qt::OpenHandCursor);
        return true;
    }
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

void DraggableModelChip::_set_hand(Qt::CursorShape shape)
{
    setCursor(shape);
    grip->setCursor(shape);
}
