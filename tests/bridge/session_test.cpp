/*
 * Tests the session that answers a page's JSON requests, from the raw request text to the raw
 * reply text. Each test builds or spells out a request and passes it through Send, which hands it
 * to Session::Handle and parses what comes back. The session checks the request and its origin,
 * and for an accepted call runs the fixture's callback, which records the call and returns the
 * outcome the test has set up. Tests of refusals therefore check two things: the error code in the
 * reply, and that no call was recorded.
 */
#include "bridge/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/framing.h"

namespace ordelin::bridge {
namespace {

using Json = nlohmann::json;

constexpr const char* PAGE = "https://bank.example";

// One origin and nothing else, so any other origin in these tests is refused by the policy itself.
OriginPolicy AllowPage() {
    std::string why;
    return *OriginPolicy::Parse(std::string("{\"allowed_origins\": [\"") + PAGE + "\"]}", &why);
}

// A session whose control is a stand-in that records each call and answers
// as a script line would.
class SessionTest : public ::testing::Test {
protected:
    // Handle gets a copy that it may alter, because it has to overwrite the request, which can
    // hold a PIN. The checks on reply size, wiping and valid JSON sit here so that each request
    // sent this way passes through them, including malformed ones.
    Json Send(const std::string& text) {
        std::string request = text;
        const std::string reply = m_session.Handle(request);
        EXPECT_LE(reply.size(), MAX_REPLY_BYTES);
        EXPECT_EQ(request.find_first_not_of('\0'), std::string::npos) << "request not wiped";
        Json parsed = Json::parse(reply, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply;
        return parsed;
    }
    // For well-formed requests. Broken text has to go through the string overload, since a Json
    // value cannot hold it.
    Json Send(const Json& request) { return Send(request.dump()); }
    static Json CallRequest(Json id, Json call, const std::string& origin = PAGE) {
        return {{"id", id}, {"origin", origin}, {"type", "call"}, {"call", call}};
    }

    std::vector<Json> m_calls;
    // Copied at each call and not used up, so it stays in force for later calls until the test
    // sets it again.
    CallOutcome m_next;
    // Declared after the two members its callback uses, so they are constructed before it and
    // destroyed after it.
    Session m_session{
        "1.4.2", AllowPage(), [this](const Json& call) {
            m_calls.push_back(call);
            CallOutcome o = m_next;
            // With no outcome set up, the callback answers with the method's name and the result
            // 7, so a test that cares just about reaching the control need not prepare a reply.
            if (o.errorCode == nullptr && o.reply.empty())
                o.reply = {{"call", call[0]}, {"result", 7}, {"messages", Json::array()}};
            return o;
        }};
};

TEST_F(SessionTest, CallRepliesCarryTheRequestIdAndTheScriptReply) {
    m_next.reply = {{"call", "WebKeyExist"},
                    {"result", 1},
                    {"messages", {{{"caption", "c"}, {"text", "t"}, {"owner", true}}}}};
    const Json reply = Send(CallRequest(41, {"WebKeyExist"}));
    // The reply is the control's own object with the request's id added and nothing else changed.
    EXPECT_EQ(reply, Json({{"id", 41},
                           {"call", "WebKeyExist"},
                           {"result", 1},
                           {"messages", {{{"caption", "c"}, {"text", "t"}, {"owner", true}}}}}));
    ASSERT_EQ(m_calls.size(), 1u);
    EXPECT_EQ(m_calls[0], Json({"WebKeyExist"}));

    // Clears the reply set above, so that the next outcome holds an error and no result.
    m_next = {};
    m_next.errorCode = error_code::BAD_REQUEST;
    m_next.error = "unknown method 'Nope'";
    // The id may be a string as well as a number and comes back with the type it was sent with.
    EXPECT_EQ(Send(CallRequest("s-1", {"Nope"})),
              Json({{"id", "s-1"},
                    {"error", {{"code", "bad_request"}, {"message", "unknown method 'Nope'"}}}}));
}

TEST_F(SessionTest, HelloChecksMajorVersions) {
    // Neither 1.0.0 nor 1.9.3 equals the program's 1.4.2, yet the greeting succeeds because the
    // major number is the same.
    Json hello = {{"id", 1},
                  {"origin", PAGE},
                  {"type", "hello"},
                  {"library", "1.0.0"},
                  {"extension", "1.9.3"}};
    EXPECT_EQ(
        Send(hello),
        Json({{"id", 1}, {"type", "hello"}, {"version", "1.4.2"}, {"protocol", PROTOCOL_VERSION}}));
    struct Case {
        const char* library;
        const char* extension;
        const char* code;
    };
    // A well-formed version with another major number is a mismatch, older or newer. One that
    // cannot be read is a bad request. "11.0.0" would pass if just the first digit were compared.
    const Case cases[] = {
        {"2.0.0", "1.0.0", "version_mismatch"},  {"1.0.0", "0.9.0", "version_mismatch"},
        {"11.0.0", "1.0.0", "version_mismatch"}, {"1", "1.0.0", "bad_request"},
        {"x.1.0", "1.0.0", "bad_request"},
    };
    for (const Case& c : cases) {
        hello["library"] = c.library;
        hello["extension"] = c.extension;
        const Json reply = Send(hello);
        EXPECT_EQ(reply["error"]["code"], c.code) << c.library << " " << c.extension;
    }
    hello.erase("extension");
    // The loop left an unreadable library version behind. It is put right so that the missing
    // extension version is the one fault left.
    hello["library"] = "1.0.0";
    EXPECT_EQ(Send(hello)["error"]["code"], "bad_request");
    const std::string mismatch = [&] {
        Json h = {{"id", 2},
                  {"origin", PAGE},
                  {"type", "hello"},
                  {"library", "2.0.0"},
                  {"extension", "1.0.0"}};
        return Send(h)["error"]["message"].get<std::string>();
    }();
    // The message has to name both versions, so that the reader can tell which side to update.
    EXPECT_NE(mismatch.find("page library 2.0.0"), std::string::npos) << mismatch;
    EXPECT_NE(mismatch.find("native program 1.4.2"), std::string::npos) << mismatch;
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(SessionTest, RefusedOriginGetsTheTypedErrorAndNoCall) {
    for (const char* origin :
         {"https://evil.example", "http://bank.example", "null", "https://bank.example/"}) {
        const Json reply = Send(CallRequest(5, {"WebVerifyPin", "1234"}, origin));
        EXPECT_EQ(reply["id"], 5);
        EXPECT_EQ(reply["error"]["code"], "origin_not_allowed") << origin;
    }
    Json hello = {{"id", 6},
                  {"origin", "https://evil.example"},
                  {"type", "hello"},
                  {"library", "1.0.0"},
                  {"extension", "1.0.0"}};
    EXPECT_EQ(Send(hello)["error"]["code"], "origin_not_allowed");
    // A request without an origin is malformed and gets a different code from one whose origin the
    // policy refuses.
    Json noOrigin = CallRequest(7, {"WebKeyExist"});
    noOrigin.erase("origin");
    EXPECT_EQ(Send(noOrigin)["error"]["code"], "bad_request");
    EXPECT_TRUE(m_calls.empty());
    // The session's own counter must agree with the recording: a refused call is not counted
    // either.
    EXPECT_EQ(m_session.CallsMade(), 0u);
}

TEST_F(SessionTest, MalformedRequestsGetAnErrorAndTheSessionGoesOn) {
    struct Case {
        std::string text;
        Json id;
    };
    // The id is returned when it could be read and is a plain value. Otherwise, as for broken
    // JSON, a missing id or an object as id, the reply carries null. The last row must still find
    // its id 4 beside a value nested 30000 deep, and the wiping check in Send applies to it as
    // well.
    const Case cases[] = {
        {"", nullptr},
        {"{\"id\": 1, ", nullptr},
        {"\xff\xfe", nullptr},
        {"[1, 2]", nullptr},
        {"\"call\"", nullptr},
        {R"({"origin": "https://bank.example", "type": "call", "call": ["WebKeyExist"]})", nullptr},
        {R"({"id": {"x": 1}, "origin": "https://bank.example", "type": "call"})", nullptr},
        {R"({"id": 3, "origin": "https://bank.example"})", 3},
        {R"({"id": 3, "origin": "https://bank.example", "type": "dance"})", 3},
        {R"({"id": 3, "origin": "https://bank.example", "type": "call"})", 3},
        {R"({"id": 3, "origin": "https://bank.example", "type": "call", "call": []})", 3},
        {R"({"id": 3, "origin": "https://bank.example", "type": "call", "call": "WebKeyExist"})",
         3},
        // As deep as a request within the bound can nest.
        {std::string(30000, '[') + std::string(30000, ']'), nullptr},
        {R"({"id": 4, "origin": "https://bank.example", "type": "dance", "pin": )" +
             std::string(30000, '[') + "\"1234\"" + std::string(30000, ']') + "}",
         4},
    };
    for (const Case& c : cases) {
        const Json reply = Send(c.text);
        EXPECT_EQ(reply["id"], c.id) << c.text.substr(0, 80);
        EXPECT_EQ(reply["error"]["code"], "bad_request") << c.text.substr(0, 80);
    }
    EXPECT_TRUE(m_calls.empty());
    // The same session has just refused every row above. The 7 from the callback shows that it
    // still accepts a good request.
    EXPECT_EQ(Send(CallRequest(9, {"WebGetErrorCode"}))["result"], 7);
}

TEST_F(SessionTest, OversizeRepliesAndRequestsBecomeErrors) {
    // The result alone is as long as a whole reply may be, so the text around it pushes the reply
    // over the bound.
    m_next.reply = {{"call", "WebGetUserData"},
                    {"result", std::string(MAX_REPLY_BYTES, 'A')},
                    {"messages", Json::array()}};
    const Json reply = Send(CallRequest(12, {"WebGetUserData", "1234"}));
    EXPECT_EQ(reply["id"], 12);
    EXPECT_EQ(reply["error"]["code"], "reply_too_large");

    // The largest reply that fits goes through whole.
    const std::string frame = R"({"id":13,"call":"WebGetUserData","result":"","messages":[]})";
    m_next.reply["result"] = std::string(MAX_REPLY_BYTES - frame.size(), 'A');
    EXPECT_EQ(Send(CallRequest(13, {"WebGetUserData", "1234"}))["result"].get<std::string>().size(),
              MAX_REPLY_BYTES - frame.size());

    // Just the size is passed in, so there is no id to return and the reply carries null.
    const Json tooLarge = Json::parse(m_session.TooLarge(70000));
    EXPECT_EQ(tooLarge["id"], nullptr);
    EXPECT_EQ(tooLarge["error"]["code"], "request_too_large");
}

TEST(MajorVersion, ReadsTheFirstNumber) {
    EXPECT_EQ(MajorVersion("1.1.0"), 1);
    EXPECT_EQ(MajorVersion("12.0"), 12);
    // The number must be followed by a dot, so "1" alone is refused. Signs are refused too, which
    // keeps -1 free to mean failure, and seven digits are too many.
    for (const char* bad : {"", "1", ".1.0", "a.1.0", "-1.0.0", "1234567.0.0"})
        EXPECT_EQ(MajorVersion(bad), -1) << bad;
}

}  // namespace
}  // namespace ordelin::bridge
