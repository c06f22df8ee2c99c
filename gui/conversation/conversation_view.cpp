#include "gui/conversation/conversation_view.h"

#include "gui/conversation/markdown_render.h"

#include <QAbstractEventDispatcher>
#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLocale>
#include <QScrollBar>
#include <QStringList>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QTimerEvent>
#include <algorithm>
#include <functional>
#include <memory>

namespace {

// A paragraph being streamed that grows longer than this is cut where a line wraps.
constexpr int CUT_LENGTH = 400;
// Laying out a drawn session before its end can be shown takes this long at most at once; a
// larger session is laid out in steps of this length between other events.
constexpr qint64 LAYOUT_STEP_NS = 15'000'000;
// Drawing a session rendered draws its last message texts as Markdown at once for this long at
// most, so the end shown first reads rendered; the others follow in steps of LAYOUT_STEP_NS.
constexpr qint64 RENDER_AT_ONCE_NS = 30'000'000;
// A message text longer than this is drawn as Markdown in parts of about this many characters,
// one step's worth at a time; until then it shows only its start as typed, since one block of a
// whole long text would be laid out at once.
constexpr qsizetype RENDER_PART = 4000;
// Marks the blocks that a cut started, so only separators the view put in are ever removed.
constexpr int CUT_PROPERTY = QTextFormat::UserProperty + 0x7a1;

// The text the HTML reader makes of an escaped text in an ordinary block: every run of white
// space (other than the no-break space) becomes one space, none at the start of a block or
// after a line break; a line feed in the body is a line break.
QString html_text(const QString &text, bool &after_break, bool line_feeds)
{
    QString result;
    result.reserve(text.size());
    for (const QChar ch : text) {
        if (line_feeds && ch == QLatin1Char('\n')) {
            result += QChar(QChar::LineSeparator);
            after_break = true;
        } else if (ch.isSpace() && ch != QChar::Nbsp) {
            if (after_break) continue;
            result += QLatin1Char(' ');
            after_break = true;
        } else {
            result += ch;
            after_break = false;
        }
    }
    return result;
}

// Characters that the HTML reader treats in ways html_text does not: control characters other
// than tab and line feed, the paragraph separator, the document's own object and frame marks,
// noncharacters and unpaired surrogates. A session holding one is drawn by parsing its HTML.
bool plain_characters(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u < 0x20 && u != u'\n' && u != u'\t') return false;
        if ((u >= 0x7f && u <= 0x9f) || u == 0x2029 || u == 0xfffc || (u >= 0xfdd0 && u <= 0xfdef) ||
            u >= 0xfffe)
            return false;
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            ++i;
        } else if (QChar::isSurrogate(u)) {
            return false;
        }
    }
    return true;
}

// The formats the HTML reader gives each part of a message block, taken from a parse of a tiny
// session, so the built document matches a parsed one property for property.
struct BlockFormats
{
    QTextBlockFormat first_header, header, body;
    QTextCharFormat first_header_block_char, header_block_char, body_block_char;
    QTextCharFormat speaker, line_break, timestamp, text;

    explicit BlockFormats(QTextDocument &sample)
    {
        const QTextBlock first = sample.begin(), first_body = first.next(), second = first_body.next();
        first_header = first.blockFormat();
        first_header_block_char = first.charFormat();
        header = second.blockFormat();
        header_block_char = second.charFormat();
        body = first_body.blockFormat();
        body_block_char = first_body.charFormat();
        QTextBlock::iterator part = second.begin();
        speaker = part.fragment().charFormat();
        line_break = (++part).fragment().charFormat();
        timestamp = (++part).fragment().charFormat();
        text = first_body.begin().fragment().charFormat();
    }
};

// The toolkit lays a large document out lazily on a timer of its own, each step twice as long as
// the one before, up to a fifth of a large session at once (a stall of some 60 ms), and its
// steps make every later lookup of a block's place lay out as much. While the view lays a drawn
// session out in its own bounded steps, this holds those timer steps back; the view's steps
// leave nothing for them.
class LazyStepHold : public QObject
{
public:
    LazyStepHold(QObject *layout, std::function<bool()> held) : QObject(layout), _held(std::move(held))
    {
        layout->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Timer || !_held()) return false;
        // The lazy steps' timer runs every few milliseconds; the one that reports the size, at once.
        const int id = static_cast<QTimerEvent *>(event)->timerId();
        const QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(watched->thread());
        if (!dispatcher) return false;
        for (const QAbstractEventDispatcher::TimerInfo &timer : dispatcher->registeredTimers(watched))
            if (timer.timerId == id) return timer.interval > 0;
        return false;
    }

