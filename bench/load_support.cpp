/*
 * Gives both load modes their request text, failure tally, percentiles and repeating timer check.
 */
#include "load_support.hpp"

#include <algorithm>
#include <cmath>

namespace zemtra::load {

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string getRequest(const Target& target, std::string_view accept) {
    const auto& endpoint = target.endpoint;
    const bool v6 = endpoint.address().is_v6();
    std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: ";
    // An IPv6 address contains colons itself, so it needs brackets to set the port apart, as in
    // [::1]:8080.
    request += v6 ? "[" : "";
    request += endpoint.address().to_string();
    request += v6 ? "]:" : ":";
    request += std::to_string(endpoint.port()) + "\r\n";
    request += "User-Agent: zemtra-load-client\r\n";
    request += "Accept: " + std::string(accept) + "\r\n\r\n";
    return request;
}

void ErrorTally::add(const std::string& message) {
    // A kind already known keeps its own count after the limit; only new ones are pooled. The pool
    // is an entry too, so the map holds at most 21.
    if (counts_.size() < maxKinds || counts_.count(message) != 0) {
        ++counts_[message];
    } else {
        ++counts_["(other errors)"];
    }
}

void ErrorTally::print(std::FILE* out) const {
    std::vector<std::pair<std::int64_t, std::string>> sorted;
    for (const auto& [message, count] : counts_) sorted.emplace_back(count, message);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [count, message] : sorted) {
        std::fprintf(out, "error: %lld x %s\n", static_cast<long long>(count), message.c_str());
    }
}

double percentile(std::vector<double>& values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank, counted from 1: for 5 values and q 0.5, 2.5 rounds up to 3, giving index 2.
    // The clamp makes q 0 give the smallest value.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void PeriodicCheck::start() {
    timer_.expires_after(period_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // The timer is set again only after the check has returned true, so checks never overlap,
        // and a false leaves nothing to keep io.run going.
        if (!ec && check_()) start();
    });
}

}  // namespace zemtra::load
