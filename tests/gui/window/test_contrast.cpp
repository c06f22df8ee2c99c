/*
 * Measures whether the text of the main window, a message box, a tool tip, the tray menu and a
 * tray notice can be read in the three themes listed in themes_data(). The tests gather Pair
 * values, a text colour with the background behind it, and hand them to check(), which fails on a
 * contrast ratio below 4.5. Backgrounds come mostly from the pixels of a grabbed widget, text
 * colours from palettes, character formats or the style sheet itself. open_window() needs the home
 * and server made by init(), and cleanup() takes the window down first and clears the
 * application's style sheet.
 */
#include "gui/window/main_window.h"
#include "support/fake_ollama.h"
#include "support/temp_home.h"
#include "utils/paths.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QHash>
#include <QMenu>
#include <QMessageBox>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QToolTip>
#include <QtTest>
#include <cmath>

// Stands in for the toolkit's own tray notice bubble, which it draws when no notification
// service runs: the style sheets address it by this class name, and the toolkit gives it a pale
// yellow palette of its own before the sheet is applied.
class QBalloonTip : public QWidget
{
    Q_OBJECT

public:
    // A type selector in a style sheet matches the class name in the meta-object, so this class
    // needs Q_OBJECT, this exact name and its place outside the anonymous namespace.
    QBalloonTip() : QWidget(nullptr, Qt::ToolTip)
    {
        QPalette pale = palette();
        pale.setColor(QPalette::Window, QColor(0xff, 0xff, 0xe1));
        pale.setColor(QPalette::WindowText, Qt::black);
        // The pale palette is set before the bubble is polished, so a colour the sheet forgets
        // stays pale and shows up in the ratio. White text left on this yellow would reach about
        // 1.02:1.
        setPalette(pale);
        // The labels are children of the bubble, so they are freed with it, and they take its
        // palette where no sheet rule gives them their own.
        title = new QLabel(QStringLiteral("Tavrin"), this);
        message = new QLabel(QStringLiteral("Tavrin is still running in the system tray."), this);
    }
    QLabel *title;
    QLabel *message;
};

namespace {

// WCAG 2 relative luminance and contrast ratio.
double luminance(const QColor &colour)
{
    // Turns an sRGB channel from 0 to 255 into linear light from 0 to 1. The curve is steep: 128
    // is half of the range but gives only about 0.216.
    auto channel = [](double value) {
        value /= 255.0;
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    // The three weights add up to 1, so black gives 0 and white gives 1.
    return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) +
           0.0722 * channel(colour.blue());
}

// The order of the arguments does not matter, because the lighter colour is put on top of the
// fraction. The result runs from 1 for equal colours to 1.05 / 0.05 = 21 for black and white, and
// the added 0.05 keeps the divisor above zero. Alpha is not looked at, so translucent colours go
// through over() first.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A colour with transparency as it shows over the background.
QColor over(const QColor &top, const QColor &bottom)
{
    // The bottom colour is taken as opaque and the result is opaque too. Black with alpha 0.5 over
    // white gives 0.5 in each channel; with alpha 1 the top colour comes back unchanged.
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

// The colour that covers most of an area of a drawing: what the text of that area sits on.
QColor dominant_colour(const QImage &image, const QRect &area)
{
    // Exact colours are counted, not similar ones. The smoothed edges of letters scatter over many
    // shades with small counts, while a flat background gathers in a single entry.
    QHash<QRgb, int> counts;
    // A widget may reach past the edge of the drawing, so the area is clipped before pixels are
    // read.
    const QRect inside = area.intersected(image.rect());
    // The alpha bits are forced on, so pixels that differ only in alpha count as the same colour.
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    // With no pixel counted, for an area wholly outside the drawing, the result is black. Between
    // equal counts the iteration order of the hash decides.
    QRgb best = 0;
    int best_count = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > best_count) best = it.key(), best_count = it.value();
    return QColor::fromRgb(best);
}

// Picks the palette role to read a widget's text colour from. A check box is a QAbstractButton as
// well, but its label stands on the window and not on a button face, so it is left out of the
// first test and ends at foregroundRole().
QPalette::ColorRole text_role(const QWidget *widget)
{
    if (qobject_cast<const QAbstractButton *>(widget) && !qobject_cast<const QCheckBox *>(widget))
        return QPalette::ButtonText;
    if (qobject_cast<const QComboBox *>(widget)) return QPalette::ButtonText;
    if (qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QAbstractScrollArea *>(widget))
        return QPalette::Text;
    return widget->foregroundRole();
}

// The text-carrying widgets of a top-level window that are shown and enabled (WCAG leaves
// disabled controls out).
QList<QWidget *> text_widgets(QWidget *top)
{
    QList<QWidget *> found;
    for (QWidget *widget : top->findChildren<QWidget *>()) {
        // isVisibleTo() asks whether the widget would show together with the top window, so
        // widgets on hidden pages drop out. Their area of the drawing belongs to something else.
        if (!widget->isVisibleTo(top) || !widget->isEnabled()) continue;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            // An empty label draws no text, so there is nothing to measure.
            if (!label->text().isEmpty()) found.append(widget);
        } else if (qobject_cast<QAbstractButton *>(widget) || qobject_cast<QComboBox *>(widget) ||
                   qobject_cast<QLineEdit *>(widget) || qobject_cast<QTextEdit *>(widget) ||
                   qobject_cast<QListWidget *>(widget)) {
            found.append(widget);
        }
    }
    return found;
}