private:
    std::function<bool()> _held;
};

} // namespace

const QColor ConversationView::NOTE_GREY(0x7f, 0x8a, 0x9b);

namespace {

// How block_html opens the time of a message; the body is escaped, so it never holds this.
const QString NOTE_SPAN = QStringLiteral("<span style=\"color:#7f8a9b;");

} // namespace

ConversationView::ConversationView(QWidget *parent) : QTextBrowser(parent)
{
    // A link in a rendered reply opens in the browser on a click; the view itself never follows
    // one (a relative link would load a local file into it).
    setOpenLinks(false);
    open_url = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl &url) {
        if (opens_in_browser(url)) open_url(url);
    });
    // A link's text can name any address: the one it goes to shows before the click.
    connect(this, qOverload<const QUrl &>(&QTextBrowser::highlighted), this, [this](const QUrl &url) {
        const QString tip = link_tip(url);
        viewport()->setToolTip(tip);
        emit link_hovered(tip);
    });
    _stream = new MarkdownStream(this);
    connect(_stream, &MarkdownStream::drawn, this, [this] {
        _move_cursor_to_end();
        ensureCursorVisible();
    });
    // The view is read-only and grows by one piece at a time: an undo record per piece would
    // only cost time and memory.
    setUndoRedoEnabled(false);
}

QString ConversationView::link_tip(const QUrl &url)
{
    if (url.isEmpty()) return {};
    // Encoded, a host in another script shows as its "xn--" form and no space or control
    // character can hide part of the address.
    const QString address = QString::fromUtf8(url.toEncoded());
    if (opens_in_browser(url)) return address;
    return tr("%1 (not opened: only web and mail links open)").arg(address);
}

QString ConversationView::escape(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    escaped.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    escaped.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return escaped;
}

// The formats of a tiny session's blocks as the HTML reader gives them, in a clone of the view's
// document (it carries the default font, style sheet and margins).
static BlockFormats sample_formats(const QTextDocument &document,
                                   const std::function<QString(const QString &)> &colored)
{
    const ConversationView::Block tiny{QString(), QStringLiteral("x"), QStringLiteral("x"),
                                       QStringLiteral("x")};
    const QString html = colored(ConversationView::block_html(tiny) + ConversationView::block_html(tiny));
    const std::unique_ptr<QTextDocument> sample(document.clone());
    sample->setHtml(html);
    return BlockFormats(*sample);
}

QString ConversationView::block_html(const Block &block)
{
    QString body = escape(block.content);
    body.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<div style=\"margin:12px 0;padding:12px;border-left:4px solid %1;\"><b>%2</b><br>"
                          "<span style=\"color:#7f8a9b;font-size:11px;\">%3</span>"
                          "<div style=\"margin-top:8px;\">%4</div></div>")
        .arg(block.accent, escape(block.speaker), escape(block.timestamp), body);
}

void ConversationView::set_note_color(const QColor &color)
{
    if (color == _note_color) return;
    const QColor before = _note_color;
    _note_color = color;
    QTextCursor edit(document());
    edit.beginEditBlock();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        for (QTextBlock::iterator part = block.begin(); !part.atEnd(); ++part) {
            const QTextFragment fragment = part.fragment();
            if (!fragment.charFormat().hasProperty(QTextFormat::ForegroundBrush) ||
                fragment.charFormat().foreground().color() != before)
                continue;
            QTextCursor recolour(document());
            recolour.setPosition(fragment.position());
            recolour.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            QTextCharFormat grey;
            grey.setForeground(color);
            recolour.mergeCharFormat(grey);
        }
    }
    edit.endEditBlock();
}

QString ConversationView::_with_note_color(const QString &html) const
{
    QString themed = html;
    themed.replace(NOTE_SPAN, QStringLiteral("<span style=\"color:%1;").arg(_note_color.name()));
    return themed;
}

void ConversationView::_move_cursor_to_end()
{
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
}

void ConversationView::show_session_html(const QString &html)
{
    _finish_layout();
    _stream->cancel();
    _pending_bodies.clear();
    _cuts.clear();
    _turn_start = -1;
    clear();
    if (html.isEmpty()) return;
    setHtml(_with_note_color(html));
    _move_cursor_to_end();
}

