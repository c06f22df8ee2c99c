#include "core/store/search_index.h"

#include "core/errors.h"
#include "core/store/atomic_file.h"
#include "core/store/file_buffer.h"
#include "core/store/file_names.h"
#include "core/text.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <optional>
#include <sqlite3.h>
#include <string_view>
#include <thread>
#include <tuple>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/utext.h>
#include <unordered_map>
#include <unordered_set>

namespace {

// Raised when the new layout of the index or the rules of its words change: an index file of
// another version is replaced.
constexpr int INDEX_VERSION = 2;

// A batch is committed, and progress reported, after this many files or this long.
constexpr qsizetype BATCH_FILES = 256;
constexpr qint64 BATCH_MS = 250;

// How long a write waits for another connection's lock, in steps that start short (most locks
// last a moment), and after how long of it the update is asked whether to go on.
constexpr int BUSY_WAIT_MS = 5000;
constexpr int BUSY_STEPS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
constexpr int BUSY_ASK_AFTER_MS = 50;

enum class Kind {
    Separator,
    Letter, // part of a word
    Mark,   // part of a word it follows; alone it is nothing
    Alone,  // a word of its own
};

Kind kind_of(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ? Kind::Letter
                                                                                          : Kind::Separator;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other: {
        const QChar::Script script = QChar::script(c);
        return script == QChar::Script_Han || script == QChar::Script_Hiragana ||
                       script == QChar::Script_Katakana
                   ? Kind::Alone
                   : Kind::Letter;
    }
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return Kind::Letter;
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return Kind::Mark;
    case QChar::Symbol_Other:
        return Kind::Alone;
    default:
        return Kind::Separator;
    }
}

// Calls word(view) for each word of a piece of text: runs of letters and digits with their marks,
// an ideograph, a kana or a symbol alone. The cut inside an ICU word ("can't", "3.14") keeps words
// free of the characters the index's tokenizer separates at.
template <typename Word> void split_segment(QStringView text, Word &&word)
{
    const qsizetype size = text.size();
    const QChar *units = text.data();
    qsizetype start = -1; // of the word being read
    for (qsizetype i = 0; i < size;) {
        char32_t c = units[i].unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < size && units[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(units[i], units[i + 1]);
            width = 2;
        }
        switch (kind_of(c)) {
        case Kind::Letter:
            if (start < 0) start = i;
            break;
        case Kind::Mark:
            break;
        case Kind::Alone:
            if (start >= 0) word(text.sliced(start, i - start));
            start = -1;
            word(text.sliced(i, width));
            break;
        case Kind::Separator:
            if (start >= 0) word(text.sliced(start, i - start));
            start = -1;
            break;
        }
        i += width;
    }
    if (start >= 0) word(text.sliced(start));
}

bool is_ascii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// ICU's word boundaries, with the dictionaries that Thai, Lao, Khmer and Myanmar need, since
// their words have no spaces between them. One iterator per thread: making one costs far more
// than a text.
icu::BreakIterator *word_breaks()
{
    thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode error = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), error));
        return U_SUCCESS(error) ? std::move(made) : nullptr;
    }();
    return breaks.get();
}

