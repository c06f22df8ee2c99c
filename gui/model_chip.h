#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPoint>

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

    bool _dragging = false;
    QPoint _press_pos;
    QLabel *grip = nullptr;
    QCheckBox *checkbox = nullptr;

signals:
    void moved(DraggableModelChip *chip, int x);
    // Alt+Left (-1) or Alt+Right (+1) on the focused check box: move one place.
    void step_requested(DraggableModelChip *chip, int step);

private:
    void _set_hand(Qt::CursorShape shape);
};
