#pragma once

#include "core/server/ollama_client.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// One line (or raw bytes) of a streamed chat reply, rendered in the real server's wire form when sent.
struct FakeLine
{
    enum class Kind {
        Piece,    // {"model":..,"created_at":..,"message":{"role":"assistant","content":text},"done":false}
        Thinking, // the same with "content":"" and "thinking":text
        Done,     // the last line: "content":text (usually ""), "done_reason", "done":true, the figures
        Error,    // {"error":text}
        Bytes,    // raw bytes sent as they are (no line feed added), as one chunk of their own
    };
    Kind kind = Kind::Piece;
    QString text;
    QByteArray bytes;
    // Waited before this line; negative: the reply's delay_ms.
    int delay_ms = -1;
    // The done line's "done_reason" and figures (DEFAULT_FIGURES unless set).
    TurnFigures figures = DEFAULT_FIGURES;

    static inline const TurnFigures DEFAULT_FIGURES{
        QStringLiteral("stop"), 5191566416, 2154458, 26, 383809000, 298, 4799921000};

    static FakeLine piece(const QString &text) { return {Kind::Piece, text, {}}; }
    static FakeLine thinking(const QString &text) { return {Kind::Thinking, text, {}}; }
    static FakeLine done(const QString &text = QString()) { return {Kind::Done, text, {}}; }
    // A done line with these figures, e.g. done_reason "length" for a reply cut at the length limit.
    static FakeLine done_with(const TurnFigures &figures)
    {
        FakeLine line{Kind::Done, {}, {}};
        line.figures = figures;
        return line;
    }
    static FakeLine error(const QString &text) { return {Kind::Error, text, {}}; }
    static FakeLine bytes_as_is(const QByteArray &bytes) { return {Kind::Bytes, {}, bytes}; }
    // A raw line: the bytes followed by a line feed.
    static FakeLine raw(const QByteArray &line) { return {Kind::Bytes, {}, line + '\n'}; }

    FakeLine &after(int ms)
    {
        delay_ms = ms;
        return *this;
    }
};

// What the fake server does with one chat request.
struct FakeChatReply
{
    // Anything but 200: sent at once with {"error":error} as application/json, nothing streamed.
    int status = 200;
    QString error;
    // The lines of a 200 reply, in order. The status line and headers go out together with the
    // first line (or at the end when there is none), as the real server does after loading a model.
    QList<FakeLine> lines;
    // Waited before each line that has no delay of its own (and before the status line of a reply
    // without lines, or before an error status).
    int delay_ms = 0;
    // After the lines: end the chunked body cleanly, or close the connection without ending it.
    bool drop_connection = false;

    // Pieces followed by the done line (or not).
    static FakeChatReply stream(const QStringList &pieces, bool send_done = true);
    // A thinking model: thinking lines first (content ""), then the reply's pieces and the done line.
    static FakeChatReply thinking_then(const QStringList &thoughts, const QStringList &pieces);
    // An error status before streaming, e.g. 404 "model 'x' not found".
    static FakeChatReply failure(int status, const QString &message);
    // Pieces, then an error line and a clean end without done (a failure after streaming began).
    static FakeChatReply error_after(const QStringList &pieces, const QString &message);
    // Pieces, then the connection drops in the middle of the body.
    static FakeChatReply dropped_after(const QStringList &pieces);
    // A judge's verdict as one clean JSON object, streamed in a few pieces as a model writes it.
    static FakeChatReply verdict(const QString &status, double confidence, const QString &summary = QString(),
                                 const QString &disagreement = QString());
    // The JSON text of such a verdict.
    static QString verdict_text(const QString &status, double confidence, const QString &summary = QString(),
                                const QString &disagreement = QString());

    FakeChatReply &with_delay(int ms)
    {
        delay_ms = ms;
        return *this;
    }
};

// Every request the fake server received, chat or not.
struct FakeRequest
{
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers; // names and values as sent, in order
    QByteArray body;

    // The value of the first header of that name (case-insensitive); empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool has_header(const QByteArray &name) const;
};

