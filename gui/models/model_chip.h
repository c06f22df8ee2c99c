#pragma once

#include "core/session/participants.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPoint>
#include <QToolButton>

// One model of the model row: a grip and a check box with the model's name. Dragging the grip
// or the frame emits moved() with the cursor's x in the parent's coordinates.
class DraggableModelChip : public QFrame
{
    Q_OBJECT

public:
    explicit DraggableModelChip(const QString &name, bool checked = true, QWidget *parent = nullptr);

    QString model_name() const { return checkbox->text(); }
    // With several servers: where the model lives ("llama3.2:latest on gpu-box"), said by the tool
    // tip and the accessible name. Empty: the name alone, as with one server.
    void set_where(const QString &where);

    bool eventFilter(QObject *watched, QEvent *event) override;

    // Shows whether the participant has settings of its own: the mark, and the settings in the
    // tool tips and the check box's description.
    void show_participant(const ParticipantSettings &settings);

    bool _dragging = false;
    QPoint _press_pos;
    QLabel *grip = nullptr;
    QCheckBox *checkbox = nullptr;
    // Opens the participant's settings; so do F2 on the focused chip and the context menu.
    QToolButton *settings_btn = nullptr;
    QLabel *participant_mark = nullptr; // shown while the participant has settings

signals:
    void moved(DraggableModelChip *chip, int x);
    // Alt+Left (-1) or Alt+Right (+1) on the focused check box: move one place.
    void step_requested(DraggableModelChip *chip, int step);
    // The button, F2 or the context menu asks for the participant's settings.
    void settings_requested(DraggableModelChip *chip);

private:
    // The check box's tool tip: where the model lives, what the keys do, its own settings.
    void _update_tip();
    QString _where;
    QString _settings_summary;

    void _set_hand(Qt::CursorShape shape);
    void _show_menu(QWidget *source, const QPoint &pos);
};
