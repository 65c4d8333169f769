#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace zemtra::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first value of a field, names compared without regard to case.
std::optional<std::string> findField(const Fields& fields, std::string_view name);
// Every value of a field, in the order received.
std::vector<std::string> fieldValues(const Fields& fields, std::string_view name);

// One request as the mock upstream read it off the wire.
struct ReceivedRequest {
    std::string method;
    std::string target;  // as written on the request line
    Fields headers;      // in the order received
    std::string body;    // decoded when it came chunked
    bool chunked = false;

    std::optional<std::string> header(std::string_view name) const {
        return findField(headers, name);
    }
};

// Holds a scripted reply at one point until the test opens it.
class Gate {
public:
    void open();
    // True once open; false when `abandon` turned true first.
    bool wait(const std::atomic<bool>& abandon);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A scripted reply: a head, then body steps played in order.
struct Reply {
    struct Pause {
        std::chrono::milliseconds duration;
    };
    struct Close {};  // drops the connection where it stands
    using Step = std::variant<std::string, Pause, std::shared_ptr<Gate>, Close>;

    enum class Framing { ContentLength, Chunked };

    int status = 200;
    Fields headers;
    std::vector<Step> body;
    Framing framing = Framing::ContentLength;  // the length counts every body piece
    bool neverAnswer = false;                  // read the request, then stay silent
    std::optional<std::string> raw;            // sent as it is, then the connection closes

    static Reply text(int status, std::string body, std::string contentType = "text/plain");
    static Reply json(int status, std::string body) {
        return text(status, std::move(body), "application/json");
    }
    // A chunked reply built step by step: Reply::stream().chunk(..).waitFor(gate).chunk(..)
    static Reply stream(int status = 200, std::string contentType = "text/event-stream");
    static Reply never();
    static Reply rawBytes(std::string bytes);

    Reply& header(std::string name, std::string value);
    Reply& chunk(std::string bytes);
    Reply& pause(std::chrono::milliseconds duration);
    Reply& waitFor(std::shared_ptr<Gate> gate);
    Reply& closeConnection();
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, one thread per connection,
// that records every request and answers with what the handler scripts.
class MockUpstream {
public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    MockUpstream();  // listening at once; answers 200 "ok" until told otherwise
    ~MockUpstream();
    MockUpstream(const MockUpstream&) = delete;
    MockUpstream& operator=(const MockUpstream&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by the path.
    std::string url(std::string_view path = "") const;

    void setHandler(Handler handler);
    void setReply(Reply reply);  // the same reply to every request

    std::vector<ReceivedRequest> requests() const;
    std::size_t requestCount() const;
    // True when at least n requests arrived within the timeout.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

    // Connections the peer ended: a read met the end of the stream, or a reply could not be
    // written. Connections closed by the mock itself, or by stop(), do not count.
    std::size_t peerClosedCount() const;
    // True when at least n such connections were counted within the timeout.
    bool waitForPeerClosed(std::size_t n, std::chrono::milliseconds timeout) const;

    // Closes the listener and every connection, also silent ones, and joins every thread.
    void stop();

private:
    struct Connection {
        boost::asio::ip::tcp::socket socket;
        std::thread thread;
    };

    void acceptLoop();
    void serve(Connection& connection);
    bool play(boost::asio::ip::tcp::socket& socket, const Reply& reply);
    bool sleepUnlessStopping(std::chrono::milliseconds duration);
    void record(ReceivedRequest request);
    void notePeerClosed();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;  // a request arrived, a peer closed, or stopping
    Handler handler_;
    std::vector<ReceivedRequest> received_;
    std::size_t peerClosed_ = 0;
    std::list<Connection> connections_;  // stable addresses for the threads serving them
};

}  // namespace zemtra::test