void ConversationView::show_session(const QList<Block> &blocks)
{
    if (_rendered) {
        _show_rendered_session(blocks);
        return;
    }
    _stream->cancel();
    _pending_bodies.clear();
    if (_build_session(blocks)) return;
    QString html;
    for (const Block &block : blocks)
        html += block_html(block);
    show_session_html(html);
}

// Parsing a session's HTML takes most of the time of drawing it, and inserting into the shown
// document lays it out piece by piece: the document is built apart from the view from the texts
// and the formats the parser gives, then put in place whole. False when a text holds a character
// that the parser treats specially, or a body that the parser would leave without a paragraph.
bool ConversationView::_build_session(const QList<Block> &blocks)
{
    if (blocks.isEmpty()) return false;
    QList<QString> texts;
    texts.reserve(blocks.size() * 3);
    for (const Block &block : blocks) {
        if (!plain_characters(block.speaker) || !plain_characters(block.timestamp) ||
            !plain_characters(block.content))
            return false;
        bool after_break = true;
        texts << html_text(block.speaker, after_break, false);
        after_break = true;
        texts << html_text(block.timestamp, after_break, false);
        after_break = true;
        texts << html_text(block.content, after_break, true);
        if (texts.constLast().isEmpty()) return false;
    }

    _cuts.clear();
    _turn_start = -1;
    clear();
    const BlockFormats formats =
        sample_formats(*document(), [this](const QString &html) { return _with_note_color(html); });

    auto *built = document()->clone(this);
    built->setUndoRedoEnabled(false);
    QTextCursor cursor(built);
    cursor.beginEditBlock();
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        if (i == 0) {
            cursor.setBlockFormat(formats.first_header);
            cursor.setBlockCharFormat(formats.first_header_block_char);
        } else {
            cursor.insertBlock(formats.header, formats.header_block_char);
        }
        if (!texts.at(3 * i).isEmpty()) cursor.insertText(texts.at(3 * i), formats.speaker);
        cursor.insertText(QString(QChar(QChar::LineSeparator)), formats.line_break);
        if (!texts.at(3 * i + 1).isEmpty()) cursor.insertText(texts.at(3 * i + 1), formats.timestamp);
        cursor.insertBlock(formats.body, formats.body_block_char);
        cursor.insertText(texts.at(3 * i + 2), formats.text);
    }
    cursor.endEditBlock();
    // The view deletes a document of its own when the next one takes its place.
    setDocument(built);
    // Showing the end needs the whole document laid out, which takes longer than building it:
    // a large session is laid out in steps, and its end shown when the last step is done.
    _laid_out_to = 0;
    _layout_pending = true;
    _end_after_layout = true;
    new LazyStepHold(built->documentLayout(), [this] { return _layout_pending; });
    viewport()->setUpdatesEnabled(false);
    _layout_step(++_drawing);
    return true;
}

void ConversationView::_next_step(const std::function<void()> &step)
{
    // A timer, not a posted call: posted calls can run back to back before the window's own
    // timers and input, which would join two steps into one stall.
    QTimer::singleShot(1, Qt::PreciseTimer, this, step);
}

void ConversationView::_layout_step(quint64 drawing)
{
    if (!_layout_pending || drawing != _drawing) return;
    QElapsedTimer clock;
    clock.start();
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    QTextBlock block = document()->findBlock(_laid_out_to);
    while (block.isValid() && clock.nsecsElapsed() < LAYOUT_STEP_NS) {
        layout->blockBoundingRect(block);
        _laid_out_to = block.position() + block.length();
        block = block.next();
    }
    if (block.isValid()) {
        _next_step([this, drawing] { _layout_step(drawing); });
        return;
    }
    _finish_layout();
}

void ConversationView::_finish_layout()
{
    if (!_layout_pending) return;
    _layout_pending = false;
    if (_end_after_layout) _move_cursor_to_end();
    viewport()->setUpdatesEnabled(true);
    viewport()->update();
}

void ConversationView::begin_turn(const QString &model)
{
    _finish_layout();
    _stream->finish();
    settle();
    _move_cursor_to_end();
    _turn_start = textCursor().position();
    insertHtml(QStringLiteral("<br><br><b>%1</b><br><span style=\"color:%2;\">%3</span><br>")
                   .arg(escape(model), _note_color.name(), PLACEHOLDER));
    _placeholder = document()->find(PLACEHOLDER.toString(), _turn_start);
    _move_cursor_to_end();
}

