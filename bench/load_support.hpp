#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// What both load modes share: where they connect, how they count errors, the clock.
namespace zemtra::load {

using Clock = std::chrono::steady_clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to);

struct Target {
    boost::asio::ip::tcp::endpoint endpoint;
    std::string path;
};

// "GET path HTTP/1.1" with Host, and an Accept of the given type.
std::string getRequest(const Target& target, std::string_view accept);

// Failure messages and how often each came; the first few kinds are kept apart, the rest pooled.
class ErrorTally {
public:
    void add(const std::string& message);
    // One "error: <count> x <message>" line per kind, most frequent first.
    void print(std::FILE* out) const;

private:
    static constexpr std::size_t maxKinds = 20;
    std::map<std::string, std::int64_t> counts_;
};

// The value at fraction q (0..1) of the sorted values; 0 for none. Sorts in place.
double percentile(std::vector<double>& values, double q);

// Runs check every period on the io_context's thread until check returns false.
class PeriodicCheck {
public:
    PeriodicCheck(boost::asio::io_context& io, Clock::duration period, std::function<bool()> check)
        : timer_(io), period_(period), check_(std::move(check)) {}
    void start();

private:
    boost::asio::steady_timer timer_;
    Clock::duration period_;
    std::function<bool()> check_;
};

}  // namespace zemtra::load
