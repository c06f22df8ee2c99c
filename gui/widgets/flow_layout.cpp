/*
 * Lays items out from left to right and breaks them into lines. One routine, _arrange, both
 * measures and places: heightForWidth runs it without touching the items, setGeometry runs it to
 * move them, so the height asked for and the lines drawn follow the same rules. The layout deletes
 * the items it still holds when it goes; takeAt hands one over to the caller.
 */
#include "gui/widgets/flow_layout.h"

#include <QWidget>
#include <algorithm>

FlowLayout::FlowLayout(QWidget *parent, int spacing) : QLayout(parent)
{
    setSpacing(spacing);
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    _items.append(item);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

QSize FlowLayout::sizeHint() const
{
    // One line, as wide as all items.
    int width = 0, height = 0;
    for (const QLayoutItem *item : _items) {
        if (item->isEmpty()) continue;
        // The gap goes only before an item that follows another: widths 40 and 30 with a spacing
        // of 6 give 76.
        width += item->sizeHint().width() + (width > 0 ? spacing() : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

QSize FlowLayout::minimumSize() const
{
    // The widest item alone on a line.
    QSize size;
    for (const QLayoutItem *item : _items)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int FlowLayout::_arrange(const QRect &rect, bool place) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x(), y = area.y(), line_height = 0;
    // Items of a line share its height and are centred in it.
    QList<std::pair<QLayoutItem *, QPoint>> line;
    // Centring needs the line's greatest height, known only once the line is complete, so
    // positions are collected first and applied here.
    const auto finish_line = [&] {
        if (place)
            for (const auto &[item, at] : line) {
                const QSize size = item->sizeHint();
                item->setGeometry(QRect(QPoint(at.x(), at.y() + (line_height - size.height()) / 2), size));
            }
        line.clear();
    };
    bool wrapped = false; // the line was begun by running out of width, not by a row
    for (int index = 0; index < _items.size(); ++index) {
        QLayoutItem *item = _items.at(index);
        if (item->isEmpty()) continue;
        const QSize size = item->sizeHint();
        const bool new_row = _row_starts.contains(index) && !wrapped;
        // QRect::right() is x + width - 1, hence the + 1: in an area 100 wide from 0, an item of
        // 40 at x 60 ends at 100 and still fits.
        const bool full = x + size.width() > area.right() + 1;
        if (x > area.x() && (new_row || full)) {
            wrapped = !new_row;
            finish_line();
            x = area.x();
            y += line_height + spacing();
            line_height = 0;
        }
        line.append({item, QPoint(x, y)});
        x += size.width() + spacing();
        line_height = std::max(line_height, size.height());
    }
    finish_line();
    const QMargins m = contentsMargins();
    return y + line_height - rect.y() + m.bottom();
}
