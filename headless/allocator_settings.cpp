// The settings jemalloc reads from this symbol when the process starts.
//
// The C library's allocator hands a chat request's buffers back to the kernel as soon as
// the request ends (large blocks are unmapped, the tops of the heaps trimmed) and faults
// them in again on the next request, page by page: a 1 MB chat request then costs several
// milliseconds more in a fresh process than in one that once served a large body, which
// raised the C library's thresholds for good. jemalloc keeps freed pages for reuse and
// hands them back only once they have lain unused for a while, so the steady state is the
// normal state from the first request on. Its background threads do that handing back also
// while no request comes, so memory taken by a burst goes back to the kernel without one.
//
// dirty_decay_ms: how long freed pages wait for reuse before they go back; long enough to
// span the pause of an agent between two requests of a session (its model answering),
// short enough that a burst's memory is back within a minute. muzzy_decay_ms 0: pages go
// back outright, not lazily, so the resident size shows it.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:30000,muzzy_decay_ms:0";
}
