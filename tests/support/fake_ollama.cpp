/*
 * Runs a small HTTP/1.1 server on a free loopback port and answers GET /api/tags and POST
 * /api/chat in the JSON forms of Ollama, as a test has scripted. An acceptor thread gives each
 * accepted connection its own thread, where _serve reads one request, records it, sends the reply
 * through Socket and closes. Scripts, records and the connection list are shared with the test's
 * thread under _mutex; _changed wakes the wait_ methods when a record changes. The read end of
 * _wake_pipe is part of every blocking poll, so the destructor can end all threads without waiting
 * for clients.
 */
#include "support/fake_ollama.h"

#include "core/json.h"

#include <QCryptographicHash>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The same time goes into each rendered chat line, so the same script and model give the same
// bytes.
constexpr char CREATED_AT[] = "2026-01-02T03:04:05.123456789Z";
// Replies are gathered up to this size before a write, unless a delay or raw bytes need their own.
constexpr qsizetype FLUSH_SIZE = 32 * 1024;

using Clock = std::chrono::steady_clock;

// A string in the server's JSON form: non-ASCII as UTF-8, "<", ">" and "&" as \u00XX escapes.
void append_json_string(QByteArray &out, const QString &text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    for (const char c : utf8) {
        // Where char is signed, the bytes of "é" (C3 A9) would be negative, pass the test for <
        // 0x20 and index HEX out of range. As unsigned values they fall through and are copied
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
                out += "\\u00";
                out += HEX[byte >> 4];
                out += HEX[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

QByteArray quoted(const QString &text)
{
    QByteArray out;
    append_json_string(out, text);
    return out;
}

QByteArray error_body(const QString &message)
{
    return "{\"error\":" + quoted(message) + '}';
}

// A scripted status outside this list still gets a complete status line: 418 gives "HTTP/1.1 418
// Unknown".
QByteArray reason_phrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

// Leaves the head open, without the blank line, because the caller still has to say how the body
// is framed: Content-Length in whole_reply, chunked in send_stream.
QByteArray status_head(int status, const QByteArray &content_type)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status) +
           "\r\nContent-Type: " + content_type + "\r\nDate: Fri, 02 Jan 2026 03:04:05 GMT\r\n";
}

QByteArray whole_reply(int status, const QByteArray &content_type, const QByteArray &body)
{
    // The size counts UTF-8 bytes, not characters, as Content-Length requires.
    return status_head(status, content_type) + "Content-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

// The size is written in hex, so 26 bytes start with "1a". Data must not be empty: a chunk of size
// 0 is the mark that ends the body.
QByteArray chunk(const QByteArray &data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

QByteArray tags_body(const QStringList &names)
{
    QByteArray out = "{\"models\":[";
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        const QByteArray name = quoted(names[i]);
        // The digest is derived from the name alone, so a model keeps its digest wherever it
        // stands in the list.
        const QByteArray digest =
            QCryptographicHash::hash(names[i].toUtf8(), QCryptographicHash::Sha256).toHex();
        // Days count down from 28 and start again after 1, which keeps them valid for any list
        // length: entry 0 gets 28, entry 27 gets "01", entry 28 gets 28 again.
        out += "{\"name\":" + name + ",\"model\":" + name + ",\"modified_at\":\"2025-05-" +
               QByteArray::number(28 - i % 28).rightJustified(2, '0') +
               "T08:06:48.639712648-07:00\",\"size\":" + QByteArray::number(2019393189 + i) +
               ",\"digest\":\"" + digest +
               "\",\"details\":{\"parent_model\":\"\",\"format\":\"gguf\",\"family\":\"llama\",\"families\":["
               "\"llama\"],\"parameter_size\":\"3.2B\",\"quantization_level\":\"Q4_K_M\"}}";
    }
    out += "]}";
    return out;
}

// What a wait or a write on a connection ran into.
enum class Outcome { Ok, ClientClosed, ServerStopping };

// Wraps the non-blocking socket of one connection together with the server's wake descriptor. It
// owns neither: _serve closes the socket and the destructor of FakeOllama closes the pipe.
class Socket
{
public:
    Socket(int fd, int wake_fd) : _fd(fd), _wake_fd(wake_fd) {}

    // Waits up to ms (forever when negative) for readable data. Ok: data (or the time is up).
    Outcome wait_readable(int ms, bool *readable)
    {
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
        *readable = false;
        int ready;
        do
            ready = ::poll(fds, 2, ms);
        while (ready < 0 && errno == EINTR);
        // Checked before the client's socket, so a stopping server wins even when request data is
        // waiting. After a timeout both revents are 0 and the result is Ok with *readable false.
        if (fds[1].revents) return Outcome::ServerStopping;
        // A hang-up or an error counts as readable, so that the receive that follows runs into it
        // and reports ClientClosed.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) *readable = true;
        return Outcome::Ok;
    }

    // Reads what is there; ClientClosed at end of stream or on an error.
    Outcome receive(QByteArray &into)
    {
        char buffer[16384];
        const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            into.append(buffer, got);
            return Outcome::Ok;
        }
        // Nothing to read just now is no failure: the buffer stays as it was and the caller polls
        // again. End of stream (got == 0) falls through to ClientClosed.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return Outcome::Ok;
        return Outcome::ClientClosed;
    }

    // Sleeps ms, ending early when the client closes the connection or the server stops.
    Outcome pause(int ms)
    {
        // A fixed deadline, so a poll cut short by a signal goes on with the time left and does
        // not start the whole pause again.
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // The time left is cut to whole milliseconds, so a remainder of 0.9 ms ends the pause.
            // The last check reports a client that left right at the end.
            if (left <= 0) return client_closed() ? Outcome::ClientClosed : Outcome::Ok;
            // POLLIN is not asked for on the client's socket: unread bytes would make poll return
            // at once, over and over, and the pause would spin.
            pollfd fds[2] = {{_fd, POLLRDHUP, 0}, {_wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, int(left));
            if (ready < 0 && errno != EINTR) return Outcome::ClientClosed;
            if (fds[1].revents) return Outcome::ServerStopping;
            if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return Outcome::ClientClosed;
        }
    }

    // Looks without waiting and without reading anything. A client that has shut down just its
    // sending side also counts as closed, because that raises POLLRDHUP.
    bool client_closed()
    {
        pollfd fd = {_fd, POLLRDHUP, 0};
        return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    Outcome send_all(const QByteArray &data)
    {
        qsizetype sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would by default end the whole test process. A send may take part of the
            // data, so the loop goes on from sent.
            const ssize_t n = ::send(_fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return Outcome::ClientClosed;
            // The send buffer is full: the client reads more slowly than the script writes. The
            // wait has no time limit and ends when there is room, the client is gone or the server
            // stops.
            pollfd fds[2] = {{_fd, POLLOUT, 0}, {_wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Outcome::ClientClosed;
            if (fds[1].revents) return Outcome::ServerStopping;
            if (fds[0].revents & (POLLHUP | POLLERR)) return Outcome::ClientClosed;
        }
        return Outcome::Ok;
    }

    // Ends the reply gracefully: no more data from us, then wait briefly for the client to close.
    void finish()
    {
        ::shutdown(_fd, SHUT_WR);
        // Bounds the wait for a client that keeps its side open. Polling in steps of 100 ms lets
        // the loop check this deadline; what still arrives is read and dropped.
        const auto until = Clock::now() + std::chrono::seconds(2);
        QByteArray discard;
        while (Clock::now() < until) {
            bool readable = false;
            if (wait_readable(100, &readable) != Outcome::Ok) return;
            if (readable && receive(discard) != Outcome::Ok) return;
            discard.clear();
        }
    }

private:
    int _fd;
    int _wake_fd;
};

bool parse_request_head(const QByteArray &head, FakeRequest &request)
{
    // Splitting at "\n" leaves a "\r" at the end of each line, which trimmed() removes.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() < 2) return false;
    request.method = first[0];
    request.path = first[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return true;
}

// Reads the model and the messages of a chat body; false with the error text the real server
// would give for a body it refuses.
bool read_chat_request(FakeChatRequest &request, QString &error)
{
    // The parser owns the memory that value and the entries point into, so it has to outlive every
    // read of them.
    simdjson::dom::parser parser;
    try {
        const auto value = parse_json(parser, request.body);
        if (auto model = value["model"]; !model.error() && model.value_unsafe().is_string())
            request.model = json_string(model.value_unsafe());
        if (auto messages = value["messages"]; !messages.error() && messages.value_unsafe().is_array()) {
            const simdjson::dom::array entries = messages.value_unsafe().get_array().value_unsafe();
            for (const auto entry : entries) {
                // An entry without a usable role or content is still appended with that field left
                // as constructed, so the recorded list keeps the length and order of the one sent.
                ChatMessage message;
                if (auto role = entry["role"]; !role.error() && role.value_unsafe().is_string())
                    message.role = json_string(role.value_unsafe());
                if (auto content = entry["content"]; !content.error() && content.value_unsafe().is_string())
                    message.content = json_string(content.value_unsafe());
                request.messages.append(message);
            }
        }
    } catch (const std::exception &) {
        error = QStringLiteral("invalid character in request body");
        return false;
    }
    // An absent model, one that is not a string and an empty one all end here.
    if (request.model.isEmpty()) {
        error = QStringLiteral("model is required");
        return false;
    }
    return true;
}

} // namespace

// Without the done line the stream still ends as proper HTTP, but no line in it says that the
// answer is complete. error_after and dropped_after build on that form.
FakeChatReply FakeChatReply::stream(const QStringList &pieces, bool send_done)
{
    FakeChatReply reply;
    for (const QString &piece : pieces)
        reply.lines.append(FakeLine::piece(piece));
    if (send_done) reply.lines.append(FakeLine::done());
    return reply;
}

FakeChatReply FakeChatReply::failure(int status, const QString &message)
{
    FakeChatReply reply;
    reply.status = status;
    reply.error = message;
    return reply;
}

FakeChatReply FakeChatReply::error_after(const QStringList &pieces, const QString &message)
{
    FakeChatReply reply = stream(pieces, false);
    reply.lines.append(FakeLine::error(message));
    return reply;
}

// The pieces go out as usual; drop_connection then makes send_stream leave out the closing chunk
// and _serve close at once, so the client sees the body break off.
FakeChatReply FakeChatReply::dropped_after(const QStringList &pieces)
{
    FakeChatReply reply = stream(pieces, false);
    reply.drop_connection = true;
    return reply;
}

// Names match whatever their case and the first match wins. An absent header and an empty one both
// give an empty value; has_header tells them apart.
QByteArray FakeRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

bool FakeRequest::has_header(const QByteArray &name) const
{
    for (const auto &entry : headers)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Held by pointer in the list, so its address stays the same while its thread works on a reference
// to it, also when the list changes around it.
struct FakeOllama::Connection
{
    int fd = -1;
    std::thread thread;
    bool finished = false; // guarded by FakeOllama::_mutex
};

FakeOllama::FakeOllama()
{
    _default_reply = FakeChatReply::stream({QStringLiteral("Fake reply.")});
    if (::pipe2(_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("fake server: pipe failed");
    _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so several servers can run side by side.
    // getsockname then reads back the chosen port for base_url.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(_listen_fd, 128) != 0 ||
        ::getsockname(_listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("fake server: could not listen on 127.0.0.1");
    _port = ntohs(address.sin_port);
    // Started last, because the loop uses the wake pipe and the listening socket from its first
    // step.
    _acceptor = std::thread([this] { _accept_loop(); });
}

FakeOllama::~FakeOllama()
{
    _stopping = true;
    // Never read: the pipe stays readable, so every poll of every thread wakes at once.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake_pipe[1], &byte, 1);
    // The acceptor goes first: once it has ended, nothing can add to _connections, and the swap
    // below takes in every remaining thread.
    _acceptor.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(_mutex);
        connections.swap(_connections);
    }
    // Joined without _mutex, since each _serve needs that lock for its last step and would
    // otherwise never end. The descriptors are closed after the joins because the threads poll
    // them until then.
    for (auto &connection : connections)
        connection->thread.join();
    ::close(_listen_fd);
    ::close(_wake_pipe[0]);
    ::close(_wake_pipe[1]);
}

QString FakeOllama::base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

void FakeOllama::set_models(const QStringList &names)
{
    std::lock_guard lock(_mutex);
    _models = names;
}

// A status other than 0 makes /api/tags answer with that status and message, ahead of any set body
// or model list; 0 goes back to those.
void FakeOllama::set_tags_error(int status, const QString &message)
{
    std::lock_guard lock(_mutex);
    _tags_status = status;
    _tags_error = message;
}

// The body is sent as it stands in place of the generated list, even when it is empty but not
// null. A null QByteArray brings the generated list back.
void FakeOllama::set_tags_body(const QByteArray &body)
{
    std::lock_guard lock(_mutex);
    _tags_body = body;
}

void FakeOllama::set_tags_delay(int ms)
{
    std::lock_guard lock(_mutex);
    _tags_delay_ms = ms;
}

// While a handler is set, the queue and the default reply stay untouched. It runs on connection
// threads, so requests that overlap can call it at the same time.
void FakeOllama::set_chat_handler(std::function<FakeChatReply(const FakeChatRequest &)> handler)
{
    std::lock_guard lock(_mutex);
    _handler = std::move(handler);
}

// Each queued reply serves one chat request, in order; once the queue is empty the default reply
// takes over.
void FakeOllama::queue_chat_replies(const QList<FakeChatReply> &replies)
{
    std::lock_guard lock(_mutex);
    _queue += replies;
}

void FakeOllama::set_default_chat_reply(const FakeChatReply &reply)
{
    std::lock_guard lock(_mutex);
    _default_reply = reply;
}

// Returned by value under the lock, so the caller holds a snapshot while connection threads go on
// appending.
QList<FakeRequest> FakeOllama::requests() const
{
    std::lock_guard lock(_mutex);
    return _requests;
}

QList<QByteArray> FakeOllama::chat_bodies() const
{
    std::lock_guard lock(_mutex);
    QList<QByteArray> bodies;
    for (const FakeChatRequest &request : _chat_requests)
        bodies.append(request.body);
    return bodies;
}

QList<FakeChatRequest> FakeOllama::chat_requests() const
{
    std::lock_guard lock(_mutex);
    return _chat_requests;
}

int FakeOllama::chat_count() const
{
    std::lock_guard lock(_mutex);
    return int(_chat_requests.size());
}

int FakeOllama::cut_off_count() const
{
    std::lock_guard lock(_mutex);
    return _cut_off;
}

// The sequence is the request's index in chat_requests(). A number not yet reached also gives
// Running, so that value does not prove that the request has arrived.
FakeStreamEnd FakeOllama::chat_end(int sequence) const
{
    std::lock_guard lock(_mutex);
    return _chat_ends.value(sequence, FakeStreamEnd::Running);
}

// Returns true as soon as at least count chat requests are recorded, or false when the time is up.
// A request is recorded before its reply is chosen, so this can return while the reply is still to
// come.
bool FakeOllama::wait_for_chat_count(int count, int timeout_ms) const
{
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return _chat_requests.size() >= count; });
}

bool FakeOllama::wait_for_cut_off(int count, int timeout_ms) const
{
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return _cut_off >= count; });
}

// Also true at once when no client has connected yet, so wait for the expected request first. A
// connection counts as open until its socket is closed, which is later than the moment chat_end
// changes from Running.
bool FakeOllama::wait_until_idle(int timeout_ms) const
{
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return _open_connections == 0; });
}

QByteArray FakeOllama::render_line(const FakeLine &line, const QString &model)
{
    // Raw bytes go out exactly as given, with no line end added, so a script can send broken JSON
    // or split a line in two.
    if (line.kind == FakeLine::Kind::Bytes) return line.bytes;
    if (line.kind == FakeLine::Kind::Error) return error_body(line.text) + '\n';
    QByteArray out = "{\"model\":";
    append_json_string(out, model);
    out += ",\"created_at\":\"";
    out += CREATED_AT;
    out += "\",\"message\":{\"role\":\"assistant\",\"content\":";
    switch (line.kind) {
    // The text goes into "thinking" and "content" stays empty, so a client that reads just the
    // content shows nothing for this line.
    case FakeLine::Kind::Thinking:
        out += "\"\",\"thinking\":";
        append_json_string(out, line.text);
        out += "},\"done\":false}\n";
        break;
    case FakeLine::Kind::Done:
        append_json_string(out, line.text);
        // The figures are fixed, with durations in nanoseconds: 298 tokens in 4.799921 s make 62.1
        // tokens/s, and the load takes about 2 ms.
        out += "},\"done_reason\":\"stop\",\"done\":true,\"total_duration\":5191566416,\"load_duration\":"
               "2154458,\"prompt_eval_count\":26,\"prompt_eval_duration\":383809000,\"eval_count\":298,"
               "\"eval_duration\":4799921000}\n";
        break;
    default:
        append_json_string(out, line.text);
        out += "},\"done\":false}\n";
    }
    return out;
}

void FakeOllama::_accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents || _stopping) return;
        // Also reached when a signal interrupts poll: revents is still 0 and the loop polls again.
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // Small writes leave at once and are not held back to be joined with later ones, so the
        // client sees lines at the pace the script sets.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Called before the lock below is taken, because it locks _mutex itself.
        _reap_finished();
        std::lock_guard lock(_mutex);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection &ref = *connection;
        ++_open_connections;
        _connections.push_back(std::move(connection));
        // Still under _mutex: _serve needs the lock to set finished, so _reap_finished cannot find
        // this entry finished before its thread member is assigned.
        ref.thread = std::thread([this, &ref] { _serve(ref); });
    }
}