void ConversationView::_drop_placeholder()
{
    if (!_placeholder.hasSelection()) return;
    QTextCursor line = _placeholder;
    _placeholder = QTextCursor();
    // The view may have been cleared or redrawn meanwhile; then there is nothing to take away.
    if (line.selectedText() != PLACEHOLDER) return;
    // With the line break before it, so the reply starts on the line after the heading.
    const int start = line.selectionStart();
    const int end = line.selectionEnd();
    const bool break_before = start > 0 && document()->characterAt(start - 1) == QChar::LineSeparator;
    line.setPosition(break_before ? start - 1 : start);
    line.setPosition(end, QTextCursor::KeepAnchor);
    line.removeSelectedText();
}

void ConversationView::end_turn_without_reply(const QString &why)
{
    QTextCursor line = std::exchange(_placeholder, QTextCursor());
    // The view may have been cleared or redrawn meanwhile.
    if (!line.hasSelection() || line.selectedText() != PLACEHOLDER) return;
    // In the placeholder's own grey.
    line.insertText(why, line.charFormat());
}

void ConversationView::restart_turn(const QString &model, const QString &notice)
{
    _finish_layout();
    end_thinking();
    settle();
    if (_turn_start >= 0 && _turn_start <= document()->characterCount()) {
        QTextCursor cut(document());
        cut.setPosition(_turn_start);
        cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    begin_turn(model);
    _append_grey_line(notice);
    _move_cursor_to_end();
}

void ConversationView::append_piece(const QString &text)
{
    _finish_layout();
    if (!text.isEmpty()) _drop_placeholder();
    if (_rendered) {
        if (!_stream->active()) _stream->start(document());
        _stream->add(text);
        return;
    }
    _stream->finish();
    // A line feed ends the paragraph: join it first, so the finished paragraph is one block.
    if (text.contains(QLatin1Char('\n'))) settle();
    _move_cursor_to_end();
    insertPlainText(text);
    QTextCursor end = textCursor();
    _cut_long_paragraph(end);
    ensureCursorVisible();
}

namespace {

QTextCharFormat grey_format(const QColor &color)
{
    QTextCharFormat grey;
    grey.setForeground(color);
    return grey;
}

QString thousands(qint64 number)
{
    return QLocale(QLocale::English).toString(number);
}

} // namespace

QString ConversationView::thinking_text(const QString &model, qint64 seconds, bool finished)
{
    return finished ? QStringLiteral("%1 thought for %2 s").arg(model).arg(seconds)
                    : QStringLiteral("%1 is thinking… %2 s").arg(model).arg(seconds);
}

QString ConversationView::figures_text(const TurnFigures &figures)
{
    QStringList parts;
    parts.append(figures.eval_count == 1 ? QStringLiteral("1 token")
                                         : QStringLiteral("%1 tokens").arg(thousands(figures.eval_count)));
    if (figures.eval_count > 0 && figures.eval_duration > 0)
        parts.append(QStringLiteral("%1 tokens/s")
                         .arg(double(figures.eval_count) * 1e9 / double(figures.eval_duration), 0, 'f', 1));
    if (figures.load_duration > 1'000'000'000)
        parts.append(
            QStringLiteral("model loaded in %1 s").arg(double(figures.load_duration) / 1e9, 0, 'f', 1));
    if (figures.done_reason == QLatin1String("length"))
        parts.append(QStringLiteral("cut at the length limit"));
    return parts.join(QStringLiteral(" · "));
}

QString ConversationView::context_warning_text(const QString &model, qint64 needed_tokens,
                                               qint64 context_length)
{
    const QString start =
        QStringLiteral("%1 will not see the start of the conversation, its topic included").arg(model);
    if (context_length <= 0)
        return start +
               QStringLiteral(": the conversation needs about %1 tokens, and the server did not say how "
                              "many the model can hold.")
                   .arg(thousands(needed_tokens));
    return start + QStringLiteral(": the conversation needs about %1 tokens, and the model holds %2.")
                       .arg(thousands(needed_tokens), thousands(context_length));
}

QTextCursor ConversationView::_append_grey_line(const QString &text)
{
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const int start = cursor.position();
    cursor.insertText(text, grey_format(_note_color));
    const int end = cursor.position();
    // The line ends in a plain line break, so the reply that follows keeps the view's own colour.
    cursor.insertText(QString(QChar::LineSeparator), QTextCharFormat());
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    ensureCursorVisible();
    return cursor;
}

void ConversationView::begin_thinking(const QString &model)
{
    _before_append();
    end_thinking();
    _thinking_model = model;
    _thinking_shown = thinking_text(model, 0, false);
    _thinking_line = _append_grey_line(_thinking_shown);
    _thinking_clock.start();
    if (!_thinking_timer.isActive()) {
        // Twice a second, so the shown seconds never lag a whole second behind.
        _thinking_timer.setInterval(500);
        connect(&_thinking_timer, &QTimer::timeout, this, &ConversationView::_show_thinking_seconds,
                Qt::UniqueConnection);
    }
    _thinking_timer.start();
}

void ConversationView::end_thinking()
{
    if (!_thinking_timer.isActive()) return;
    _thinking_timer.stop();
    const QString final_text = thinking_text(_thinking_model, _thinking_clock.elapsed() / 1000, true);
    // The view may have been cleared or redrawn meanwhile; then the line is gone and stays so.
    if (_thinking_line.selectedText() == _thinking_shown)
        _thinking_line.insertText(final_text, grey_format(_note_color));
    _thinking_line = QTextCursor();
}

void ConversationView::_show_thinking_seconds()
{
    const QString shown = thinking_text(_thinking_model, _thinking_clock.elapsed() / 1000, false);
    if (shown == _thinking_shown) return;
    if (_thinking_line.selectedText() != _thinking_shown) {
        _thinking_timer.stop();
        return;
    }
    const int start = _thinking_line.selectionStart();
    _thinking_line.insertText(shown, grey_format(_note_color));
    _thinking_line.setPosition(start);
    _thinking_line.setPosition(start + int(shown.size()), QTextCursor::KeepAnchor);
    _thinking_shown = shown;
}

void ConversationView::show_turn_figures(const TurnFigures &figures)
{
    _before_append();
    // The reply's pieces are all in the view by now: its figures come after its last line.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    if (!cursor.atBlockStart() && document()->characterAt(cursor.position() - 1) != QChar::LineSeparator)
        cursor.insertText(QString(QChar::LineSeparator), QTextCharFormat());
    _append_grey_line(figures_text(figures));
}

void ConversationView::show_note(const QString &text)
{
    _before_append();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    if (!cursor.atBlockStart() && document()->characterAt(cursor.position() - 1) != QChar::LineSeparator)
        cursor.insertText(QString(QChar::LineSeparator), QTextCharFormat());
    _append_grey_line(text);
}

QString ConversationView::judged_round_line(const JudgedRound &round)
{
    QString line = judged_round_text(round);
    if (round.figures) line += QStringLiteral(" · ") + figures_text(*round.figures);
    return line;
}

void ConversationView::show_judged_round(const JudgedRound &round)
{
    show_note(judged_round_line(round));
}

void ConversationView::show_context_warning(const QString &model, qint64 needed_tokens, qint64 context_length)
{
    _before_append();
    // In the view's own text colour, so it reads well in every theme.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.insertText(QStringLiteral("⚠ ") + context_warning_text(model, needed_tokens, context_length),
                      bold);
    cursor.insertText(QString(QChar::LineSeparator), QTextCharFormat());
    ensureCursorVisible();
}

void ConversationView::append_block(const QString &html)
{
    _before_append();
    _move_cursor_to_end();
    QTextCursor cursor = textCursor();
    // A block of its own, not glued to the end of the last streamed line, and as far from the
    // block before as the blocks of a full drawing are.
    if (!document()->isEmpty()) {
        QTextBlockFormat spaced;
        spaced.setTopMargin(12);
        cursor.insertBlock(spaced, QTextCharFormat());
    }
    cursor.insertHtml(_with_note_color(html));
    setTextCursor(cursor);
    ensureCursorVisible();
}

void ConversationView::_cut_long_paragraph(QTextCursor &end)
{
    const QTextBlock block = end.block();
    if (block.length() <= CUT_LENGTH) return;
    const QTextLayout *layout = block.layout();
    if (!layout || layout->lineCount() < 2) return;
    const QTextBlockFormat format = block.blockFormat();
    // A margin below the block would open a gap at the cut.
    if (format.bottomMargin() != 0) return;
    const int cut = block.position() + layout->lineAt(layout->lineCount() - 1).textStart();
    if (cut <= block.position()) return;
    // After a line break the block above would end in an empty line: the cut waits for a wrap.
    if (document()->characterAt(cut - 1) == QChar::LineSeparator) return;

    QTextBlockFormat continued = format;
    continued.setTopMargin(0);
    continued.setTextIndent(0);
    continued.setProperty(CUT_PROPERTY, true);
    QTextCursor at(document());
    at.setPosition(cut);
    at.insertBlock(continued, at.charFormat());
    at.setPosition(cut);
    _cuts.append(at);
    _move_cursor_to_end();
}

void ConversationView::_before_append()
{
    _finish_layout();
    _stream->finish();
    settle();
}

void ConversationView::settle()
{
    _stream->flush();
    if (_cuts.isEmpty()) return;
    QTextCursor edit(document());
    edit.beginEditBlock();
    for (qsizetype i = _cuts.size() - 1; i >= 0; --i) {
        QTextCursor &cut = _cuts[i];
        // A cleared or replaced document holds no separator of ours any more.
        if (cut.document() != document()) continue;
        const QTextBlock next = document()->findBlock(cut.position() + 1);
        if (!next.isValid() || next.position() != cut.position() + 1 ||
            !next.blockFormat().boolProperty(CUT_PROPERTY))
            continue;
        cut.deleteChar();
    }
    edit.endEditBlock();
    _cuts.clear();
    _move_cursor_to_end();
}

namespace {

// A message text as it shows until it is drawn as Markdown: its lines in one paragraph.
QString typed_text(const QString &content)
{
    QString text = content;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar &ch : text)
        if (ch == u'\n' || ch == u'\r' || ch == QChar::ParagraphSeparator) ch = QChar::LineSeparator;
    return text;
}

} // namespace

