// Reads arbitrary text as a judge's answer. A verdict read has a valid status, and reading it back
// from its own JSON form gives the same verdict.
#include "core/json.h"
#include "core/session/consensus.h"
#include "fuzz_check.h"

#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString answer = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<ConsensusEvaluation> verdict = read_verdict(answer);
    if (!verdict) return 0;
    FUZZ_REQUIRE(VALID_STATUSES.contains(verdict->status));
    FUZZ_REQUIRE(std::isfinite(verdict->confidence));
    const Json written = Json::Object{{QStringLiteral("status"), verdict->status},
                                      {QStringLiteral("confidence"), verdict->confidence},
                                      {QStringLiteral("summary"), verdict->summary},
                                      {QStringLiteral("disagreement"), verdict->disagreement}};
    const std::optional<ConsensusEvaluation> again =
        read_verdict(QString::fromUtf8(write_compact_ascii(written)));
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(*again == *verdict);
    return 0;
}