void FakeOllama::_reap_finished()
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _connections.begin(); it != _connections.end();) {
            // Taken before the splice, which moves this node into the other list; stepping on from
            // it afterwards would walk the wrong list.
            auto next = std::next(it);
            if ((*it)->finished) finished.splice(finished.end(), _connections, it);
            it = next;
        }
    }
    // These threads have done their last locked step, so the joins are short, and _mutex is free
    // for the others meanwhile.
    for (auto &connection : finished)
        connection->thread.join();
}

void FakeOllama::_record_end(int sequence, FakeStreamEnd end)
{
    std::lock_guard lock(_mutex);
    _chat_ends[sequence] = end;
    if (end == FakeStreamEnd::CutOff) ++_cut_off;
    _changed.notify_all();
}

FakeChatReply FakeOllama::_next_chat_reply(const FakeChatRequest &request)
{
    std::function<FakeChatReply(const FakeChatRequest &)> handler;
    {
        std::lock_guard lock(_mutex);
        if (!_handler) {
            if (!_queue.isEmpty()) return _queue.takeFirst();
            return _default_reply;
        }
        // Copied so that it runs without the lock: a handler may call methods such as
        // chat_count(), and a slow one does not hold up other connections.
        handler = _handler;
    }
    return handler(request);
}

namespace {

// Reads one request (head and Content-Length body). False when the client or the server gave up.
bool read_request(Socket &socket, FakeRequest &request)
{
    QByteArray data;
    qsizetype head_end = -1;
    qsizetype body_length = 0;
    for (;;) {
        if (head_end < 0) {
            head_end = data.indexOf("\r\n\r\n");
            if (head_end >= 0) {
                if (!parse_request_head(data.left(head_end), request)) return false;
                // Without a Content-Length header this is 0, and the request is complete once its
                // head is.
                body_length = request.header("Content-Length").toLongLong();
                // From here on data holds body bytes alone; the 4 is the length of the blank-line
                // mark. Body bytes that came along with the head are kept.
                data.remove(0, head_end + 4);
                // Such a client holds its body back until it gets this interim answer or gives up
                // waiting for it.
                if (request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0 &&
                    socket.send_all("HTTP/1.1 100 Continue\r\n\r\n") != Outcome::Ok)
                    return false;
            }
        }
        if (head_end >= 0 && data.size() >= body_length) {
            request.body = data.left(body_length);
            return true;
        }
        bool readable = false;
        if (socket.wait_readable(-1, &readable) != Outcome::Ok) return false;
        if (readable && socket.receive(data) != Outcome::Ok) return false;
    }
}

// Sends a 200 chat stream as scripted.
FakeStreamEnd send_stream(Socket &socket, const FakeChatReply &reply, const QString &model)
{
    const QByteArray head = status_head(200, "application/x-ndjson") + "Transfer-Encoding: chunked\r\n\r\n";
    QByteArray out;
    bool head_sent = false;
    auto to_end = [](Outcome outcome) {
        return outcome == Outcome::ServerStopping ? FakeStreamEnd::Stopped : FakeStreamEnd::CutOff;
    };
    auto flush = [&]() {
        // A write to a client that has just left can still succeed, so the connection is checked
        // first; otherwise a cut-off stream could be recorded as Completed.
        if (socket.client_closed()) return Outcome::ClientClosed;
        const Outcome outcome = socket.send_all(out);
        out.clear();
        return outcome;
    };
    auto pause = [&](int ms) {
        if (ms <= 0) return Outcome::Ok;
        // Lines gathered so far go out before the sleep, or the client would get them late,
        // together with the next one.
        if (!out.isEmpty())
            if (const Outcome outcome = flush(); outcome != Outcome::Ok) return outcome;
        return socket.pause(ms);
    };
    for (const FakeLine &line : reply.lines) {
        // A line's own delay wins even when it is 0; a negative one stands for the delay of the
        // whole reply.
        const int delay_ms = line.delay_ms >= 0 ? line.delay_ms : reply.delay_ms;
        if (const Outcome outcome = pause(delay_ms); outcome != Outcome::Ok) return to_end(outcome);
        // The head waits for the first line's delay, so with a slow first line the client does not
        // even have a status until then.
        if (!head_sent) {
            out += head;
            head_sent = true;
        }
        out += chunk(FakeOllama::render_line(line, model));
        // Lines without a delay are gathered and share a write. A delayed line is sent on its own,
        // and raw bytes are flushed at once so that the next line does not join their write.
        if (delay_ms > 0 || line.kind == FakeLine::Kind::Bytes || out.size() >= FLUSH_SIZE)
            if (const Outcome outcome = flush(); outcome != Outcome::Ok) return to_end(outcome);
    }
    // A reply without lines still waits its delay and sends its head, giving a 200 with an empty
    // body.
    if (!head_sent) {
        if (const Outcome outcome = pause(reply.delay_ms); outcome != Outcome::Ok) return to_end(outcome);
        out += head;
    }
    // Without this last chunk the client can tell that the body was broken off. A scripted drop
    // still counts as Completed, as all that was scripted went out; CutOff means that the client
    // left first.
    if (!reply.drop_connection) out += "0\r\n\r\n";
    if (const Outcome outcome = flush(); outcome != Outcome::Ok) return to_end(outcome);
    return FakeStreamEnd::Completed;
}

} // namespace

