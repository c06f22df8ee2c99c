#include "workers/consensus_detection.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

const std::array<QLatin1String, 5> DISAGREEMENTS = {
    QLatin1String("i disagree"), QLatin1String("disagree with"), QLatin1String("incorrect"),
    QLatin1String("not correct"), QLatin1String("contradiction")};

const std::array<QLatin1String, 7> AGREEMENTS = {QLatin1String("i agree"),
                                                 QLatin1String("agree with"),
                                                 QLatin1String("i concur"),
                                                 QLatin1String("concur"),
                                                 QLatin1String("correct"),
                                                 QLatin1String("indeed"),
                                                 QLatin1String("no need for further")};

const std::array<std::string_view, 4> TOKEN_WORDS = {"true", "false", "yes", "no"};

// Below this length of the second text no character is popular.
constexpr qsizetype POPULAR_MIN_LENGTH = 200;

const QString EXPLICIT_SUMMARY = QStringLiteral("The participating models reached the same substantive "
                                                "conclusion and explicitly agreed with one another.");
const QString CONVERGED_SUMMARY = QStringLiteral(
    "The participating models converged on the same substantive answer across consecutive completed rounds.");

// Each ASCII character as normalization writes it: lower-cased when kept (a-z, 0-9 and
// ". + % = -"), 0 when it is not kept.
constexpr std::array<char, 128> NORMALIZED = [] {
    std::array<char, 128> normalized{};
    for (char c = 'a'; c <= 'z'; ++c) {
        normalized[size_t(c)] = c;
        normalized[size_t(c - 'a' + 'A')] = c;
    }
    for (char c = '0'; c <= '9'; ++c)
        normalized[size_t(c)] = c;
    for (const char c : {'.', '+', '%', '=', '-'})
        normalized[size_t(c)] = c;
    return normalized;
}();

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_alnum(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z');
}

// The normalized text as bytes: every kept character is ASCII, so nothing is lost.
std::string normalized_bytes(const QString &text)
{
    // Writes go through a local pointer: a store through a char pointer may alias any member,
    // so the string's own pointer would be reloaded after each one.
    std::string out(size_t(text.size()), '\0');
    char *data = out.data();
    size_t used = 0;
    bool gap = false;
    const auto put = [&](char16_t unit) {
        const char kept = unit < NORMALIZED.size() ? NORMALIZED[unit] : '\0';
        if (!kept) {
            gap = true;
            return;
        }
        if (gap && used) data[used++] = ' ';
        gap = false;
        data[used++] = kept;
    };
    const QChar *units = text.constData();
    const qsizetype size = text.size();
    qsizetype at = 0;
    while (at < size) {
        if (units[at].unicode() < 0x80) {
            put(units[at++].unicode());
            continue;
        }
        // Other text gets the full lower-case mapping, which turns "İ" into "i" and U+0307 and
        // the Kelvin sign into "k". Its only context rule (final sigma) picks between two Greek
        // letters, never a kept one, so a run can be mapped on its own.
        const qsizetype end =
            std::find_if(units + at, units + size, [](QChar c) { return c.unicode() < 0x80; }) - units;
        const QString lower = lower_case(QString(units + at, end - at));
        // Nothing is written without a character given for it (a space for a run of others),
        // so room for what is still to come, and the space a run may owe, is enough.
        out.resize(std::max(out.size(), used + size_t(lower.size() + (size - end)) + 1));
        data = out.data();
        for (const QChar ch : lower)
            put(ch.unicode());
        at = end;
    }
    out.resize(used);
    return out;
}

size_t digits_end(std::string_view text, size_t from)
{
    while (from < text.size() && is_digit(text[from]))
        ++from;
    return from;
}

bool ends_word(std::string_view text, size_t at)
{
    return at == text.size() || !is_alnum(text[at]);
}

// Length of the important token starting at a word start, 0 when none starts there.
size_t token_length(std::string_view text, size_t start)
{
    if (is_digit(text[start])) {
        const size_t whole_end = digits_end(text, start);
        if (whole_end + 1 < text.size() && text[whole_end] == '.' && is_digit(text[whole_end + 1])) {
            const size_t fraction_end = digits_end(text, whole_end + 1);
            if (ends_word(text, fraction_end)) return fraction_end - start;
        }
        return ends_word(text, whole_end) ? whole_end - start : 0;
    }
    if (text[start] != 't' && text[start] != 'f' && text[start] != 'y' && text[start] != 'n') return 0;
    for (const std::string_view word : TOKEN_WORDS) {
        if (text.substr(start, word.size()) == word && ends_word(text, start + word.size()))
            return word.size();
    }
    return 0;
}

