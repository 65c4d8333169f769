#pragma once
// Token usage of a model server's reply, read as its body passes through: a JSON reply or a
// stream of server-sent events, each event's data one JSON document.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zemtra {

// Where a format's reply reports its usage. The usage object is the root's "usage" member or
// the "usage" member of the root's `parent` object (a stream event's response or message);
// its top-level `members` add up to the reply's tokens. Nothing elsewhere counts: a tool's
// input or a compaction's iterations may hold members of the same names.
struct UsageShape {
    std::string_view parent;
    std::array<std::string_view, 4> members;  // empty names are unused
};

inline constexpr UsageShape kChatUsage{"", {"prompt_tokens", "completion_tokens"}};
inline constexpr UsageShape kResponsesUsage{"response", {"input_tokens", "output_tokens"}};
inline constexpr UsageShape kMessagesUsage{
    "message", {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}};

// Reads one reply's body in the pieces it comes in; a member or number split between pieces
// is read whole. Of a stream it reads only the events that may hold a usage object, each once
// its blank line came (an event never closed is dropped, as a stream's client drops it). A stream may report a member again with a grown value (a cumulative figure
// in every chunk, message_start then message_delta): each member counts once, at its largest
// value, which is the reply's final figure.
class UsageReader {
public:
    explicit UsageReader(const UsageShape& shape) : shape_(shape) {}

    // The tokens this piece adds to what the reply reported before.
    std::int64_t read(std::string_view bytes);
    // What the reply reported so far.
    std::int64_t total() const noexcept { return counted_; }

private:
    enum class Framing { Unknown, Json, Events };
    enum class Lex { Ground, String, Escape, Number, Literal };
    enum class Line { Start, Field, DataStart, Data, Skip };
    enum class Place : std::uint8_t { None, Root, Parent, Usage };
    // What a key names; members from kMember on, in the shape's order.
    enum Key : std::uint8_t { kOther, kUsage, kParent, kMember };
    static constexpr int kTracked = 3;  // the deepest level a usage member sits at

    void readEvents(std::string_view bytes);
    void passEvents(std::string_view events);
    void readEventsSlowly(std::string_view bytes);
    void readJson(std::string_view bytes);
    void structural(char c);
    void endString();
    void endNumber();
    void resetJson();
    bool jsonIdle() const noexcept { return lex_ == Lex::Ground && depth_ == 0; }
    bool atEventStart() const noexcept { return line_ == Line::Start && jsonIdle(); }
    bool topIsObject() const noexcept;

    const UsageShape& shape_;
    Framing framing_ = Framing::Unknown;

    // The JSON scanner.
    Lex lex_ = Lex::Ground;
    int depth_ = 0;                                 // open containers
    std::uint64_t objects_ = 0;                     // bit d: the container at depth d+1 is an object
    bool expectKey_ = false;                        // the next string in the top object is a key
    bool keyDone_ = false;                          // a key just ended; its colon may follow
    bool afterColon_ = false;                       // the next token is that key's value
    bool stringIsKey_ = false;
    std::array<Key, kTracked + 1> keys_{};          // the last key read at each depth
    std::array<Place, kTracked + 1> places_{};      // what the object at each depth is
    std::array<char, 32> keyText_{};
    std::size_t keyLength_ = 0;                     // past the buffer, or escaped: no name we read
    int numberSlot_ = -1;                           // the member a number in reading counts for
    bool numberValid_ = false;
    std::size_t numberDigits_ = 0;
    std::uint64_t numberValue_ = 0;

    // The event-stream framing.
    std::string held_;  // the start of an event not yet read, while the stream is at one
    Line line_ = Line::Start;
    bool afterCr_ = false;
    std::array<char, 4> field_{};
    std::size_t fieldLength_ = 0;

    std::array<std::int64_t, 4> latest_{};
    std::int64_t counted_ = 0;
};

}  // namespace zemtra
