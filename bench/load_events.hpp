#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zemtra::load {

// The event stream the load upstream serves from a file and the client checks against:
// "data: {"n":K,...}" events numbered from 0, so a lost, repeated or reordered event shows.
struct EventStream {
    std::string bytes;
    std::vector<std::size_t> eventEnds;  // offset just past each event, ascending
};

// The fewest events, from event 0 on, that fill at least minBytes (and at least one event).
EventStream makeEventStream(std::size_t minBytes);

}  // namespace zemtra::load
