#include "load_events.hpp"

namespace zemtra::load {

namespace {

// Shaped like a model server's streamed chunk, so it is the size a proxy really carries.
std::string eventText(std::size_t n) {
    const std::string k = std::to_string(n);
    return "data: {\"n\":" + k +
           ",\"object\":\"chat.completion.chunk\",\"model\":\"bench-small-7b\",\"choices\":"
           "[{\"index\":0,\"delta\":{\"content\":\" token " +
           k + "\"},\"finish_reason\":null}]}\n\n";
}

}  // namespace

EventStream makeEventStream(std::size_t minBytes) {
    EventStream stream;
    for (std::size_t n = 0; stream.eventEnds.empty() || stream.bytes.size() < minBytes; ++n) {
        stream.bytes += eventText(n);
        stream.eventEnds.push_back(stream.bytes.size());
    }
    return stream;
}

}  // namespace zemtra::load
