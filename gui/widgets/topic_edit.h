#pragma once

#include <QTextEdit>

// The topic field: two lines high when short, growing with its text up to a few lines, then
// scrolling, so a one-line question does not take the room of the conversation.
class TopicEdit : public QTextEdit
{
    Q_OBJECT

public:
    static constexpr int MIN_LINES = 2;
    static constexpr int MAX_LINES = 5;

    explicit TopicEdit(QWidget *parent = nullptr);

    // The height the field takes for a text of that many laid-out lines.
    int height_for_lines(int lines) const;
    // The laid-out lines of the text at the field's present width.
    int text_lines() const;
    // The field is as high as its lines, which may be less than a scroll area asks for.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _fit();
};