// Letters of the scripts written without spaces between words, which only ICU's dictionaries
// split into words.
bool needs_dictionary(QStringView run)
{
    for (const QChar c : run) {
        if (c.unicode() < 0x0E00) continue;
        switch (QChar::script(c.unicode())) {
        case QChar::Script_Thai:
        case QChar::Script_Lao:
        case QChar::Script_Khmer:
        case QChar::Script_Myanmar:
        case QChar::Script_TaiTham:
        case QChar::Script_TaiViet:
        case QChar::Script_NewTaiLue:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Calls word(view) for each word of a run of letters, cut at ICU's word boundaries.
template <typename Word> void split_with_dictionary(QStringView run, Word &word)
{
    icu::BreakIterator *breaks = run.size() > INT32_MAX ? nullptr : word_breaks();
    UErrorCode error = U_ZERO_ERROR;
    UText source = UTEXT_INITIALIZER;
    if (breaks) {
        utext_openUChars(&source, reinterpret_cast<const UChar *>(run.utf16()), int64_t(run.size()), &error);
        breaks->setText(&source, error);
    }
    if (!breaks || U_FAILURE(error)) {
        utext_close(&source);
        word(run);
        return;
    }
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next())
        split_segment(run.sliced(start, end - start), word);
    // The iterator must not keep the text it no longer owns.
    breaks->setText(icu::UnicodeString());
    utext_close(&source);
}

// Calls word(view) for each word of a folded text, in order. The plain cut at everything that is
// no letter, digit or mark finds the words of every script that writes spaces between them, as
// ICU's word boundaries would, and much faster; the runs of the other scripts go to ICU.
template <typename Word> void for_each_word(QStringView text, Word word)
{
    split_segment(text, [&word](QStringView run) {
        if (run.front().unicode() < 0x80 && run.back().unicode() < 0x80 && is_ascii(run))
            word(run);
        else if (needs_dictionary(run))
            split_with_dictionary(run, word);
        else
            word(run);
    });
}

QString from_icu(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

icu::UnicodeString icu_alias(QStringView text)
{
    return icu::UnicodeString(false, reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
}

// Combining accents of the scripts that write them over letters (Latin, Greek, Cyrillic): the
// marks of Thai, Devanagari and the like are letters of their words and stay.
bool is_accent(char16_t unit)
{
    return (unit >= 0x0300 && unit <= 0x036F) || (unit >= 0x1AB0 && unit <= 0x1AFF) ||
           (unit >= 0x1DC0 && unit <= 0x1DFF) || (unit >= 0x20D0 && unit <= 0x20FF) ||
           (unit >= 0xFE20 && unit <= 0xFE2F);
}

QString quoted(QStringView word)
{
    // A word holds no quotation mark; doubling one is FTS5's escape all the same.
    QString text = word.toString();
    text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

struct CorruptIndex
{
};

// Statements and the connection, closed in reverse order.
class Statement
{
public:
    Statement() = default;
    Statement(sqlite3 *db, const char *sql) : _db(db)
    {
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &_statement, nullptr);
        if (rc != SQLITE_OK) fail(db, rc, "prepare");
    }
    ~Statement() { sqlite3_finalize(_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(Statement &&other) noexcept
    {
        std::swap(_db, other._db);
        std::swap(_statement, other._statement);
        return *this;
    }

    Statement &bind(int at, qint64 value)
    {
        check(sqlite3_bind_int64(_statement, at, value));
        return *this;
    }
    Statement &bind(int at, const QByteArray &text)
    {
        check(sqlite3_bind_text(_statement, at, text.constData(), int(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bind(int at, const QString &text) { return bind(at, text.toUtf8()); }
    // The words are kept as a blob: they are never compared as text.
    Statement &bind_blob(int at, const QByteArray &bytes)
    {
        check(sqlite3_bind_blob(_statement, at, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }

    // True while a row is there to read.
    bool step()
    {
        const int rc = sqlite3_step(_statement);
        if (rc == SQLITE_ROW) return true;
        sqlite3_reset(_statement);
        if (rc != SQLITE_DONE) fail(_db, rc, "step");
        return false;
    }
    void run()
    {
        while (step()) {
        }
        sqlite3_clear_bindings(_statement);
    }
    void reset()
    {
        sqlite3_reset(_statement);
        sqlite3_clear_bindings(_statement);
    }

    qint64 integer(int column) const { return sqlite3_column_int64(_statement, column); }
    QByteArray bytes(int column) const
    {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(_statement, column));
        return QByteArray(data, sqlite3_column_bytes(_statement, column));
    }
    QString text(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_statement, column));
        return from_utf8(
            std::string_view(data ? data : "", size_t(sqlite3_column_bytes(_statement, column))));
    }

    [[noreturn]] static void fail(sqlite3 *db, int rc, const char *what)
    {
        const int primary = rc & 0xff;
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) throw CorruptIndex();
        throw StoreError(QStringLiteral("The search index could not %1: %2")
                             .arg(QString::fromLatin1(what), QString::fromUtf8(sqlite3_errmsg(db))));
    }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK) fail(_db, rc, "bind");
    }

    sqlite3 *_db = nullptr;
    sqlite3_stmt *_statement = nullptr;
};

void exec(sqlite3 *db, const char *sql)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Statement::fail(db, rc, "run");
}

ino_t inode_of(const QString &path)
{
    struct stat status = {};
    return ::stat(text_to_file_name(path).constData(), &status) == 0 ? status.st_ino : 0;
}

qint64 nanoseconds(timespec time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

} // namespace

QString search_fold(const QString &text)
{
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2 *fold = icu::Normalizer2::getNFKCCasefoldInstance(error);
    if (U_FAILURE(error)) return lower_case(text);
    // ASCII's normal form is itself and its folding the lower case, and most other characters
    // ("é", "—") are in the form already: then the text only needs its capitals lowered.
    {
        QString lowered = text;
        char16_t *units = reinterpret_cast<char16_t *>(lowered.data());
        const qsizetype size = lowered.size();
        bool in_form = true;
        for (qsizetype at = 0; at < size && in_form;) {
            if (units[at] < 0x80) {
                if (units[at] >= 'A' && units[at] <= 'Z') units[at] = char16_t(units[at] + ('a' - 'A'));
                ++at;
                continue;
            }
            qsizetype end = at;
            while (end < size && units[end] >= 0x80)
                ++end;
            const icu::UnicodeString run = icu_alias(QStringView(text).sliced(at, end - at));
            in_form = fold->spanQuickCheckYes(run, error) == run.length() && U_SUCCESS(error);
            error = U_ZERO_ERROR;
            at = end;
        }
        if (in_form) return lowered;
    }
    // Else ICU gets the runs of other characters, each with the letter before it, which a
    // combining mark may join.
    QString folded;
    folded.reserve(text.size());
    const qsizetype size = text.size();
    const auto ascii = [&text](qsizetype at) { return text.at(at).unicode() < 0x80; };
    for (qsizetype at = 0; at < size;) {
        qsizetype end = at;
        while (end < size && ascii(end))
            ++end;
        const qsizetype plain_end = end < size && end > at ? end - 1 : end;
        for (qsizetype i = at; i < plain_end; ++i) {
            const char16_t c = text.at(i).unicode();
            folded += QChar(c >= 'A' && c <= 'Z' ? char16_t(c + ('a' - 'A')) : c);
        }
        if (end >= size) break;
        qsizetype other = end;
        while (other < size && !ascii(other))
            ++other;
        const QStringView run = QStringView(text).sliced(plain_end, other - plain_end);
        const icu::UnicodeString source = icu_alias(run);
        const icu::UnicodeString normal = fold->normalize(source, error);
        if (U_FAILURE(error)) return lower_case(text);
        folded += from_icu(normal);
        at = other;
    }
    return folded;
}

QString without_accents(const QString &word)
{
    if (is_ascii(word)) return word;
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2 *decompose = icu::Normalizer2::getNFDInstance(error);
    const icu::Normalizer2 *compose = icu::Normalizer2::getNFCInstance(error);
    if (U_FAILURE(error)) return word;
    const icu::UnicodeString parts = decompose->normalize(icu_alias(word), error);
    if (U_FAILURE(error)) return word;
    icu::UnicodeString kept;
    for (int32_t i = 0; i < parts.length(); ++i)
        if (!is_accent(parts.charAt(i))) kept.append(parts.charAt(i));
    const icu::UnicodeString composed = compose->normalize(kept, error);
    return U_FAILURE(error) || composed.isEmpty() ? word : from_icu(composed);
}

QStringList search_words(const QString &text)
{
    QStringList words;
    for_each_word(search_fold(text), [&](QStringView word) { words.append(word.toString()); });
    return words;
}

SearchQuery search_query(const QString &typed)
{
    const QStringList words = search_words(typed);
    if (words.isEmpty()) return {};
    QStringList loose, exact;
    for (const QString &word : words) {
        loose.append(quoted(without_accents(word)));
        exact.append(quoted(word));
    }
    loose.last() += QLatin1Char('*');
    exact.last() += QLatin1Char('*');
    SearchQuery query;
    query.loose = loose.join(QLatin1Char(' '));
    query.exact = exact.join(QLatin1Char(' '));
    if (query.exact == query.loose) query.exact.clear();
    return query;
}

QByteArray session_word_list(const Session &session)
{
    std::vector<QString> texts;
    texts.reserve(size_t(session.messages.size()) + 2);
    texts.push_back(search_fold(session.title));
    texts.push_back(search_fold(session.topic));
    for (const Message &message : session.messages)
        texts.push_back(search_fold(message.content));

    // Each word as written and, when it has accents, without them too: a search typed without
    // accents finds it either way.
    std::unordered_set<std::u16string_view> seen;
    std::vector<QString> plain; // owns the accent-free forms that seen points into
    QString joined;
    const auto add = [&](QStringView word) {
        if (!seen.insert(std::u16string_view(word.utf16(), size_t(word.size()))).second) return false;
        if (!joined.isEmpty()) joined += QLatin1Char(' ');
        joined += word;
        return true;
    };
    for (const QString &text : texts) {
        for_each_word(text, [&](QStringView word) {
            if (!add(word) || is_ascii(word)) return;
            QString bare = without_accents(word.toString());
            if (bare.size() == word.size() && bare == word) return;
            plain.push_back(std::move(bare));
        });
    }
    // Added after the loop: plain's strings no longer move.
    for (const QString &bare : plain)
        add(bare);
    return joined.toUtf8();
}

struct SearchIndex::Row
{
    qint64 id = 0;
    FileIdentity identity;
    quint64 listed = 0; // the last update whose listing held the file
};

// What a search reports of a session: kept in memory, so a search that finds most sessions
// costs no join and no sort in the database.
struct SearchIndex::Entry
{
    QString path;
    QString modified;
};

struct SearchIndex::Database
{
    sqlite3 *db = nullptr;
    ino_t inode = 0; // of the file opened, to notice that the writer replaced it
    Statement search, entries, data_version;
    Statement insert_file, update_file, delete_file, find_file, insert_words, delete_words;
    // The sessions by id, as of data_version_read; empty until the first search.
    std::unordered_map<qint64, Entry> by_id;
    qint64 data_version_read = -1;
    bool entries_read = false;

    ~Database()
    {
        search = {};
        entries = {};
        data_version = {};
        insert_file = {};
        update_file = {};
        delete_file = {};
        find_file = {};
        insert_words = {};
        delete_words = {};
        sqlite3_close_v2(db);
    }
};

SearchIndex::SearchIndex(QString index_path, QString directory, Mode mode, std::function<bool()> go_on)
    : _path(std::move(index_path)), _directory(std::move(directory)), _mode(mode), _go_on(std::move(go_on))
{
    if (_mode == Mode::Read) return; // opened at the first search
    make_folders(QFileInfo(_path).absolutePath());
    try {
        _open();
        _load_rows();
    } catch (const CorruptIndex &) {
        _make_new();
    }
}

SearchIndex::~SearchIndex() = default;

void SearchIndex::_close()
{
    _db.reset();
}

void SearchIndex::_open()
{
    _close();
    auto db = std::make_unique<Database>();
    const int flags =
        _mode == Mode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE;
    const QByteArray native = text_to_file_name(_path);
    const int rc = sqlite3_open_v2(native.constData(), &db->db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) Statement::fail(db->db, rc, "be opened");
    db->inode = inode_of(_path);
    sqlite3_busy_handler(db->db, &SearchIndex::_busy, this);
    sqlite3_extended_result_codes(db->db, 1);

    if (_mode == Mode::Write) {
        // Derived data: a commit cut short by a crash costs a re-read, never the sessions.
        exec(db->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        exec(db->db, "BEGIN IMMEDIATE");
        Statement tables(db->db, "SELECT count(*) FROM sqlite_schema");
        tables.step();
        const bool empty = tables.integer(0) == 0;
        tables.reset();
        if (empty) {
            exec(db->db,
                 "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, device INTEGER, "
                 "inode INTEGER, size INTEGER, mtime INTEGER, ctime INTEGER, modified TEXT NOT NULL, "
                 "words BLOB NOT NULL);"
                 // Only which sessions hold a word is kept: no text, no positions, no lengths.
                 "CREATE VIRTUAL TABLE word_index USING fts5(words, content='', detail=none, "
                 "columnsize=0, tokenize='ascii', prefix='1 2 3');");
            Statement meta(db->db, "INSERT INTO meta(key, value) VALUES(?1, ?2)");
            meta.bind(1, QByteArray("version")).bind(2, QByteArray::number(INDEX_VERSION)).run();
            meta.bind(1, QByteArray("folder")).bind(2, _directory).run();
            _made_new = true;
        } else {
            // A file that is no SQLite database, or one of another version, fails here.
            Statement meta(db->db, "SELECT key, value FROM meta");
            QString version, folder;
            while (meta.step()) {
                if (meta.text(0) == QLatin1String("version")) version = meta.text(1);
                if (meta.text(0) == QLatin1String("folder")) folder = meta.text(1);
            }
            if (version != QString::number(INDEX_VERSION) || folder != _directory) throw CorruptIndex();
        }
        exec(db->db, "COMMIT");
        // Another process sharing the cache folder may have indexed the path since the rows were
        // read: the path's row is looked up in the transaction, and the insert is an upsert.
        db->insert_file = Statement(db->db, "INSERT INTO files(path, device, inode, size, mtime, ctime, "
                                            "modified, words) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                                            "ON CONFLICT(path) DO UPDATE SET device = excluded.device, "
                                            "inode = excluded.inode, size = excluded.size, mtime = "
                                            "excluded.mtime, ctime = excluded.ctime, modified = "
                                            "excluded.modified, words = excluded.words RETURNING id");
        db->update_file = Statement(db->db, "UPDATE files SET device = ?2, inode = ?3, size = ?4, mtime = "
                                            "?5, ctime = ?6, modified = ?7, words = ?8 WHERE id = ?1");
        db->delete_file = Statement(db->db, "DELETE FROM files WHERE id = ?1");
        db->find_file = Statement(db->db, "SELECT id, words FROM files WHERE path = ?1");
        db->insert_words = Statement(db->db, "INSERT INTO word_index(rowid, words) VALUES(?1, ?2)");
        db->delete_words =
            Statement(db->db, "INSERT INTO word_index(word_index, rowid, words) VALUES('delete', ?1, ?2)");
    }
    db->search = Statement(db->db, "SELECT rowid FROM word_index WHERE word_index MATCH ?1");
    db->entries = Statement(db->db, "SELECT id, path, modified FROM files");
    db->data_version = Statement(db->db, "PRAGMA data_version");
    _db = std::move(db);
}

void SearchIndex::_read_entries()
{
    Database &db = *_db;
    // Another connection's commit changes the data version; this one's own updates say so
    // themselves (entries_read).
    db.data_version.step();
    const qint64 version = db.data_version.integer(0);
    db.data_version.reset();
    if (db.entries_read && version == db.data_version_read) return;
    db.by_id.clear();
    while (db.entries.step())
        db.by_id.emplace(db.entries.integer(0), Entry{db.entries.text(1), db.entries.text(2)});
    db.data_version_read = version;
    db.entries_read = true;
}

void SearchIndex::make_new()
{
    Q_ASSERT(_mode == Mode::Write);
    _make_new();
}

void SearchIndex::_make_new()
{
    _close();
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString path = _path + QLatin1String(suffix);
        if (QFileInfo::exists(path)) remove_file(path);
    }
    _made_new = true;
    try {
        _open();
        _rows = std::make_unique<std::unordered_map<QString, Row>>();
    } catch (const CorruptIndex &) {
        throw StoreError(QStringLiteral("The search index %1 could not be made anew").arg(_path));
    }
}

void SearchIndex::_load_rows()
{
    _rows = std::make_unique<std::unordered_map<QString, Row>>();
    Statement rows(_db->db, "SELECT id, path, device, inode, size, mtime, ctime FROM files");
    while (rows.step()) {
        Row row;
        row.id = rows.integer(0);
        row.identity.device = dev_t(rows.integer(2));
        row.identity.inode = ino_t(rows.integer(3));
        row.identity.size = off_t(rows.integer(4));
        const qint64 mtime = rows.integer(5);
        const qint64 ctime = rows.integer(6);
        row.identity.modified = {time_t(mtime / 1000000000), long(mtime % 1000000000)};
        row.identity.changed = {time_t(ctime / 1000000000), long(ctime % 1000000000)};
        _rows->emplace(rows.text(1), row);
    }
}

qsizetype SearchIndex::size() const
{
    return _rows ? qsizetype(_rows->size()) : 0;
}

int SearchIndex::_busy(void *self, int count)
{
    auto *index = static_cast<SearchIndex *>(self);
    constexpr int steps = int(std::size(BUSY_STEPS_MS));
    int waited = 0;
    for (int i = 0; i < std::min(count, steps); ++i)
        waited += BUSY_STEPS_MS[i];
    if (count > steps) waited += (count - steps) * BUSY_STEPS_MS[steps - 1];
    if (waited >= BUSY_WAIT_MS) return 0;
    const auto stop = [](const std::function<bool()> &go_on) { return go_on && !go_on(); };
    if (waited >= BUSY_ASK_AFTER_MS && (stop(index->_go_on) || stop(index->_keep_waiting))) {
        index->_gave_up = true;
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(BUSY_STEPS_MS[std::min(count, steps - 1)]));
    return 1;
}

qsizetype SearchIndex::update(const std::vector<ListedFile> &files, const Progress &progress)
{
    Q_ASSERT(_mode == Mode::Write);
    try {
        return _update(files, progress);
    } catch (const CorruptIndex &) {
        _make_new();
    }
    try {
        return _update(files, progress);
    } catch (const CorruptIndex &) {
        throw StoreError(
            QStringLiteral("The search index %1 is damaged again after it was made anew").arg(_path));
    }
}

qsizetype SearchIndex::_update(const std::vector<ListedFile> &files, const Progress &progress)
{
    Database &db = *_db;
    std::unordered_map<QString, Row> &rows = *_rows;
    db.entries_read = false;

    // Gone files first: a search stops finding them at once. Rows are marked as listed rather
    // than the listing collected in a set: one lookup per file, nothing allocated.
    const quint64 update = ++_updates;
    std::vector<const ListedFile *> changed;
    for (const ListedFile &file : files) {
        const auto row = rows.find(file.path);
        if (row == rows.end()) {
            changed.push_back(&file);
            continue;
        }
        row->second.listed = update;
        if (!(row->second.identity == file.identity)) changed.push_back(&file);
    }
    std::vector<QString> gone;
    for (const auto &[path, row] : rows)
        if (row.listed != update) gone.push_back(path);

    const qsizetype total = qsizetype(changed.size());
    qsizetype done = 0;
    qsizetype committed = 0;
    _gave_up = false;
    _keep_waiting = [&] { return !progress || progress(done, total); };

    // The path's row as the file holds it now, with its words, which the contentless word index
    // needs to drop them.
    const auto find = [&](const QString &path) -> std::optional<std::pair<qint64, QByteArray>> {
        db.find_file.bind(1, path);
        std::optional<std::pair<qint64, QByteArray>> found;
        if (db.find_file.step()) found.emplace(db.find_file.integer(0), db.find_file.bytes(1));
        db.find_file.reset();
        return found;
    };
    const auto drop_words = [&](const std::optional<std::pair<qint64, QByteArray>> &found) {
        if (found) db.delete_words.bind(1, found->first).bind(2, found->second).run();
    };

    try {
        if (!gone.empty()) {
            exec(db.db, "BEGIN IMMEDIATE");
            for (const QString &path : gone) {
                const auto found = find(path);
                drop_words(found);
                if (found) db.delete_file.bind(1, found->first).run();
                rows.erase(path);
            }
            exec(db.db, "COMMIT");
        }

        if (progress && !progress(0, total)) {
            _keep_waiting = {};
            return 0;
        }
        FileBuffer buffer;
        simdjson::dom::parser parser;
        while (done < total) {
            QElapsedTimer batch;
            batch.start();
            exec(db.db, "BEGIN IMMEDIATE");
            const qsizetype end = std::min(total, done + BATCH_FILES);
            for (const qsizetype first = done; done < end && (done == first || batch.elapsed() < BATCH_MS);
                 ++done) {
                const ListedFile &file = *changed[size_t(done)];
                const auto found = find(file.path);
                Session session;
                try {
                    buffer.read(file.path);
                    session = Session::from_dict(buffer.parse(parser));
                } catch (const std::exception &) {
                    // Gone or broken since the listing: the next listing leaves it out.
                    drop_words(found);
                    if (found) db.delete_file.bind(1, found->first).run();
                    rows.erase(file.path);
                    continue;
                }
                const FileIdentity identity = FileIdentity::of(buffer.status());
                const QByteArray words = session_word_list(session);
                drop_words(found);
                Statement &write = found ? db.update_file : db.insert_file;
                if (found)
                    write.bind(1, found->first);
                else
                    write.bind(1, file.path);
                write.bind(2, qint64(identity.device))
                    .bind(3, qint64(identity.inode))
                    .bind(4, qint64(identity.size))
                    .bind(5, nanoseconds(identity.modified))
                    .bind(6, nanoseconds(identity.changed))
                    .bind(7, session.modified);
                write.bind_blob(8, words);
                qint64 id = found ? found->first : 0;
                if (!found && write.step()) id = write.integer(0);
                write.run();
                db.insert_words.bind(1, id).bind(2, words).run();
                rows[file.path] = Row{id, identity, update};
            }
            exec(db.db, "COMMIT");
            committed = done;
            if (progress && !progress(done, total)) break;
        }
    } catch (const std::exception &) {
        // Whatever failed (a full disk, another process's lock held too long), the batch is
        // undone and the rows read again, so the next update starts from what the file holds.
        _keep_waiting = {};
        if (!sqlite3_get_autocommit(db.db)) sqlite3_exec(db.db, "ROLLBACK", nullptr, nullptr, nullptr);
        _load_rows();
        if (std::exchange(_gave_up, false)) return committed;
        throw;
    }
    _keep_waiting = {};
    return done;
}

QStringList SearchIndex::search(const QString &typed)
{
    const SearchQuery query = search_query(typed);
    if (query.loose.isEmpty()) return {};
    if (_mode == Mode::Read) {
        // The writer replaces a damaged or outdated file: read the new one.
        if (_db && _db->inode != inode_of(_path)) _close();
        if (!_db) {
            if (!QFileInfo::exists(_path)) return {};
            try {
                _open();
            } catch (...) {
                // Not made yet, or being made anew: nothing to find so far.
                _close();
                return {};
            }
        }
    }
    QStringList paths;
    try {
        _read_entries();
        // (exact, id, entry)
        std::vector<std::tuple<bool, qint64, const Entry *>> found;
        std::unordered_set<qint64> exact;
        if (!query.exact.isEmpty()) {
            _db->search.bind(1, query.exact);
            while (_db->search.step())
                exact.insert(_db->search.integer(0));
            _db->search.reset();
        }
        _db->search.bind(1, query.loose);
        while (_db->search.step()) {
            const qint64 id = _db->search.integer(0);
            const auto entry = _db->by_id.find(id);
            if (entry != _db->by_id.end()) found.emplace_back(exact.contains(id), id, &entry->second);
        }
        _db->search.reset();
        // The accents as typed first; then newest first; the same moment in the order of indexing.
        std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
            if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a);
            const int order = QString::compare(std::get<2>(a)->modified, std::get<2>(b)->modified);
            return order != 0 ? order > 0 : std::get<1>(a) < std::get<1>(b);
        });
        paths.reserve(qsizetype(found.size()));
        for (const auto &item : found)
            paths.append(std::get<2>(item)->path);
    } catch (const CorruptIndex &) {
        // Only a writer may replace the file; a reader says what it found.
        if (_mode == Mode::Write) {
            _make_new();
        } else {
            _close();
            _found_damage = true;
        }
        return {};
    } catch (const std::exception &) {
        _db->search.reset();
        if (_mode == Mode::Read) _close();
        return {};
    }
    return paths;
}
