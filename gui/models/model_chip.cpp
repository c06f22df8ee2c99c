/*
 * Draws one model as a frame with a grip, a check box, a mark and a settings button, and reports
 * drags, steps of one place and requests for the settings through signals. The chip neither moves
 * itself nor edits settings; that is left to whoever is connected. set_where() and
 * show_participant() each store their text and call _update_tip(), which builds the tool tip from
 * both, so they may be called in any order.
 */
#include "gui/models/model_chip.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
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
    layout->addWidget(checkbox);

    participant_mark = new QLabel(QStringLiteral("\u25CF"), this);
    participant_mark->setObjectName(QStringLiteral("ParticipantMark"));
    participant_mark->setAccessibleName(QStringLiteral("Own settings"));
    participant_mark->hide();
    layout->addWidget(participant_mark);

    settings_btn = new QToolButton(this);
    settings_btn->setObjectName(QStringLiteral("ParticipantButton"));
    settings_btn->setText(QStringLiteral("\u270E"));
    settings_btn->setAutoRaise(true);
    // Tab stops once per chip, at its check box, where F2 and the menu key reach the settings.
    settings_btn->setFocusPolicy(Qt::NoFocus);
    settings_btn->setAccessibleName(QStringLiteral("Participant settings of %1").arg(name));
    settings_btn->setToolTip(QStringLiteral("Role, temperature and thinking of %1 (F2)").arg(name));
    layout->addWidget(settings_btn);
    connect(settings_btn, &QToolButton::clicked, this, [this] { emit settings_requested(this); });
    // Fills in the tool tip and the description that names F2 before anyone calls set_where() or
    // show_participant(). It needs the check box and the mark, so it comes after both are made.
    show_participant({});
    setAccessibleName(QStringLiteral("Model %1").arg(name));
    grip->setAccessibleName(QStringLiteral("Drag handle of %1").arg(name));

    // The mouse drags; the keyboard moves the focused chip one place, with the same result.
    new QShortcut(
        QKeySequence(Qt::ALT | Qt::Key_Left), checkbox, this, [this] { emit step_requested(this, -1); },
        Qt::WidgetShortcut);
    new QShortcut(
        QKeySequence(Qt::ALT | Qt::Key_Right), checkbox, this, [this] { emit step_requested(this, 1); },
        Qt::WidgetShortcut);

    // F2 on the focused chip does what the button does, as F2 edits an item's details elsewhere.
    new QShortcut(
        QKeySequence(Qt::Key_F2), checkbox, this, [this] { emit settings_requested(this); },
        Qt::WidgetShortcut);
    for (QWidget *source : {static_cast<QWidget *>(this), static_cast<QWidget *>(grip),
                            static_cast<QWidget *>(checkbox), static_cast<QWidget *>(settings_btn)}) {
        source->setContextMenuPolicy(Qt::CustomContextMenu);
        // The position arrives in the coordinates of the widget that was clicked, so that widget
        // goes along for _show_menu() to map it.
        connect(source, &QWidget::customContextMenuRequested, this,
                [this, source](const QPoint &pos) { _show_menu(source, pos); });
    }

    // The check box gets no filter: a click on it toggles it and never starts a drag.
    grip->installEventFilter(this);
    // The chip also filters itself, so a press on the bare frame starts a drag just as one on the
    // grip does.
    installEventFilter(this);
}

void DraggableModelChip::set_where(const QString &where)
{
    _where = where;
    checkbox->setAccessibleName(where.isEmpty() ? model_name() : where);
    _update_tip();
}

bool DraggableModelChip::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != this && watched != grip) return QFrame::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) break;
        // Kept in global coordinates, which stay comparable even when the chip is moved under the
        // cursor during the drag.
        _press_pos = mouse->globalPosition().toPoint();
        _dragging = false;
        _set_hand(Qt::ClosedHandCursor);
        // Taken here, a press on the grip does not travel on to the frame, where the same filter
        // would handle it again.
        return true;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!(mouse->buttons() & Qt::LeftButton)) break;
        const QPoint current = mouse->globalPosition().toPoint();
        // The horizontal and vertical distances are added: with a start distance of 10, (4, 5)
        // gives 9 and does nothing, (5, 5) starts the drag.
        if (!_dragging && (current - _press_pos).manhattanLength() >= QApplication::startDragDistance())
            _dragging = true;
        if (!_dragging) break;
        // The x is mapped to the parent so that it can be compared with the places of the chips
        // there; a chip without a parent reports nothing.
        if (QWidget *row = parentWidget()) emit moved(this, row->mapFromGlobal(current).x());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) break;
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
    // The grip has a cursor of its own, which would hide a change made to the frame's alone.
    grip->setCursor(shape);
}

void DraggableModelChip::show_participant(const ParticipantSettings &settings)
{
    _settings_summary = participant_summary(settings);
    participant_mark->setToolTip(_settings_summary);
    // An empty summary hides the mark and, through _update_tip(), also drops the settings
    // paragraph from the tip.
    participant_mark->setVisible(!_settings_summary.isEmpty());
    _update_tip();
}

void DraggableModelChip::_update_tip()
{
    QString tip = QStringLiteral("Speaks when checked. Alt+Left / Alt+Right: change the speaking order. "
                                 "F2: participant settings");
    QString description =
        QStringLiteral("Speaks when checked. Alt+Left and Alt+Right change the speaking order. F2 opens "
                       "the participant settings.");
    if (!_where.isEmpty()) tip = _where + QLatin1Char('\n') + tip;
    if (!_settings_summary.isEmpty()) {
        tip += QStringLiteral("\n\n") + _settings_summary;
        // The line breaks are replaced in a copy, so the stored summary keeps them for the tool
        // tip: "A\nB" is described as "A. B".
        description +=
            QLatin1Char(' ') + QString(_settings_summary).replace(QLatin1Char('\n'), QStringLiteral(". "));
    }
    checkbox->setToolTip(tip);
    checkbox->setAccessibleDescription(description);
}

void DraggableModelChip::_show_menu(QWidget *source, const QPoint &pos)
{
    QMenu menu(this);
    QAction *edit = menu.addAction(QStringLiteral("Participant Settings…"));
    edit->setShortcut(QKeySequence(Qt::Key_F2));
    // exec() waits until the menu closes and returns null when it is dismissed, which does not
    // equal the entry, so nothing is emitted then.
    if (menu.exec(source->mapToGlobal(pos)) == edit) emit settings_requested(this);
}
