#include "zemtraproxy/settings/config_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zemtra {

void PrintTo(const Config& config, std::ostream* os) { *os << configToJson(config); }

namespace {

Config fullRecord() {
    Config c;
    c.Host = " 127.0.0.1 ";
    c.Port = -1;
    c.Upstreams = UpstreamMap{{"zeta", "http://z:1"}, {"Alpha", "http://h/?a=1&b=<c>"}};
    c.Notify = false;
    c.CompressThreshold = 0;
    c.CompressEvery = -2;
    c.SummaryMaxTokens = 900;
    c.Fidelity = "compact\u2028";
    c.StripReasoning = true;
    c.ContextWindow = 32768;
    c.SessionStore = "redis://:pw@h:1/2";
    return c;
}

// The page is given exactly the members the file holds, compact and in field order.
TEST(ConfigToJson, FieldOrderAndTheFilesOmissions) {
    EXPECT_EQ(configToJson(fullRecord()),
              R"({"host":" 127.0.0.1 ","port":-1,"upstreams":{"Alpha":"http://h/?a=1\u0026b=\u003cc\u003e",)"
              R"("zeta":"http://z:1"},"notify":false,"compressThreshold":0,"compressEvery":-2,)"
              R"("summaryMaxTokens":900,"fidelity":"compact\u2028","stripReasoning":true,"contextWindow":32768,)"
              R"("sessionStore":"redis://:pw@h:1/2"})");
    EXPECT_EQ(configToJson(Config{}), R"({"host":"","port":0,"upstreams":{},"notify":null})");
}

TEST(ConfigToJson, ReadsBackAsTheSameRecord) {
    for (const Config& record : {fullRecord(), Config{}}) {
        Config read;
        ASSERT_FALSE(decodeConfig(configToJson(record), read));
        Config want = record;
        if (!want.Upstreams) want.Upstreams.emplace();
        EXPECT_EQ(read, want);
    }
}

// What the page sends reads as the file does: the same type errors, the members before and
// after a bad one still taken.
TEST(DecodeConfig, PageRecordReadsAsTheFile) {
    struct Case {
        const char* text;
        const char* error;  // empty: none
        std::string host;
        std::int64_t port;
        std::optional<bool> notify;
    };
    const Case cases[] = {
        {R"({"host":"h","port":5101,"notify":true})", "", "h", 5101, true},
        {R"({"host":"h","port":"5101","notify":true})", R"(json: cannot decode string into "port" (want integer))",
         "h", 0, true},
        {R"({"port":5100.5})", R"(json: cannot decode number 5100.5 into "port" (want integer))", "", 0, {}},
        {R"({"host":null,"port":null,"notify":null,"other":[1]})", "", "", 0, {}},
        {R"([{"host":"h"}])", "json: cannot decode array into a record", "", 0, {}},
        {R"({"host":)", "*", "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config read;
        const Error error = decodeConfig(std::string_view(c.text), read);
        if (std::string_view(c.error) == "*") {
            EXPECT_TRUE(error);
        } else {
            EXPECT_EQ(error.message(), c.error);
        }
        EXPECT_EQ(read.Host, c.host);
        EXPECT_EQ(read.Port, c.port);
        EXPECT_EQ(read.Notify, c.notify);
    }
}

// The prompt-cache switch is written only when on, so every record saved without it reads and
// writes as before; it is read like the other switches.
TEST(StablePrefixSetting, WrittenOnlyWhenOnAndReadLikeTheOtherSwitches) {
    Config on;
    on.StablePrefix = true;
    EXPECT_EQ(configToJson(on), R"({"host":"","port":0,"upstreams":{},"notify":null,"stablePrefix":true})");
    EXPECT_EQ(encodeConfig(Config{}).find("stablePrefix"), std::string::npos);

    struct Case {
        const char* text;
        bool stable;
        const char* error;  // empty: none
    };
    const Case cases[] = {
        {R"({})", false, ""},
        {R"({"stablePrefix":true})", true, ""},
        {R"({"stablePrefix":false})", false, ""},
        {R"({"stablePrefix":null})", false, ""},
        {R"({"stablePrefix":"true"})", false, R"(json: cannot decode string into "stablePrefix" (want boolean))"},
    };
    for (const Case& c : cases) {
        Config read;
        const Error error = decodeConfig(c.text, read);
        EXPECT_EQ(error.message(), c.error) << c.text;
        EXPECT_EQ(read.StablePrefix, c.stable) << c.text;
    }
}

}  // namespace
}  // namespace zemtra