QString describe(const QWidget *widget)
{
    QString text;
    if (auto *label = qobject_cast<const QLabel *>(widget)) text = label->text();
    if (auto *button = qobject_cast<const QAbstractButton *>(widget)) text = button->text();
    // All three values go into one arg() call, which replaces the markers in a single pass. A "%1"
    // inside a button's own text is therefore left as it is.
    return QStringLiteral("%1 %2 \"%3\"")
        .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(), text.left(30));
}

// The text colour is compared as it stands, so drawn_pairs() blends it over the background before
// it builds a pair. The first field only names the culprit in a failure message.
struct Pair
{
    QString what;
    QColor text;
    QColor background;
};

// Every text widget of a drawn top-level window against what it is drawn on.
QList<Pair> drawn_pairs(QWidget *top)
{
    // The background is read from a real drawing because a style sheet, a parent or a frame may
    // paint it, whatever the widget's palette says. The text colour comes from the palette
    // instead, since smoothed letters hold few pixels of their true colour.
    const QImage image = top->grab().toImage();
    QList<Pair> pairs;
    for (QWidget *widget : text_widgets(top)) {
        QWidget *surface = widget;
        // The text of a scroll area is on its viewport. Measuring the whole widget would count its
        // frame and scroll bars too.
        if (auto *area = qobject_cast<QAbstractScrollArea *>(widget)) surface = area->viewport();
        // The rectangle is mapped to the top window because the pixels of the drawing are counted
        // from that window's corner.
        const QRect rect(surface->mapTo(top, QPoint(0, 0)), surface->size());
        const QColor background = dominant_colour(image, rect);
        pairs.append(
            {describe(widget), over(widget->palette().color(text_role(widget)), background), background});
        // A placeholder is checked even while the field holds text, because it appears as soon as
        // the field is emptied.
        QString placeholder;
        if (auto *line = qobject_cast<QLineEdit *>(widget)) placeholder = line->placeholderText();
        if (auto *edit = qobject_cast<QTextEdit *>(widget)) placeholder = edit->placeholderText();
        if (!placeholder.isEmpty())
            pairs.append({describe(widget) + QStringLiteral(" placeholder"),
                          over(widget->palette().color(QPalette::PlaceholderText), background), background});
    }
    return pairs;
}

} // namespace

// Members are destroyed in reverse order, so even without cleanup() the window would go before the
// server and the server before the home folder.
class TestContrast : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    std::unique_ptr<FakeOllama> server;
    std::unique_ptr<MainWindow> window;

    void open_window(const QString &theme)
    {
        // The models are set before the window exists, so its client finds both of them whenever
        // it first asks.
        server->set_models({QStringLiteral("alpha"), QStringLiteral("beta")});
        window = std::make_unique<MainWindow>(std::make_shared<OllamaClient>(server->base_url()));
        window->theme_combo->setCurrentText(theme);
        Session session;
        session.title = QStringLiteral("A stored session");
        // One stored message gives the view a heading, a time and a text to draw.
        session.messages = {Message(QStringLiteral("user"), QStringLiteral("Why is the sky blue?"))};
        window->load_session(session);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    static void check(const QList<Pair> &pairs)
    {
        // An empty list would pass without measuring anything, for example after a change in how
        // widgets are found.
        QVERIFY(!pairs.isEmpty());
        // Failures are gathered and reported together, so one run names all the pairs of a theme
        // that are too weak.
        QStringList failures;
        for (const Pair &pair : pairs) {
            const double ratio = contrast(pair.text, pair.background);
            // 4.5 is the WCAG AA limit for normal text, applied here to large text as well. Grey
            // #777777 on white gives about 4.48 and fails, while #767676 gives about 4.54 and
            // passes.
            if (ratio < 4.5)
                failures.append(QStringLiteral("%1: %2 on %3 is %4:1")
                                    .arg(pair.what, pair.text.name(), pair.background.name())
                                    .arg(ratio, 0, 'f', 2));
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("\n"))));
    }

