#pragma once

#include "gui/models/model_chip.h"

#include <QHBoxLayout>
#include <QList>
#include <QScrollArea>
#include <QTimer>

// The model row: the chips in speaking order, scrolling sideways when they need more room than
// the window gives. The wheel scrolls it, a chip dragged near either edge scrolls it, and a
// focused chip moves one place with Alt+Left / Alt+Right.
class ModelRow : public QScrollArea
{
    Q_OBJECT

public:
    explicit ModelRow(QWidget *parent = nullptr);

    QWidget *container() const { return _container; }
    QHBoxLayout *row_layout() const { return _layout; }
    // The chips in row order; the layout holds exactly these, then one stretch.
    QList<DraggableModelChip *> &chips() { return _chips; }
    const QList<DraggableModelChip *> &chips() const { return _chips; }

    // Deletes every chip (later) and the stretch.
    void clear();
    DraggableModelChip *add_chip(const QString &name, bool checked);
    // Ends a refill: the stretch after the chips, and the row's height.
    void finish();
    // Puts the layout into the order of chips() after that list was sorted.
    void sync_layout();

    // The drag rule: the chip lands before the first other chip whose centre lies right of
    // cursor_x (in the container's coordinates), or last. False when the row stays as it was.
    bool move_chip(DraggableModelChip *chip, int cursor_x);
    // One place left (step -1) or right (+1), with the same result as dragging it there.
    bool step_chip(DraggableModelChip *chip, int step);

    // The row is as tall as its chips plus the scroll bar while one shows.
    void fit_height();

signals:
    // A drag moved a chip (connected to the window's move operation).
    void chip_dragged(DraggableModelChip *chip, int cursor_x);
    // The order of the chips changed.
    void order_changed();

protected:
    void wheelEvent(QWheelEvent *event) override;

private:
    void _place(DraggableModelChip *chip, qsizetype new_index);
    void _drag_near_edge(DraggableModelChip *chip, int cursor_x);
    void _edge_scroll_step();

    QWidget *_container = nullptr;
    QHBoxLayout *_layout = nullptr;
    QList<DraggableModelChip *> _chips;
    // While a drag holds the cursor near an edge, the row keeps scrolling that way.
    QTimer _edge_timer;
    int _edge_direction = 0;
    DraggableModelChip *_edge_chip = nullptr;
};
