#pragma once

#include <QLayout>
#include <QList>

// Items left to right that go on to another line when the width runs out, so a narrow window
// keeps every control whole instead of cutting the last ones off. Height follows the width.
// Items come in rows: a row starts on a line of its own, unless the row before it wrapped, whose
// last line it may then share.
class FlowLayout : public QLayout
{
public:
    explicit FlowLayout(QWidget *parent = nullptr, int spacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    // The next item added starts a row.
    void start_row() { _row_starts.append(int(_items.size())); }
    int count() const override { return int(_items.size()); }
    QLayoutItem *itemAt(int index) const override { return _items.value(index); }
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return _arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect &rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

private:
    // Places the items in rect (when place) and returns the height they take.
    int _arrange(const QRect &rect, bool place) const;
    QList<QLayoutItem *> _items;
    QList<int> _row_starts;
};