// A set of views into one text, by open addressing.
class ViewSet
{
public:
    explicit ViewSet(size_t expected = 0)
    {
        size_t count = 16;
        while (count < 2 * expected)
            count *= 2;
        _slots.assign(count, 0);
    }

    void insert(std::string_view view)
    {
        if (2 * (_views.size() + 1) > _slots.size()) grow();
        uint32_t &slot = _slots[slot_of(view)];
        if (!slot) {
            _views.push_back(view);
            slot = uint32_t(_views.size());
        }
    }
    bool contains(std::string_view view) const { return _slots[slot_of(view)] != 0; }
    size_t size() const { return _views.size(); }
    bool empty() const { return _views.empty(); }
    const std::vector<std::string_view> &views() const { return _views; }

private:
    // The slot holding the view's number, or the empty slot where it would go.
    size_t slot_of(std::string_view view) const
    {
        uint64_t hash = 14695981039346656037ull;
        for (const char c : view)
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        const size_t mask = _slots.size() - 1;
        size_t at = size_t(hash ^ (hash >> 29)) & mask;
        while (_slots[at] && _views[_slots[at] - 1] != view)
            at = (at + 1) & mask;
        return at;
    }

    void grow()
    {
        _slots.assign(2 * _slots.size(), 0);
        for (size_t n = 0; n < _views.size(); ++n)
            _slots[slot_of(_views[n])] = uint32_t(n + 1);
    }

    std::vector<std::string_view> _views;
    std::vector<uint32_t> _slots;
};

// Important tokens of a normalized text, as views into it.
ViewSet tokens_of(std::string_view text)
{
    ViewSet tokens;
    // Every position the loop stops at follows a character that is neither letter nor digit.
    size_t i = 0;
    while (i < text.size()) {
        if (!is_alnum(text[i])) {
            ++i;
        } else if (const size_t length = token_length(text, i)) {
            tokens.insert(text.substr(i, length));
            i += length;
        } else {
            while (i < text.size() && is_alnum(text[i]))
                ++i;
        }
    }
    return tokens;
}

ViewSet words_of(std::string_view text)
{
    // About one word in six characters of prose.
    ViewSet words(text.size() / 6);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find(' ', start), text.size());
        words.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

size_t common_count(const ViewSet &a, const ViewSet &b)
{
    const ViewSet &small = a.size() <= b.size() ? a : b;
    const ViewSet &large = a.size() <= b.size() ? b : a;
    return size_t(std::count_if(small.views().begin(), small.views().end(),
                                [&](std::string_view view) { return large.contains(view); }));
}

// |a ∩ b| / |a ∪ b|.
double overlap(const ViewSet &a, const ViewSet &b)
{
    const size_t common = common_count(a, b);
    return double(common) / double(a.size() + b.size() - common);
}

