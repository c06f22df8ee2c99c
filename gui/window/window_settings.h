#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class MainWindow;

// The window's settings file: the theme (its style sheet applied), the servers the user added,
// Rendered and the panes' sizes, read at start and written at each change; a dragged boundary is
// written once the drag has rested.
class WindowSettings : public QObject
{
    Q_OBJECT

public:
    explicit WindowSettings(MainWindow &window);

    // The style-sheet file of a theme, relative to the resource base directory.
    static QString theme_sheet(const QString &name);

    // Reads the file and applies what it says; the theme is applied (and the file written) in any case.
    void load();
    void save();
    // A pane's boundary moved: written a moment later.
    void layout_changed() { _layout_save_timer.start(); }

    void apply_theme(const QString &name);
    // Messages drawn as Markdown or as typed. Redraws the view unless a run is going, whose next
    // turn then follows the choice.
    void set_rendered(bool rendered);

private:
    // Placeholders in the theme's text colour, as faint as 4.5:1 contrast allows.
    void _fit_placeholders();

    MainWindow &_window;
    QTimer _layout_save_timer;
};
