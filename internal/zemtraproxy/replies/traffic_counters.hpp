#pragma once

#include <atomic>
#include <cstdint>

namespace zemtra::counters {

// Process-wide traffic counters: only atomic adds and loads, never reset.
extern std::atomic<std::int64_t> Requests;
extern std::atomic<std::int64_t> SavedEstTok;
extern std::atomic<std::int64_t> Compressions;
extern std::atomic<std::int64_t> TotalTokens;

}  // namespace zemtra::counters