private slots:
    // Qt Test calls this before each data row as well, so a theme chosen in one row cannot reach
    // the next through stored settings.
    void init()
    {
        home = std::make_unique<TempHome>();
        server = std::make_unique<FakeOllama>();
    }

    void cleanup()
    {
        window.reset();
        // A style sheet set on the application outlives the window and would colour the widgets of
        // the next row.
        qApp->setStyleSheet(QString());
        server.reset();
        home.reset();
    }

    // Holds the rows shared by several tests, whose own data functions call it. Qt Test does not
    // run a slot whose name ends in "_data" as a test.
    void themes_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("Dark Emperor") << "Dark Emperor";
        QTest::newRow("Midnight") << "Midnight";
        QTest::newRow("Light") << "Light";
    }

    void window_texts_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("before");
        QTest::newRow("Dark Emperor") << "Dark Emperor"
                                      << "";
        QTest::newRow("Midnight") << "Midnight"
                                  << "";
        QTest::newRow("Light") << "Light"
                               << "";
        // A theme chosen after another keeps none of the first one's colours.
        QTest::newRow("Dark Emperor after Light") << "Dark Emperor"
                                                  << "Light";
        QTest::newRow("Light after Midnight") << "Light"
                                              << "Midnight";
    }

    void window_texts()
    {
        QFETCH(QString, theme);
        QFETCH(QString, before);
        if (!before.isEmpty()) {
            // The window is already shown in the first theme when the second is chosen, so its
            // widgets must give up colours they have been drawn with.
            open_window(before);
            window->theme_combo->setCurrentText(theme);
        } else {
            open_window(theme);
        }
        check(drawn_pairs(window.get()));
    }

    // States the drawing above does not show (hover, selection, the Start button's accent):
    // every rule of a sheet that sets both a text colour and a plain background colour.
    void sheet_rule_pairs_data() { themes_data(); }
    void sheet_rule_pairs()
    {
        QFETCH(QString, theme);
        QFile file(resource_path(MainWindow::theme_sheet(theme)));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString sheet = QString::fromUtf8(file.readAll());
        // Comments go first, since a brace or a colour inside one would be taken for part of a
        // rule. The match is lazy, so it stops at the first end mark, and the dot covers line
        // breaks for comments of several lines.
        sheet.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"),
                                        QRegularExpression::DotMatchesEverythingOption));
        const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^}]*)\\}"));
        // The name must follow the start of the body or a semicolon. In "background-color:
        // #112233; color: #ffffff;" this finds #ffffff and not the end of "background-color", and
        // "selection-color" does not match either.
        const QRegularExpression colour(QStringLiteral("(?:^|;)\\s*color:\\s*(#[0-9a-fA-F]{6})\\s*;"));
        // Only six-digit colours closed by a semicolon match, so rules that use gradients, names
        // or other notations are passed over.
        const QRegularExpression background(
            QStringLiteral("(?:^|;)\\s*background(?:-color)?:\\s*(#[0-9a-fA-F]{6})\\s*;"));
        QList<Pair> pairs;
        for (auto it = rule.globalMatch(sheet); it.hasNext();) {
            const auto match = it.next();
            const QString selectors = match.captured(1).simplified();
            const QString body = match.captured(2);
            // The whole rule is skipped even if ":disabled" stands in just one selector of its
            // list.
            if (selectors.contains(QStringLiteral(":disabled"))) continue;
            const auto text = colour.match(body);
            const auto fill = background.match(body);
            // A rule that sets one of the two colours gets the other from elsewhere, so it says
            // nothing about a pair by itself.
            if (text.hasMatch() && fill.hasMatch())
                pairs.append({selectors, QColor(text.captured(1)), QColor(fill.captured(1))});
        }
        check(pairs);
    }

    void message_box_texts_data() { themes_data(); }
    void message_box_texts()
    {
        QFETCH(QString, theme);
        open_window(theme);
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Ollama"), QStringLiteral("Could not connect."),
                        QMessageBox::Yes | QMessageBox::No, window.get());
        // show() returns at once, where exec() would hold the test until someone answered the box.
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        check(drawn_pairs(&box));
    }

    void tool_tip_text_data() { themes_data(); }
    void tool_tip_text()
    {
        QFETCH(QString, theme);
        open_window(theme);
        QToolTip::showText(window->mapToGlobal(QPoint(40, 40)), QStringLiteral("Start the conversation"),
                           window->start_btn);
        QWidget *tip = nullptr;
        // The tip may appear a little later, so the search is repeated until it finds one.
        // QTipLabel is a private class of Qt and can only be recognised by name.
        QTRY_VERIFY((tip = [] {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->inherits("QTipLabel") && top->isVisible()) return top;
            // The cast gives both return statements the type QWidget *, which the lambda's deduced
            // return type requires.
            return static_cast<QWidget *>(nullptr);
        }()));
        const QImage image = tip->grab().toImage();
        const QColor background = dominant_colour(image, image.rect());
        // A failure inside check() returns from check() alone, so the tip below is still hidden.
        check({{QStringLiteral("tool tip"), tip->palette().color(tip->foregroundRole()), background}});
        QToolTip::hideText();
    }

    void tray_menu_text_data() { themes_data(); }
    void tray_menu_text()
    {
        QFETCH(QString, theme);
        open_window(theme);
        QMenu *menu = window->tray->contextMenu();
        // popup() returns at once, unlike exec(), so the open menu can be drawn and measured here.
        menu->popup(window->mapToGlobal(QPoint(40, 40)));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        const QImage image = menu->grab().toImage();
        const QColor background = dominant_colour(image, image.rect());
        check({{QStringLiteral("tray menu"), menu->palette().color(QPalette::WindowText), background}});
        menu->hide();
    }

    // The view's grey lines (a message's time, "generating…" of a turn without a reply yet,
    // thinking, figures) against the view as drawn, and still so after a change of theme.
    void view_greys_data() { window_texts_data(); }
    void view_greys()
    {
        QFETCH(QString, theme);
        QFETCH(QString, before);
        // With no earlier theme the window opens in the tested one, and choosing it again below
        // changes nothing.
        open_window(before.isEmpty() ? theme : before);
        ConversationView *view = window->chat;
        // The lines are written before the theme changes, so their colours, stored in the
        // document's character formats, must be renewed by the change.
        view->begin_turn(QStringLiteral("alpha"));
        view->begin_thinking(QStringLiteral("alpha"));
        view->end_thinking();
        TurnFigures figures;
        figures.eval_count = 12;
        view->show_turn_figures(figures);
        window->theme_combo->setCurrentText(theme);
        // Lets events that are already waiting run before the view is drawn.
        QTest::qWait(0);

        const QImage image = view->viewport()->grab().toImage();
        const QColor background = dominant_colour(image, image.rect());
        QList<Pair> pairs;
        for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
            for (QTextBlock::iterator part = block.begin(); !part.atEnd(); ++part) {
                const QTextCharFormat format = part.fragment().charFormat();
                // Text without a colour of its own takes the view's palette colour, which
                // window_texts() covers.
                if (!format.hasProperty(QTextFormat::ForegroundBrush)) continue;
                pairs.append({QStringLiteral("view text \"%1\"").arg(part.fragment().text().left(30)),
                              format.foreground().color(), background});
            }
        }
        QVERIFY(pairs.size() >= 4); // the time, "generating…", thinking and figures lines
        check(pairs);
    }

    // A box ticked after the window is laid out gets no more room: its text must not be cut.
    void check_boxes_keep_their_size_data() { themes_data(); }
    void check_boxes_keep_their_size()
    {
        QFETCH(QString, theme);
        open_window(theme);
        const QList<QCheckBox *> boxes = window->findChildren<QCheckBox *>();
        QVERIFY(!boxes.isEmpty());
        for (QCheckBox *box : boxes) {
            // Where the text is drawn, ticked and not: the same place.
            QStyleOptionButton option;
            // initFrom() copies the box's rectangle, palette and general state but not its text or
            // tick, so these are set by hand. The tick flags exclude each other, so one is cleared
            // whenever the other is set.
            option.initFrom(box);
            option.text = box->text();
            option.state = (option.state & ~QStyle::State_On) | QStyle::State_Off;
            const QRect off = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
            option.state = (option.state & ~QStyle::State_Off) | QStyle::State_On;
            const QRect on = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
            // Both position and size must agree. A sheet that gives the ticked indicator another
            // width or margin would shift the text or narrow its room.
            QVERIFY2(on == off, qPrintable(box->text()));
        }
    }

    void tray_notice_text_data() { themes_data(); }
    void tray_notice_text()
    {
        QFETCH(QString, theme);
        open_window(theme);
        QBalloonTip bubble;
        // Polishing applies the style sheet to a widget that is never shown. Labels are polished
        // on their own, as the bubble's polishing does not stand in for theirs.
        bubble.ensurePolished();
        bubble.title->ensurePolished();
        bubble.message->ensurePolished();
        // The bubble is not drawn, so its background is taken from the palette the sheet leaves
        // behind.
        const QColor background = bubble.palette().color(QPalette::Window);
        check({{QStringLiteral("notice title"), bubble.title->palette().color(QPalette::WindowText),
                background},
               {QStringLiteral("notice text"), bubble.message->palette().color(QPalette::WindowText),
                background}});
    }
};

QTEST_MAIN(TestContrast)
#include "test_contrast.moc"
