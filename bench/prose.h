/*
 * Makes repeatable filler text for benchmarks out of a fixed word list. A caller seeds the
 * generator once and asks for texts of a given length; sentences are joined until that length is
 * reached, and each one mixes words with made-up numbers. All random choices draw from the one
 * engine, so a text depends on the seed and on every draw made before it. Adding, removing or
 * reordering a draw therefore changes all the text that follows.
 */
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <random>

// Everyday words of a model's reply; none holds an agreement or disagreement marker, so an
// evaluation runs through every similarity.
inline const std::array<const char *, 96> WORDS = {
    "the",       "of",       "and",        "to",       "in",        "is",       "that",      "for",
    "it",        "as",       "with",       "be",       "on",        "not",      "this",      "but",
    "by",        "from",     "or",         "have",     "an",        "they",     "which",     "one",
    "you",       "were",     "all",        "we",       "when",      "can",      "there",     "use",
    "each",      "how",      "their",      "will",     "other",     "about",    "many",      "then",
    "them",      "these",    "so",         "some",     "would",     "make",     "like",      "into",
    "time",      "has",      "two",        "more",     "very",      "after",    "words",     "first",
    "where",     "most",     "know",       "water",    "energy",    "system",   "value",     "model",
    "answer",    "question", "because",    "however",  "example",   "measure",  "between",   "result",
    "process",   "evidence", "approach",   "quickly",  "jazz",      "zone",     "quantity",  "oxygen",
    "knowledge", "whose",    "major",      "justify",  "vivid",     "fixed",    "breakdown", "yield",
    "analysis",  "claim",    "population", "estimate", "framework", "increase", "average",   "percent"};

// A deterministic source (the engine's sequence is fixed by the standard; the mapping is ours).
class Prose
{
public:
    explicit Prose(std::uint32_t seed) : _engine(seed) {}

    // English-like sentences with numbers and punctuation, exactly `length` characters long.
    QString text(int length)
    {
        // The last sentence usually overshoots and is cut, so a text can end in the middle of a
        // word.
        QString result;
        while (result.size() < length)
            result += sentence() + QLatin1Char(' ');
        return result.left(length);
    }

private:
    // The bound must not be zero. The plain remainder favours low values very slightly, but unlike
    // the standard distributions it gives the same result with every standard library.
    std::uint32_t below(std::uint32_t bound) { return _engine() % bound; }

    QString number()
    {
        // The thousands form pads its second part to three digits: 12 and 7 give "12,007". The
        // decimal form does not pad, so 3 and 5 give "3.5". The default case gives 1900 to 2024.
        switch (below(5)) {
        case 0:
            return QString::number(below(100));
        case 1:
            return QStringLiteral("%1.%2").arg(below(10)).arg(below(100));
        case 2:
            return QStringLiteral("%1%").arg(below(101));
        case 3:
            return QStringLiteral("%1,%2").arg(1 + below(99)).arg(below(1000), 3, 10, QLatin1Char('0'));
        default:
            return QString::number(1900 + below(125));
        }
    }

    QString sentence()
    {
        // 6 to 20 words.
        const int words = 6 + int(below(15));
        QString result;
        for (int n = 0; n < words; ++n) {
            if (n) result += below(9) == 0 ? QStringLiteral(", ") : QStringLiteral(" ");
            QString word = below(8) == 0 ? number() : QString::fromLatin1(WORDS[below(WORDS.size())]);
            // A number can come first too; its leading digit has no upper case and stays as it is.
            if (n == 0) word[0] = word[0].toUpper();
            result += word;
        }
        return result + (below(6) == 0 ? QStringLiteral("?") : QStringLiteral("."));
    }

    std::mt19937 _engine;
};
