#pragma once

#include <QLabel>

// A one-line label that gives way: in less room than its text needs it shows the start of the
// text and "…", and the whole text as its tool tip. It still holds the whole text, which is what
// a screen reader reads.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidedLabel(const QString &text, QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;
    // The text as drawn in the label's width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
};
