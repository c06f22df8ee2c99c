#include "gui/widgets/topic_edit.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

TopicEdit::TopicEdit(QWidget *parent) : QTextEdit(parent)
{
    setAcceptRichText(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document(), &QTextDocument::contentsChanged, this, &TopicEdit::_fit);
    _fit();
}

int TopicEdit::height_for_lines(int lines) const
{
    const int clamped = std::clamp(lines, MIN_LINES, MAX_LINES);
    const QMargins margins = contentsMargins();
    const QMargins viewport = viewportMargins();
    return clamped * fontMetrics().lineSpacing() + int(std::ceil(2 * document()->documentMargin())) +
           margins.top() + margins.bottom() + viewport.top() + viewport.bottom();
}

int TopicEdit::text_lines() const
{
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout *layout = block.layout();
        lines += layout && layout->lineCount() > 0 ? layout->lineCount() : 1;
    }
    return lines;
}

QSize TopicEdit::minimumSizeHint() const
{
    return {QTextEdit::minimumSizeHint().width(), height_for_lines(MIN_LINES)};
}

void TopicEdit::_fit()
{
    // The layout of the text is lazy: ask for it at the field's width before counting lines.
    document()->setTextWidth(viewport()->width());
    document()->documentLayout()->documentSize();
    const int height = height_for_lines(text_lines());
    if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
}

void TopicEdit::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    // A narrower field wraps the text into more lines.
    _fit();
}

void TopicEdit::changeEvent(QEvent *event)
{
    QTextEdit::changeEvent(event);
    // A style sheet or font of another size changes the line height.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _fit();
}