void ConversationView::_show_rendered_session(const QList<Block> &blocks)
{
    _stream->cancel();
    _pending_bodies.clear();
    if (blocks.isEmpty()) {
        show_session_html(QString());
        return;
    }
    _finish_layout();
    _cuts.clear();
    clear();
    const BlockFormats formats =
        sample_formats(*document(), [this](const QString &html) { return _with_note_color(html); });

    // Headers as the typed view draws them; each text first as typed, then as Markdown.
    auto *built = document()->clone(this);
    built->setUndoRedoEnabled(false);
    QTextCursor cursor(built);
    cursor.beginEditBlock();
    QList<PendingBody> bodies;
    bodies.reserve(blocks.size());
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        const Block &block = blocks.at(i);
        if (i == 0) {
            cursor.setBlockFormat(formats.first_header);
            cursor.setBlockCharFormat(formats.first_header_block_char);
        } else {
            cursor.insertBlock(formats.header, formats.header_block_char);
        }
        bool after_break = true;
        const QString speaker = html_text(block.speaker, after_break, false);
        after_break = true;
        const QString timestamp = html_text(block.timestamp, after_break, false);
        if (!speaker.isEmpty()) cursor.insertText(speaker, formats.speaker);
        cursor.insertText(QString(QChar(QChar::LineSeparator)), formats.line_break);
        if (!timestamp.isEmpty()) cursor.insertText(timestamp, formats.timestamp);
        const int start = cursor.position();
        const QString typed = block.content.size() > RENDER_PART
                                  ? typed_text(block.content.left(RENDER_PART)) + QChar(0x2026)
                                  : typed_text(block.content);
        cursor.insertBlock(formats.body, formats.body_block_char);
        cursor.insertText(typed, formats.text);
        QTextCursor range(built);
        // The next message is inserted where this range ends; it must not grow with it.
        range.setKeepPositionOnInsert(true);
        range.setPosition(start);
        range.setPosition(cursor.position(), QTextCursor::KeepAnchor);
        bodies.append({range, QString(QChar(QChar::ParagraphSeparator)) + typed, block.content, nullptr});
    }
    cursor.endEditBlock();
    std::reverse(bodies.begin(), bodies.end());
    _pending_bodies = std::move(bodies);
    // Before the document is shown its edits cost no layout.
    _render_bodies(built, RENDER_AT_ONCE_NS);
    // While texts are drawn, every edit would have the toolkit lay out again all that follows it:
    // that waits until the last text is drawn, and is then done once, in steps.
    _relayout_from = -1;
    new LazyStepHold(built->documentLayout(), [this] { return _layout_pending || rendering(); });
    setDocument(built);
    _laid_out_to = 0;
    _layout_pending = true;
    _end_after_layout = true;
    viewport()->setUpdatesEnabled(false);
    const quint64 drawing = ++_drawing;
    _layout_step(drawing);
    if (rendering()) _next_step([this, drawing] { _render_step(drawing); });
}