// Ratcliff/Obershelp matching of a first text a against a second text b, both as dense symbol
// ids below `alphabet`. The core search indexes b's non-popular symbols by position and walks a
// row by row, carrying the lengths of common runs that end at each position of b.
template <typename Symbol> class BlockMatcher
{
public:
    BlockMatcher(const Symbol *a, int a_size, const Symbol *b, int b_size, size_t alphabet)
        : _a(a), _b(b), _a_size(a_size), _b_size(b_size), _cells(size_t(b_size))
    {
        index_second(alphabet);
        for (int i = 0; i < a_size; ++i) {
            if (_offsets[_a[i]] != _offsets[_a[i] + 1]) _indexed_in_a.push_back(i);
        }
    }

    // Sum of the sizes of all matching blocks.
    qsizetype matched()
    {
        struct Range
        {
            int alo, ahi, blo, bhi;
        };
        std::vector<Range> pending = {{0, _a_size, 0, _b_size}};
        qsizetype total = 0;
        while (!pending.empty()) {
            const Range r = pending.back();
            pending.pop_back();
            const Block block = longest_block(r.alo, r.ahi, r.blo, r.bhi);
            if (block.k == 0) continue;
            total += block.k;
            if (r.alo < block.i && r.blo < block.j) pending.push_back({r.alo, block.i, r.blo, block.j});
            if (block.i + block.k < r.ahi && block.j + block.k < r.bhi)
                pending.push_back({block.i + block.k, r.ahi, block.j + block.k, r.bhi});
        }
        return total;
    }

private:
    struct Block
    {
        int i, j, k;
    };
    // Length of the common run ending at a position of b, valid only for the row it names.
    struct Cell
    {
        int row = INT_MIN;
        int run = 0;
    };

    // Positions of every non-popular symbol of b, ascending, in one flat array.
    void index_second(size_t alphabet)
    {
        std::vector<int> counts(alphabet, 0);
        for (int j = 0; j < _b_size; ++j)
            ++counts[_b[j]];
        if (_b_size >= POPULAR_MIN_LENGTH) {
            const int most = _b_size / 100 + 1;
            for (int &count : counts) {
                if (count > most) count = 0;
            }
        }
        _offsets.assign(alphabet + 1, 0);
        for (size_t s = 0; s < alphabet; ++s)
            _offsets[s + 1] = _offsets[s] + counts[s];
        _positions.resize(size_t(_offsets[alphabet]));
        std::vector<int> next(_offsets.begin(), _offsets.end() - 1);
        for (int j = 0; j < _b_size; ++j) {
            if (counts[_b[j]]) _positions[size_t(next[_b[j]]++)] = j;
        }
    }

    // Gives this call's rows numbers no earlier call used, so stale cells never look current.
    int first_row(int rows)
    {
        if (_next_row > INT_MAX - rows - 2) {
            std::fill(_cells.begin(), _cells.end(), Cell());
            _next_row = INT_MIN + 2;
        }
        const int first = _next_row;
        _next_row += rows + 1;
        return first;
    }

    Block longest_block(int alo, int ahi, int blo, int bhi)
    {
        Block best = {alo, blo, 0};
        const int first_number = first_row(ahi - alo);
        const auto rows_begin = std::lower_bound(_indexed_in_a.begin(), _indexed_in_a.end(), alo);
        for (auto row = rows_begin; row != _indexed_in_a.end() && *row < ahi; ++row) {
            const int i = *row;
            const int number = first_number + (i - alo);
            const int *positions = _positions.data();
            const int *end = positions + _offsets[_a[i] + 1];
            const int *first = std::lower_bound(positions + _offsets[_a[i]], end, blo);
            // The positions in range are visited anyway: no second search for their end.
            const int *last = first;
            while (last != end && *last < bhi)
                ++last;
            // Backward, so that the cell at j - 1 still holds the previous row's run.
            for (const int *p = last; p != first;) {
                const int j = *--p;
                const int k =
                    (j > 0 && _cells[size_t(j - 1)].row == number - 1) ? _cells[size_t(j - 1)].run + 1 : 1;
                _cells[size_t(j)] = {number, k};
                // Equal length in the same row: the smaller j wins.
                if (k > best.k || (k == best.k && best.i == i - k + 1)) best = {i - k + 1, j - k + 1, k};
            }
        }
        while (best.i > alo && best.j > blo && _a[best.i - 1] == _b[best.j - 1]) {
            --best.i;
            --best.j;
            ++best.k;
        }
        while (best.i + best.k < ahi && best.j + best.k < bhi && _a[best.i + best.k] == _b[best.j + best.k])
            ++best.k;
        return best;
    }

    const Symbol *_a;
    const Symbol *_b;
    int _a_size;
    int _b_size;
    std::vector<int> _offsets;
    std::vector<int> _positions;
    std::vector<int> _indexed_in_a;
    std::vector<Cell> _cells;
    int _next_row = INT_MIN + 2;
};

double ratio(qsizetype matched, qsizetype total_length)
{
    return total_length ? 2.0 * double(matched) / double(total_length) : 1.0;
}

double byte_sequence_ratio(std::string_view first, std::string_view second)
{
    const auto *a = reinterpret_cast<const unsigned char *>(first.data());
    const auto *b = reinterpret_cast<const unsigned char *>(second.data());
    BlockMatcher<unsigned char> matcher(a, int(first.size()), b, int(second.size()), 256);
    return ratio(matcher.matched(), qsizetype(first.size() + second.size()));
}

// A text in the form the similarity compares. Immovable: the sets view into `text`.
struct PreparedText
{
    explicit PreparedText(const QString &raw)
        : text(normalized_bytes(raw)), words(words_of(text)), tokens(tokens_of(text))
    {
    }
    PreparedText(const PreparedText &) = delete;
    PreparedText &operator=(const PreparedText &) = delete;

    const std::string text;
    const ViewSet words;
    const ViewSet tokens;
};

double important_overlap(const ViewSet &a, const ViewSet &b)
{
    if (a.empty() && b.empty()) return 0.5;
    if (a.empty() || b.empty()) return 0.0;
    return overlap(a, b);
}

double prepared_similarity(const PreparedText &left, const PreparedText &right)
{
    if (left.text.empty() || right.text.empty()) return 0.0;
    const double seq = byte_sequence_ratio(left.text, right.text);
    const double lexical = overlap(left.words, right.words);
    const double important = important_overlap(left.tokens, right.tokens);
    return seq * 0.3 + lexical * 0.35 + important * 0.35;
}

