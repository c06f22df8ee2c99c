#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

// The one-line entry under the conversation view: the user's own remark between two turns.
// Send (or Return) hands on the text without its outer white space; a blank text sends nothing.
class RemarkEntry : public QWidget
{
    Q_OBJECT

public:
    explicit RemarkEntry(QWidget *parent = nullptr);

    QString text() const;
    void set_text(const QString &text);
    QLineEdit *line_edit() const { return _edit; }
    QPushButton *send_button() const { return _send; }

    // Emits sent() with the trimmed text and empties the entry; blank text does nothing.
    void send();

signals:
    void sent(const QString &text);

private:
    QLineEdit *_edit = nullptr;
    QPushButton *_send = nullptr;
};