// One chat request as the handler sees it.
struct FakeChatRequest
{
    int sequence = 0;      // 0 for the first chat request of this server, then 1, 2, ...
    QString model;         // the body's "model" member
    ChatMessages messages; // the body's "messages" (entries with text "role" and "content")
    QByteArray body;       // raw bytes as received
    QByteArray options;    // the body's "options" object as sent (minified); empty when absent
    qint64 num_ctx = 0;    // its "num_ctx"; 0 when absent
    QByteArray format;     // the body's "format" member as sent (minified); empty when absent
    QByteArray keep_alive; // the body's "keep_alive" as sent (minified); empty when absent
};

// How the fake server holds models in memory, as the real one does: loads that take time, a
// keep-alive after every request, a prompt cache per loaded model, and room for so many models.
struct FakeRuntime
{
    int load_ms = 0;               // a load takes this long (the request waits, silent)
    qint64 keep_alive_ms = 300000; // the server's default stay after a request (OLLAMA_KEEP_ALIVE)
    int max_loaded = 0;            // room for this many models at once; 0: no limit
    qint64 default_num_ctx = 4096; // the window a request without "num_ctx" gets
    // The done line's load_duration and prompt_eval_count tell what really happened (otherwise
    // the scripted figures are sent as they are).
    bool report_figures = true;
    // Chat requests served at once (OLLAMA_NUM_PARALLEL, 1 by default); the others wait in a queue
    // of at most max_queue (OLLAMA_MAX_QUEUE), beyond which the server answers 503.
    int parallel = 1;
    int max_queue = 512;
};

// When a chat request arrived, began to be served (after the queue) and ended, in ms since the
// server started; -1 while not yet.
struct FakeChatTimes
{
    qint64 arrived = -1;
    qint64 began = -1;
    qint64 ended = -1;
};

// A model the fake server holds in memory.
struct FakeLoaded
{
    QString model;
    qint64 num_ctx = 0;
    qint64 expires_in_ms = 0; // from now; negative: never
    bool busy = false;
};

// What /api/show answers for a known model, in the real server's form.
struct FakeModelDetails
{
    QString architecture = QStringLiteral("llama");
    qint64 context_length = 131072; // 0: "model_info" has no context length
    qint64 num_ctx = 0;             // the Modelfile's, in "parameters"; 0: no such line
    QStringList capabilities = {QStringLiteral("completion"), QStringLiteral("tools")};
};

// How a chat reply ended on the server's side.
enum class FakeStreamEnd {
    Running,   // still being sent
    Completed, // every line sent and the body ended as scripted (or dropped as scripted)
    CutOff,    // the client closed the connection before the reply was fully sent
    Stopped,   // the server shut down while sending
};

// A stand-in for the model server on 127.0.0.1 and an ephemeral port, speaking HTTP/1.1 as the real
// one does for GET /api/tags, POST /api/show and POST /api/chat. Accepts on its own thread and serves every
// connection on a thread of its own, so a model list and a chat stream can run at once. All
// configuration and inspection methods are thread-safe. The destructor interrupts every reply
// in progress (delays included) and joins all threads.
class FakeOllama
{
public:
    FakeOllama();
    ~FakeOllama();
    FakeOllama(const FakeOllama &) = delete;
    FakeOllama &operator=(const FakeOllama &) = delete;

    quint16 port() const { return _port; }
    QString base_url() const;

    // /api/tags lists these names in this order (the real server lists newest first).
    void set_models(const QStringList &names);
    // /api/tags answers this status with {"error":message} instead; status 0 turns it off.
    void set_tags_error(int status, const QString &message);
    // /api/tags answers 200 with exactly this body (for malformed or unusual lists); null turns it off.
    void set_tags_body(const QByteArray &body);
    // Waited before /api/tags answers.
    void set_tags_delay(int ms);
    // /api/show answers for this model; any other name is unknown (404 "model 'NAME' not found").
    void set_model_details(const QString &name, const FakeModelDetails &details);
    int show_count() const;

    // Chat replies come from the handler when one is set (it runs on a connection thread and
    // must be thread-safe), otherwise from the queue, otherwise from the default reply.
    void set_chat_handler(std::function<FakeChatReply(const FakeChatRequest &)> handler);
    void queue_chat_replies(const QList<FakeChatReply> &replies);
    // Initially stream({"Fake reply."}).
    void set_default_chat_reply(const FakeChatReply &reply);
    // A judge: requests naming this model are answered from its own queue, in order, before any
    // handler or the shared queue; once it is empty they are served like any other request.
    void queue_model_replies(const QString &model, const QList<FakeChatReply> &replies);

