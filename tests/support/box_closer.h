#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <functional>

// Answers every message box that opens while it lives and records what the boxes said.
// A box that offers the chosen answer gets it; any other box is simply closed.
class BoxCloser
{
public:
    explicit BoxCloser(QMessageBox::StandardButton answer = QMessageBox::Ok)
    {
        QObject::connect(&_timer, &QTimer::timeout, [this, answer] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) return;
            if (on_open) on_open(box);
            titles.append(box->windowTitle());
            texts.append(box->text());
            if (QAbstractButton *button = box->button(answer))
                button->click();
            else
                box->done(QMessageBox::Ok);
        });
        _timer.start(10);
    }

    QStringList titles;
    QStringList texts;
    // Called with each box before it is answered, while it is open.
    std::function<void(QMessageBox *)> on_open;

private:
    QTimer _timer;
};
