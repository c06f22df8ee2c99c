#include "gui/models/model_row.h"

#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>

namespace {

// A dragged chip this close to either edge of the visible row scrolls it.
constexpr int EDGE_WIDTH = 28;
constexpr int EDGE_STEP = 14;
constexpr int EDGE_INTERVAL_MS = 30;

} // namespace

ModelRow::ModelRow(QWidget *parent) : QScrollArea(parent)
{
    _container = new QWidget;
    _layout = new QHBoxLayout(_container);
    _layout->setContentsMargins(0, 0, 0, 0);

    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidget(_container);
    // The scroll area itself takes no focus: Tab goes straight to the chips' check boxes.
    setFocusPolicy(Qt::NoFocus);
    // Transparent, so the panel of every theme shows through around the chips.
    _container->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this, &ModelRow::fit_height);

    _edge_timer.setInterval(EDGE_INTERVAL_MS);
    connect(&_edge_timer, &QTimer::timeout, this, &ModelRow::_edge_scroll_step);
    fit_height();
}

void ModelRow::clear()
{
    _edge_timer.stop();
    _edge_chip = nullptr;
    while (QLayoutItem *item = _layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) widget->deleteLater();
        delete item;
    }
    _chips.clear();
}

DraggableModelChip *ModelRow::add_chip(const QString &name, bool checked)
{
    auto *chip = new DraggableModelChip(name, checked, _container);
    connect(chip, &DraggableModelChip::moved, this, &ModelRow::_drag_near_edge);
    connect(chip, &DraggableModelChip::step_requested, this,
            [this](DraggableModelChip *moving, int step) { step_chip(moving, step); });
    _layout->addWidget(chip);
    // A child added to a row on screen stays hidden until shown, and the row would size itself
    // without it: chips that arrive after the window shows would have no room.
    chip->show();
    _chips.append(chip);
    return chip;
}

void ModelRow::finish()
{
    _layout->addStretch();
    fit_height();
}

void ModelRow::sync_layout()
{
    for (DraggableModelChip *chip : std::as_const(_chips))
        _layout->removeWidget(chip);
    for (int i = 0; i < _chips.size(); ++i)
        _layout->insertWidget(i, _chips.at(i));
}

bool ModelRow::move_chip(DraggableModelChip *chip, int cursor_x)
{
    const qsizetype old_index = _chips.indexOf(chip);
    if (old_index < 0) return false;
    // Counted in the row without the dragged chip, the row it is put back into.
    qsizetype new_index = 0;
    for (DraggableModelChip *other : std::as_const(_chips)) {
        if (other == chip) continue;
        if (other->geometry().center().x() > cursor_x) break;
        ++new_index;
    }
    if (new_index == old_index) return false;
    _place(chip, new_index);
    return true;
}

bool ModelRow::step_chip(DraggableModelChip *chip, int step)
{
    const qsizetype old_index = _chips.indexOf(chip);
    if (old_index < 0) return false;
    const qsizetype new_index = std::clamp<qsizetype>(old_index + step, 0, _chips.size() - 1);
    if (new_index == old_index) return false;
    _place(chip, new_index);
    // The layout places the chip at the next layout pass; keep it in view from then on.
    QTimer::singleShot(0, chip, [this, chip] { ensureWidgetVisible(chip); });
    emit order_changed();
    return true;
}

void ModelRow::_place(DraggableModelChip *chip, qsizetype new_index)
{
    _chips.removeOne(chip);
    _chips.insert(new_index, chip);
    _layout->removeWidget(chip);
    _layout->insertWidget(int(new_index), chip);
}

void ModelRow::fit_height()
{
    const QScrollBar *bar = horizontalScrollBar();
    const int extra = bar->maximum() > 0 ? bar->sizeHint().height() : 0;
    setFixedHeight(_container->sizeHint().height() + extra);
}

void ModelRow::wheelEvent(QWheelEvent *event)
{
    QScrollBar *bar = horizontalScrollBar();
    const QPoint delta = event->pixelDelta().isNull() ? event->angleDelta() : event->pixelDelta();
    // An ordinary wheel turns vertically; the row has only a horizontal direction to go.
    const int amount = delta.y() != 0 ? delta.y() : delta.x();
    if (bar->maximum() <= 0 || amount == 0) {
        event->ignore();
        return;
    }
    bar->setValue(bar->value() - amount);
    event->accept();
}

void ModelRow::_drag_near_edge(DraggableModelChip *chip, int cursor_x)
{
    const int in_view = _container->mapTo(viewport(), QPoint(cursor_x, 0)).x();
    if (in_view < EDGE_WIDTH)
        _edge_direction = -1;
    else if (in_view > viewport()->width() - EDGE_WIDTH)
        _edge_direction = 1;
    else
        _edge_direction = 0;
    _edge_chip = _edge_direction != 0 ? chip : nullptr;
    if (_edge_direction != 0 && !_edge_timer.isActive()) _edge_timer.start();
    if (_edge_direction == 0) _edge_timer.stop();
}

// The cursor stays where it is while the chips slide under it: the drag goes on from the same
// place in the view, so the chip keeps moving along the row.
void ModelRow::_edge_scroll_step()
{
    QScrollBar *bar = horizontalScrollBar();
    if (!_chips.contains(_edge_chip) || !_edge_chip->_dragging || bar->maximum() <= 0) {
        _edge_timer.stop();
        _edge_chip = nullptr;
        return;
    }
    const int view_x = _edge_direction < 0 ? EDGE_WIDTH / 2 : viewport()->width() - EDGE_WIDTH / 2;
    const int before = bar->value();
    bar->setValue(before + _edge_direction * EDGE_STEP);
    if (bar->value() == before) return;
    emit chip_dragged(_edge_chip, _container->mapFrom(viewport(), QPoint(view_x, 0)).x());
}
