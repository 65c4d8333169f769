// Load client for load.sh. One thread, non-blocking sockets:
//
//   zemtra_load_client streams --port P [--host 127.0.0.1] [--path /v1/load/events]
//       [--connections 1000] [--stream-bytes 31744] [--stall-timeout 15]
//     holds that many event streams open at once and checks every event as it lands against
//     the stream `event-stream` writes; exits 0 only when every stream came whole and intact.
//   zemtra_load_client requests --port P [--host 127.0.0.1] [--path /v1/load/small.json]
//       [--count 100000] [--concurrency 32] [--expect-file FILE] [--timeout 10]
//     one GET per fresh connection; exits 0 only when none failed.
//   zemtra_load_client event-stream [--stream-bytes 31744]
//     writes the event stream the upstream serves to standard output.
#include <sys/resource.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "load_events.hpp"
#include "load_requests.hpp"
#include "load_streams.hpp"

namespace {

using namespace zemtra::load;

// Tells a run that could not start (bad options, too few descriptors, an unreadable file) from one
// that ran and failed, which exits with EXIT_FAILURE.
constexpr int usageStatus = 2;

// "--name value" pairs; a malformed line is reported once and ends the run.
class Options {
public:
    // Steps through argv two at a time from first, storing each name without its dashes: "--port
    // 8080" becomes values_["port"] = "8080". A name given twice keeps its last value. The word
    // after a name is its value whatever it looks like, so "--port --host" stores "--host".
    static std::optional<Options> parse(int argc, char** argv, int first) {
        Options options;
        for (int i = first; i < argc; i += 2) {
            const std::string name = argv[i];
            // rfind from position 0 is a prefix test. The second half catches a last name with no
            // value, before argv[i + 1] is used.
            if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
                std::fprintf(stderr, "expected --name value, got \"%s\"\n", name.c_str());
                return std::nullopt;
            }
            options.values_[name.substr(2)] = argv[i + 1];
        }
        return options;
    }

    std::string text(const std::string& name, const std::string& fallback) {
        // Marks the name as known even when it was not given; allUsed() depends on options being
        // asked for through here.
        used_[name] = true;
        const auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }

    // A whole number in [min, max]; nullopt (after saying why) for anything else.
    std::optional<long long> number(const std::string& name, long long fallback, long long min,
                                    long long max) {
        // The fallback takes the same path as typed text, so it must lie in [min, max] too or it
        // is refused.
        const std::string value = text(name, std::to_string(fallback));
        long long n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // from_chars stops at the first character that does not fit, so the end check turns away
        // "10s"; an empty value or one too large for long long shows in ec instead.
        if (ec != std::errc() || end != value.data() + value.size() || n < min || n > max) {
            std::fprintf(stderr, "--%s must be a whole number from %lld to %lld, got \"%s\"\n", name.c_str(),
                         min, max, value.c_str());
            return std::nullopt;
        }
        return n;
    }

    // Names given but never asked for: typos that would otherwise be silently ignored.
    bool allUsed() const {
        // Must run after the mode has asked for all its options, or good names would count as
        // unknown. The loop goes on past the first, so one run reports each typo.
        bool ok = true;
        for (const auto& [name, value] : values_) {
            if (!used_.count(name)) {
                std::fprintf(stderr, "unknown option --%s\n", name.c_str());
                ok = false;
            }
        }
        return ok;
    }

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, bool> used_;
};

std::optional<Target> readTarget(Options& options, const std::string& defaultPath) {
    const std::string host = options.text("host", "127.0.0.1");
    // Tested on its own so that a missing port gets its own message, not number()'s complaint
    // about the fallback 0, which lies outside 1 to 65535.
    if (options.text("port", "").empty()) {
        std::fprintf(stderr, "--port is required\n");
        return std::nullopt;
    }
    const auto port = options.number("port", 0, 1, 65535);
    const std::string path = options.text("path", defaultPath);
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    // make_address parses literal addresses and looks up no names, so "localhost" is refused.
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) {
        std::fprintf(stderr, "--host must be an IP address, got \"%s\"\n", host.c_str());
        return std::nullopt;
    }
    if (path.empty() || path.front() != '/') {
        std::fprintf(stderr, "--path must begin with /, got \"%s\"\n", path.c_str());
        return std::nullopt;
    }
    return Target{{address, static_cast<unsigned short>(*port)}, path};
}

