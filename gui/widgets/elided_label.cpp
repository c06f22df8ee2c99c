/*
 * Draws a label's text on one line and cuts it with an ellipsis at the right when the width runs
 * out. Painting and the hover tip use the same elided string, so the tip, which gives way to a
 * tool tip set on the label, appears just when the drawn text differs from the whole.
 */
#include "gui/widgets/elided_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace {

// The least it shows: enough to tell one report from another.
constexpr int SHOWN_AT_LEAST = 12; // characters

} // namespace

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setWordWrap(false);
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QSize full = QLabel::minimumSizeHint();
    const int least = fontMetrics().averageCharWidth() * SHOWN_AT_LEAST + contentsMargins().left() +
                      contentsMargins().right();
    // With characters 7 pixels wide on average and no margins the floor is 84: a text 300 wide may
    // shrink to 84, one 50 wide keeps its 50.
    return {std::min(full.width(), least), full.height()};
}

QString ElidedLabel::shown_text() const
{
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

bool ElidedLabel::event(QEvent *event)
{
    // The whole text on hover, only when some of it is hidden.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const QString shown = shown_text();
        if (shown != text())
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}