void FakeOllama::_serve(Connection &connection)
{
    Socket socket(connection.fd, _wake_pipe[0]);
    FakeRequest request;
    bool graceful = true;
    if (read_request(socket, request)) {
        {
            std::lock_guard lock(_mutex);
            _requests.append(request);
        }
        if (request.method == "GET" && request.path == "/api/tags") {
            int status, delay_ms;
            QString error;
            QByteArray body;
            QStringList models;
            {
                // The whole setup is copied in one go, so a setter called during the delay does
                // not change this reply, and the lock is not held while sleeping or sending.
                std::lock_guard lock(_mutex);
                status = _tags_status;
                error = _tags_error;
                body = _tags_body;
                models = _models;
                delay_ms = _tags_delay_ms;
            }
            if (delay_ms <= 0 || socket.pause(delay_ms) == Outcome::Ok) {
                if (status)
                    socket.send_all(
                        whole_reply(status, "application/json; charset=utf-8", error_body(error)));
                else
                    socket.send_all(whole_reply(200, "application/json; charset=utf-8",
                                                body.isNull() ? tags_body(models) : body));
            }
        } else if (request.method == "POST" && request.path == "/api/chat") {
            FakeChatRequest chat;
            chat.body = request.body;
            QString error;
            const bool readable = read_chat_request(chat, error);
            {
                std::lock_guard lock(_mutex);
                // The sequence is the index in both lists, which grow together under one lock;
                // _record_end relies on that to find its entry.
                chat.sequence = int(_chat_requests.size());
                _chat_requests.append(chat);
                _chat_ends.append(FakeStreamEnd::Running);
                _changed.notify_all();
            }
            // A body that is refused gets a 400 and uses up no queued reply, though the request is
            // already recorded and counted.
            FakeChatReply reply = readable ? _next_chat_reply(chat) : FakeChatReply::failure(400, error);
            FakeStreamEnd end = FakeStreamEnd::Completed;
            if (reply.status != 200) {
                if (reply.delay_ms > 0 && socket.pause(reply.delay_ms) != Outcome::Ok)
                    end = FakeStreamEnd::CutOff;
                else if (socket.send_all(whole_reply(reply.status, "application/json; charset=utf-8",
                                                     error_body(reply.error))) != Outcome::Ok)
                    end = FakeStreamEnd::CutOff;
            } else {
                end = send_stream(socket, reply, chat.model);
                graceful = !reply.drop_connection;
            }
            // The branch for failure replies reports every broken wait or write as CutOff. When
            // the server itself is stopping that is corrected here, so cut_off_count does not
            // blame the client.
            if (end == FakeStreamEnd::CutOff && _stopping) end = FakeStreamEnd::Stopped;
            _record_end(chat.sequence, end);
        } else {
            socket.send_all(whole_reply(404, "text/plain", "404 page not found"));
        }
    }
    // Skipped for a scripted drop, where the client must see the end at once, and while stopping,
    // where the wait would hold up the destructor.
    if (graceful && !_stopping) socket.finish();
    ::close(connection.fd);
    // The socket is closed before the count goes down, so wait_until_idle returns with the
    // connections really closed. After finished is set the thread touches nothing but the server's
    // own members, and the entry is freed after its join.
    std::lock_guard lock(_mutex);
    connection.finished = true;
    --_open_connections;
    _changed.notify_all();
}