// Each stream holds a descriptor; raise the soft limit toward the hard one when short.
bool ensureDescriptors(long long needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
    // RLIM_INFINITY is tested first because, cast to long long, it can turn negative and look too
    // small.
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<long long>(limit.rlim_cur) < needed) {
        // The soft limit may rise no higher than the hard one. With soft 1024, hard 4096 and 1032
        // needed it becomes 1032; with hard 1024 it stays, and the check below fails.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(needed));
        setrlimit(RLIMIT_NOFILE, &limit);
        // setrlimit's result is not looked at; reading the limit back shows what is really in
        // force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<long long>(limit.rlim_cur) < needed) {
        std::fprintf(stderr, "needs %lld open descriptors; the limit is %llu (raise ulimit -n)\n", needed,
                     static_cast<unsigned long long>(limit.rlim_cur));
        return false;
    }
    return true;
}

// Shared by streams and event-stream, so that the bytes written and the bytes expected agree when
// neither is given a size; with a size, both need the same one.
constexpr long long defaultStreamBytes = 31 * 1024;

int streams(Options& options) {
    const auto target = readTarget(options, "/v1/load/events");
    const auto connections = options.number("connections", 1000, 1, 1000000);
    const auto streamBytes = options.number("stream-bytes", defaultStreamBytes, 1, 1LL << 30);
    const auto stall = options.number("stall-timeout", 15, 1, 3600);
    // By now each option has been read, so one run reports several bad values. allUsed() comes
    // last and is reached only when the values themselves were good.
    if (!target || !connections || !streamBytes || !stall || !options.allUsed()) return usageStatus;
    if (!ensureDescriptors(*connections + 32)) return usageStatus;
    StreamsSettings settings;
    settings.target = *target;
    settings.connections = static_cast<int>(*connections);
    settings.stallLimit = std::chrono::seconds(*stall);
    const EventStream expected = makeEventStream(static_cast<std::size_t>(*streamBytes));
    StreamsReport report = runStreams(settings, expected);
    printStreamsReport(report);
    return report.allIntact() ? EXIT_SUCCESS : EXIT_FAILURE;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // An empty file makes this insertion set failbit on out, not on in, so it yields an empty
    // string, not nullopt.
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

int requests(Options& options) {
    const auto target = readTarget(options, "/v1/load/small.json");
    const auto count = options.number("count", 100000, 1, 1LL << 40);
    const auto concurrency = options.number("concurrency", 32, 1, 10000);
    const auto timeout = options.number("timeout", 10, 1, 3600);
    const std::string expectFile = options.text("expect-file", "");
    if (!target || !count || !concurrency || !timeout || !options.allUsed()) return usageStatus;
    if (!ensureDescriptors(*concurrency + 32)) return usageStatus;
    RequestsSettings settings;
    settings.target = *target;
    settings.count = *count;
    settings.concurrency = static_cast<int>(*concurrency);
    settings.timeout = std::chrono::seconds(*timeout);
    // Without the option no expected body is set; an empty file sets an empty one, which is not
    // the same. Reading it here means an unreadable file ends the run before it starts.
    if (!expectFile.empty()) {
        settings.expectedBody = readFile(expectFile);
        if (!settings.expectedBody) {
            std::fprintf(stderr, "cannot read --expect-file %s\n", expectFile.c_str());
            return usageStatus;
        }
    }
    RequestsReport report = runRequests(settings);
    printRequestsReport(report, settings.concurrency);
    return report.failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

int eventStream(Options& options) {
    const auto streamBytes = options.number("stream-bytes", defaultStreamBytes, 1, 1LL << 30);
    if (!streamBytes || !options.allUsed()) return usageStatus;
    const EventStream stream = makeEventStream(static_cast<std::size_t>(*streamBytes));
    // A failed write may surface only when the buffer is flushed, so both calls are checked.
    // Messages go to stderr, since stdout carries the stream itself.
    if (std::fwrite(stream.bytes.data(), 1, stream.bytes.size(), stdout) != stream.bytes.size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "cannot write the event stream\n");
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

int usage() {
    std::fprintf(stderr,
                 "usage: zemtra_load_client streams --port P [--host H] [--path P] [--connections N]\n"
                 "                                  [--stream-bytes B] [--stall-timeout S]\n"
                 "       zemtra_load_client requests --port P [--host H] [--path P] [--count N]\n"
                 "                                   [--concurrency C] [--expect-file F] [--timeout S]\n"
                 "       zemtra_load_client event-stream [--stream-bytes B]\n");
    return usageStatus;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    // Options are parsed before the mode is looked at, so a malformed pair is reported even under
    // an unknown mode.
    auto options = Options::parse(argc, argv, 2);
    if (!options) return usage();
    try {
        if (mode == "streams") return streams(*options);
        if (mode == "requests") return requests(*options);
        if (mode == "event-stream") return eventStream(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zemtra_load_client: %s\n", e.what());
        return EXIT_FAILURE;
    }
    return usage();
}