bool contains_any(const QString &text, const auto &markers)
{
    return std::any_of(markers.begin(), markers.end(),
                       [&](QLatin1String marker) { return text.contains(marker); });
}

// Mean similarity over all pairs, the earlier reply as the left text, summed i outer, j inner.
template <typename Replies> double mean_pair_similarity(const Replies &replies)
{
    double sum = 0.0;
    int pairs = 0;
    for (size_t i = 0; i < replies.size(); ++i) {
        for (size_t j = i + 1; j < replies.size(); ++j) {
            sum += prepared_similarity(*replies[i], *replies[j]);
            ++pairs;
        }
    }
    return pairs ? sum / pairs : 0.0;
}

// Whether some important token occurs in at least `needed` of the replies.
bool has_shared_fact(const std::vector<std::unique_ptr<PreparedText>> &replies, int needed)
{
    std::unordered_map<std::string_view, int> counts;
    for (const auto &reply : replies) {
        for (const std::string_view token : reply->tokens.views()) {
            if (++counts[token] >= needed) return true;
        }
    }
    return false;
}

// How many important tokens occur in at least `needed` of the replies.
int shared_fact_count(const std::vector<const PreparedText *> &replies, int needed)
{
    std::unordered_map<std::string_view, int> counts;
    int shared = 0;
    for (const auto &reply : replies) {
        for (const std::string_view token : reply->tokens.views()) {
            if (++counts[token] == needed) ++shared;
        }
    }
    return shared;
}

// Mean similarity of each model's reply to its reply of the previous round; replies[n] belongs
// to models[n] (the normalized form of a trimmed reply equals that of the untrimmed one).
template <typename Replies>
double round_stability(const QStringList &models, const Replies &replies,
                       const std::optional<Round> &previous_round)
{
    if (!previous_round || previous_round->isEmpty()) return 0.0;
    double sum = 0.0;
    int count = 0;
    for (qsizetype n = 0; n < models.size(); ++n) {
        const auto previous = previous_round->constFind(models[n]);
        if (previous == previous_round->constEnd()) continue;
        sum += prepared_similarity(*replies[size_t(n)], PreparedText(*previous));
        ++count;
    }
    return count ? sum / count : 0.0;
}

ConsensusEvaluation consensus(double confidence, const QString &summary)
{
    return ConsensusEvaluation{QStringLiteral("consensus"), confidence, summary, QString()};
}

// Confidence × 100, an exact half going to the even neighbour (nearbyint in the default mode).
QString percent_text(double confidence)
{
    const double percent = std::nearbyint(confidence * 100.0);
    // Adding 0.0 turns a negative zero into zero.
    return QString::number(percent + 0.0, 'f', 0);
}

} // namespace

QString normalize_text(const QString &text)
{
    const std::string bytes = normalized_bytes(text);
    return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
}

QSet<QString> important_tokens(const QString &text)
{
    const std::string normalized = normalized_bytes(text);
    const ViewSet tokens = tokens_of(normalized);
    QSet<QString> result;
    for (const std::string_view token : tokens.views())
        result.insert(QString::fromLatin1(token.data(), qsizetype(token.size())));
    return result;
}

double sequence_ratio(const QString &first, const QString &second)
{
    // Normalized texts are ASCII: compare them as bytes.
    const auto is_ascii = [](const QString &text) {
        return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    };
    if (is_ascii(first) && is_ascii(second)) {
        const QByteArray a = first.toLatin1();
        const QByteArray b = second.toLatin1();
        return byte_sequence_ratio(std::string_view(a.constData(), size_t(a.size())),
                                   std::string_view(b.constData(), size_t(b.size())));
    }
    // Code points as dense ids of the second text's alphabet; a character absent from it gets
    // an id of its own, which has no positions and equals nothing in the second text.
    const QList<uint> a_points = first.toUcs4();
    const QList<uint> b_points = second.toUcs4();
    std::unordered_map<uint, int> ids;
    std::vector<int> b;
    for (const uint point : b_points)
        b.push_back(ids.try_emplace(point, int(ids.size())).first->second);
    const int absent = int(ids.size());
    std::vector<int> a;
    for (const uint point : a_points) {
        const auto found = ids.find(point);
        a.push_back(found == ids.end() ? absent : found->second);
    }
    BlockMatcher<int> matcher(a.data(), int(a.size()), b.data(), int(b.size()), size_t(absent) + 1);
    return ratio(matcher.matched(), qsizetype(a.size() + b.size()));
}

double similarity(const QString &left, const QString &right)
{
    return prepared_similarity(PreparedText(left), PreparedText(right));
}