    // Simulates loads, expiry, the prompt cache and the memory limit (the wire facts hold anyway:
    // load-only requests, /api/ps, /api/version, with the default runtime and no delays).
    void set_runtime(const FakeRuntime &runtime);
    // Loads so far (all models, or one), and what is in memory now.
    int load_count(const QString &model = QString()) const;
    QList<FakeLoaded> loaded() const;
    // /api/version answers this.
    void set_version(const QString &version);
    // Load-only chat requests (no messages), in arrival order; they are not among chat_requests().
    QList<FakeChatRequest> load_requests() const;
    // Stops the server as a crash would: no more connections, every reply in progress cut off.
    void stop();

    QList<FakeRequest> requests() const;
    QList<QByteArray> chat_bodies() const;
    QList<FakeChatRequest> chat_requests() const;
    int chat_count() const;
    int cut_off_count() const;
    // How chat reply number `sequence` ended so far; Running also for an unknown number.
    FakeStreamEnd chat_end(int sequence) const;
    // When each chat request arrived, was served and ended, by sequence number.
    QList<FakeChatTimes> chat_times() const;

    // Wait (up to timeout_ms) until that many chat requests arrived / replies were cut off /
    // every connection has been closed. Return whether it happened.
    bool wait_for_chat_count(int count, int timeout_ms = 5000) const;
    bool wait_for_cut_off(int count, int timeout_ms = 5000) const;
    bool wait_until_idle(int timeout_ms = 5000) const;

    // Renders the lines of a reply as the wire bytes of the body (before chunking), for tests
    // that need the exact stream the client parsed, and for measuring the sender alone.
    static QByteArray render_line(const FakeLine &line, const QString &model);

private:
    struct Connection;
    struct Resident;
    // Makes the model resident with that window (loading it, evicting an idle one when there is no
    // room, waiting while there is none); marks it busy. Returns the load's duration in ms, or -1
    // when the wait was cut short.
    qint64 _make_resident(const QString &model, qint64 num_ctx, int wake_fd, int fd);
    void _release(const QString &model, const QByteArray &keep_alive, const QString &prompt);
    // Waits for a place among the requests served at once: 1 once it has one, 0 when the queue is
    // full, -1 when the wait was cut short.
    int _take_place(int wake_fd, int fd);
    void _leave_place();
    qint64 _now_ms() const;
    void _expire_locked();
    // Tokens of the prompt that the cache of the resident model does not cover; the prompt is kept.
    qint64 _evaluate_prompt(const QString &model, const QString &prompt);
    void _accept_loop();
    void _serve(Connection &connection);
    void _reap_finished();
    void _record_end(int sequence, FakeStreamEnd end);
    FakeChatReply _next_chat_reply(const FakeChatRequest &request);

    int _listen_fd = -1;
    int _wake_pipe[2] = {-1, -1};
    quint16 _port = 0;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::list<std::unique_ptr<Connection>> _connections;
    QStringList _models;
    int _tags_status = 0;
    QString _tags_error;
    QByteArray _tags_body;
    int _tags_delay_ms = 0;
    QHash<QString, FakeModelDetails> _details;
    int _show_count = 0;
    std::function<FakeChatReply(const FakeChatRequest &)> _handler;
    QList<FakeChatReply> _queue;
    QHash<QString, QList<FakeChatReply>> _model_queues;
    FakeChatReply _default_reply;
    QList<FakeRequest> _requests;
    QList<FakeChatRequest> _chat_requests;
    QList<FakeStreamEnd> _chat_ends;
    QList<FakeChatTimes> _chat_times;
    int _serving = 0;
    int _queued = 0;
    std::chrono::steady_clock::time_point _started = std::chrono::steady_clock::now();
    int _cut_off = 0;
    int _open_connections = 0;
    FakeRuntime _runtime;
    bool _runtime_set = false;
    QString _version = QStringLiteral("0.6.8");
    std::list<std::unique_ptr<Resident>> _residents;
    QHash<QString, int> _loads;
    QList<FakeChatRequest> _load_requests;
    bool _stopped = false;
};