void ConversationView::_render_bodies(QTextDocument *target, qint64 budget_ns)
{
    QElapsedTimer clock;
    clock.start();
    // Short texts are drawn in one edit block; a long text's parts are not, since inside one the
    // document does not yet know the tables it was given, which joining a table's rows needs.
    QTextCursor edit(target);
    bool in_block = false;
    const auto block = [&](bool wanted) {
        if (wanted == in_block) return;
        if (wanted)
            edit.beginEditBlock();
        else
            edit.endEditBlock();
        in_block = wanted;
    };
    bool first = true;
    while (!_pending_bodies.isEmpty() && (first || clock.nsecsElapsed() < budget_ns)) {
        PendingBody &body = _pending_bodies.first();
        if (!body.writer) {
            // A view cleared or redrawn meanwhile no longer shows this text.
            if (body.range.document() != target || body.range.selectedText() != body.shown) {
                _pending_bodies.removeFirst();
                continue;
            }
            if (target == document())
                _relayout_from = _relayout_from < 0 ? body.range.selectionStart()
                                                    : std::min(_relayout_from, body.range.selectionStart());
            first = false;
            if (body.content.size() <= RENDER_PART) {
                block(true);
                body.range.removeSelectedText();
                body.range.insertFragment(markdown_fragment(body.content));
                _pending_bodies.removeFirst();
                continue;
            }
            block(false);
            body.range.removeSelectedText();
            body.writer = std::make_shared<MarkdownWriter>();
            body.writer->start(body.range, reference_definitions(body.content));
        } else if (body.writer->document() != target) {
            _pending_bodies.removeFirst();
            continue;
        } else if (target == document()) {
            _relayout_from = _relayout_from < 0 ? body.writer->start_position()
                                                : std::min(_relayout_from, body.writer->start_position());
        }
        // A long text's parts take at most a layout step's time at once, so that its first
        // drawing and the layout of its start stay one short stall together.
        if (!first && clock.nsecsElapsed() >= std::min(budget_ns, LAYOUT_STEP_NS)) break;
        first = false;
        block(false);
        if (body.writer->draw(body.content, true, RENDER_PART)) _pending_bodies.removeFirst();
    }
    block(false);
}

