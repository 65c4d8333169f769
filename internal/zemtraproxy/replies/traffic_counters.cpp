/*
 * Defines the process-wide totals, which start at zero before any dynamic initialization runs.
 */
#include "zemtraproxy/replies/traffic_counters.hpp"

namespace zemtra::counters {

std::atomic<std::int64_t> Requests{0};
std::atomic<std::int64_t> SavedEstTok{0};
std::atomic<std::int64_t> Compressions{0};
std::atomic<std::int64_t> TotalTokens{0};

}  // namespace zemtra::counters