RoundMeasures measure_round(const QStringList &models, const Round &current_round,
                            const std::optional<Round> &previous_round)
{
    RoundMeasures measures;
    // Every model's reply, blank or not, for the stability; the non-blank ones, in speaking
    // order, for the rest, as the evaluation takes them.
    std::vector<std::unique_ptr<PreparedText>> every;
    std::vector<const PreparedText *> replies;
    int agreeing = 0;
    for (const QString &model : models) {
        const QString response = current_round.value(model).trimmed();
        every.push_back(std::make_unique<PreparedText>(response));
        if (response.isEmpty()) continue;
        const QString lower = response.toLower();
        if (contains_any(lower, DISAGREEMENTS)) measures.vetoed = true;
        if (contains_any(lower, AGREEMENTS)) ++agreeing;
        replies.push_back(every.back().get());
    }
    if (!replies.empty()) measures.agreement_ratio = double(agreeing) / double(replies.size());
    measures.pair_similarity = mean_pair_similarity(replies);
    measures.shared_tokens = shared_fact_count(replies, std::max(2, int(models.size()) - 1));
    measures.stability = round_stability(models, every, previous_round);
    return measures;
}

std::optional<ConsensusEvaluation> evaluate_consensus(bool end_on_consensus, int completed_rounds,
                                                      const QStringList &models, const Round &current_round,
                                                      const std::optional<Round> &previous_round)
{
    if (!end_on_consensus || models.size() < 2 || completed_rounds < MINIMUM_ROUNDS) return std::nullopt;
    QStringList responses;
    for (const QString &model : models) {
        const QString response = current_round.value(model).trimmed();
        if (!response.isEmpty()) responses.append(response);
    }
    if (responses.size() < models.size()) return std::nullopt;

    int agreeing = 0;
    for (const QString &response : responses) {
        const QString lower = lower_case(response);
        if (contains_any(lower, DISAGREEMENTS)) return std::nullopt;
        if (contains_any(lower, AGREEMENTS)) ++agreeing;
    }
    const double agreement_ratio = double(agreeing) / double(responses.size());

    std::vector<std::unique_ptr<PreparedText>> replies;
    for (const QString &response : responses)
        replies.push_back(std::make_unique<PreparedText>(response));
    if (!has_shared_fact(replies, std::max(2, int(models.size()) - 1))) return std::nullopt;

    const double pair_similarity = mean_pair_similarity(replies);
    if (agreement_ratio >= 0.6666666666666666)
        return consensus(std::max(CONSENSUS_CONFIDENCE,
                                  std::min(0.99, 0.88 + 0.05 * agreement_ratio + 0.03 * pair_similarity)),
                         EXPLICIT_SUMMARY);
    if (pair_similarity < 0.58) return std::nullopt;
    // Only now: the stability costs one more similarity per model.
    const double stability = round_stability(models, replies, previous_round);
    if (stability >= 0.58)
        return consensus(
            std::max(CONSENSUS_CONFIDENCE, std::min(0.97, 0.85 + 0.06 * pair_similarity + 0.05 * stability)),
            CONVERGED_SUMMARY);
    return std::nullopt;
}

QString consensus_report_text(const ConsensusEvaluation &evaluation, const QStringList &models,
                              qint64 assistant_turns)
{
    const bool reached = evaluation.status == QLatin1String("consensus");
    QStringList lines = {
        reached ? QStringLiteral("General Consensus Report") : QStringLiteral("Unresolved Discussion Report"),
        QString(),
        QStringLiteral("Status: %1")
            .arg(reached ? QStringLiteral("Consensus reached") : QStringLiteral("No consensus reached")),
        QStringLiteral("Participants: %1").arg(models.join(QStringLiteral(", "))),
        QStringLiteral("Confidence: %1%").arg(percent_text(evaluation.confidence)),
        QStringLiteral("Substantive responses: %1").arg(assistant_turns),
    };
    if (!evaluation.summary.isEmpty())
        lines << QString() << QStringLiteral("Conclusion:") << evaluation.summary;
    if (!evaluation.disagreement.isEmpty())
        lines << QString() << QStringLiteral("Remaining disagreement:") << evaluation.disagreement;
    return lines.join(QLatin1Char('\n'));
}

void append_consensus_report(Session &session, const ConsensusEvaluation &evaluation,
                             const QStringList &models, qint64 assistant_turns)
{
    session.completion_reason = evaluation.status;
    session.messages.append(Message(QStringLiteral("report"),
                                    consensus_report_text(evaluation, models, assistant_turns),
                                    QStringLiteral("Tavrin")));
    session.touch();
}