void ConversationView::_render_step(quint64 drawing)
{
    if (drawing != _drawing || !rendering()) return;
    if (_layout_pending) {
        _next_step([this, drawing] { _render_step(drawing); });
        return;
    }
    // The edits lay out only the texts drawn; the step's budget is shared with that layout.
    _render_bodies(document(), LAYOUT_STEP_NS / 2);
    if (rendering()) {
        _next_step([this, drawing] { _render_step(drawing); });
        return;
    }
    if (_relayout_from < 0) return;
    // Every text drawn: what follows the first one changed is laid out anew, in steps. Texts above
    // the end changed height: a view showing its end keeps showing it.
    QScrollBar *bar = verticalScrollBar();
    _end_after_layout = bar->value() >= bar->maximum();
    _laid_out_to = std::exchange(_relayout_from, -1);
    _layout_pending = true;
    viewport()->setUpdatesEnabled(false);
    _layout_step(drawing);
}

void ConversationView::append_message(const Block &block)
{
    if (!_rendered) {
        append_block(block_html(block));
        return;
    }
    _before_append();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    if (!document()->isEmpty()) {
        QTextBlockFormat spaced;
        spaced.setTopMargin(12);
        cursor.insertBlock(spaced, QTextCharFormat());
    }
    cursor.insertHtml(QStringLiteral("<b>%1</b><br><span style=\"color:#7f8a9b;font-size:11px;\">%2</span>")
                          .arg(escape(block.speaker), escape(block.timestamp)));
    append_markdown(cursor, block.content);
    setTextCursor(cursor);
    ensureCursorVisible();
}
