/*
 * Drives a Conversation with request texts and checks the JSON replies, the calls that get
 * through, and what the person was shown. Send passes a request to Handle, which may consult the
 * ScriptedPerson for a PIN or consent and then run the recorded call, and the reply comes back
 * parsed. The fixture's m_next, m_person and m_calls are shared by the steps of a test, so what
 * one step sets still holds for the next unless it is cleared. Most checks come in pairs: the
 * error code in the reply, and an empty m_calls to show that nothing ran.
 */
#include "bridge/conversation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/framing.h"
#include "bridge/person_prompt.h"

namespace ordelin::bridge {
namespace {

using Json = nlohmann::json;

// Listed in the policy as a bare string, so it runs under the default rules, which ask before
// enrolling and before reading a machine id.
constexpr const char* PAGE = "https://bank.example";
constexpr const char* STRICT = "https://strict.example";  // PINs only in the dialog, asks for all
constexpr const char* QUIET = "https://quiet.example";    // asks for nothing

// PAGE goes in as a plain string and takes the defaults, while the other two are objects with
// rules of their own. The patterns test expects its matches in the order written here, so
// reordering the entries breaks it.
OriginPolicy AllowPage() {
    std::string why;
    return OriginPolicy::Parse(std::string("{\"allowed_origins\": [\"") + PAGE + "\", " +
                                   R"({"origin": "https://strict.example", "pin": "dialog",
                                       "confirm": ["enrol", "change_pin", "save_data", "machine_id"]},
                                      {"origin": "https://quiet.example", "confirm": []}]})",
                               &why)
        ->policy;
}

// The person, scripted: answers every dialog with the next status and PINs,
// and keeps what each dialog showed.
class ScriptedPerson : public IPersonPrompt {
public:
    // The request is recorded before the status is looked at, so a cancelled or unavailable dialog
    // still counts in asked. PINs are filled in only for an answered PIN dialog; a Confirm gets a
    // bare status.
    PromptAnswer Ask(const PromptRequest& request) override {
        asked.push_back(request);
        PromptAnswer a;
        a.status = status;
        if (status == PromptStatus::Answered && request.kind != PromptKind::Confirm) {
            a.pin = pin;
            if (request.kind == PromptKind::NewPin) a.newPin = newPin;
        }
        if (status == PromptStatus::Unavailable) a.detail = "no display";
        return a;
    }
    void Abort() override {}

    PromptStatus status = PromptStatus::Answered;
    // These two values differ from the PINs the tests send in requests, so finding "4711" or
    // "8642" in m_calls proves that the PIN came through the dialog.
    std::string pin = "4711";
    std::string newPin = "8642";
    std::vector<PromptRequest> asked;
};

// A conversation whose control is a stand-in that records each call and answers
// as a script line would.
class ConversationTest : public ::testing::Test {
protected:
    // Handle overwrites the request it is given, so it gets a copy and the caller's text stays
    // usable. The size bound and the wiping are checked here, which puts them under test for
    // requests that fail as well as for those that succeed.
    Json Send(const std::string& text) {
        std::string request = text;
        const std::string reply = m_conversation.Handle(request);
        EXPECT_LE(reply.size(), MAX_REPLY_BYTES);
        EXPECT_EQ(request.find_first_not_of('\0'), std::string::npos) << "request not wiped";
        // Exceptions are off, so a reply that is not JSON shows up as a failed expectation with
        // its text instead of a throw.
        Json parsed = Json::parse(reply, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply;
        return parsed;
    }
    Json Send(const Json& request) { return Send(request.dump()); }
    // The id is a Json so that tests can send numbers and strings alike; both must come back with
    // their type unchanged.
    static Json CallRequest(Json id, Json call, const std::string& origin = PAGE) {
        return {{"id", id}, {"origin", origin}, {"type", "call"}, {"call", call}};
    }

    ConversationParts Parts() {
        ConversationParts parts;
        parts.call = [this](const Json& call) {
            m_calls.push_back(call);
            // m_next is copied, not used up, so a scripted outcome answers later calls too until
            // the test resets it. Left empty, it becomes a plain success that echoes the method
            // name with result 7, the number many tests look for.
            CallOutcome o = m_next;
            if (o.errorCode == nullptr && o.reply.empty())
                o.reply = {{"call", call[0]}, {"result", 7}, {"messages", Json::array()}};
            return o;
        };
        parts.siteAnswer = [this](const std::string& origin, const std::string& challenge,
                                  const std::string& pin) {
            // Recorded as an array with the name first, the same shape as an ordinary call, so
            // tests can compare both kinds through m_calls. This path does not look at m_next.
            m_calls.push_back({"siteAnswer", origin, challenge, pin});
            CallOutcome o;
            o.reply = {{"call", "siteAnswer"}, {"result", "ab"}, {"messages", Json::array()}};
            return o;
        };
        parts.prompt = &m_person;
        return parts;
    }

    ScriptedPerson m_person;
    std::vector<Json> m_calls;
    CallOutcome m_next;
    // Declared last because Parts() hands it the address of m_person and lambdas that use m_calls
    // and m_next; members are destroyed in reverse order, so those outlive it.
    Conversation m_conversation{"1.4.2", AllowPage(), Parts()};
};

TEST_F(ConversationTest, CallRepliesCarryTheRequestIdAndTheScriptReply) {
    m_next.reply = {{"call", "WebKeyExist"},
                    {"result", 1},
                    {"messages", {{{"caption", "c"}, {"text", "t"}, {"owner", true}}}}};
    const Json reply = Send(CallRequest(41, {"WebKeyExist"}));
    // The whole object is compared, so the script's reply must pass through with the id added and
    // nothing else changed.
    EXPECT_EQ(reply, Json({{"id", 41},
                           {"call", "WebKeyExist"},
                           {"result", 1},
                           {"messages", {{{"caption", "c"}, {"text", "t"}, {"owner", true}}}}}));
    ASSERT_EQ(m_calls.size(), 1u);
    EXPECT_EQ(m_calls[0], Json({"WebKeyExist"}));

    // Drops the reply scripted above, so the outcome holds an error alone. The answer then has
    // just the id and an error object, without call, result or messages.
    m_next = {};
    m_next.errorCode = error_code::BAD_REQUEST;
    m_next.error = "unknown method 'Nope'";
    EXPECT_EQ(Send(CallRequest("s-1", {"Nope"})),
              Json({{"id", "s-1"},
                    {"error", {{"code", "bad_request"}, {"message", "unknown method 'Nope'"}}}}));
}

TEST_F(ConversationTest, HelloChecksMajorVersions) {
    // Library 1.0.0 and extension 1.9.3 are both accepted by program 1.4.2, since only the first
    // number has to agree.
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
    // A well-formed version with another major is a mismatch, while one that cannot be read is a
    // bad request. "11.0.0" must be read as 11 and not matched on its leading 1, and "1" fails
    // because no dot follows the number.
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
    // The library is set back to a good version first, so the missing extension is the one reason
    // left for the refusal.
    hello.erase("extension");
    hello["library"] = "1.0.0";
    EXPECT_EQ(Send(hello)["error"]["code"], "bad_request");
    // The message has to name the differing part and the program's own version, so that someone
    // reading it can tell which side to update.
    const std::string mismatch = [&] {
        Json h = {{"id", 2},
                  {"origin", PAGE},
                  {"type", "hello"},
                  {"library", "2.0.0"},
                  {"extension", "1.0.0"}};
        return Send(h)["error"]["message"].get<std::string>();
    }();
    EXPECT_NE(mismatch.find("page library 2.0.0"), std::string::npos) << mismatch;
    EXPECT_NE(mismatch.find("native program 1.4.2"), std::string::npos) << mismatch;
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(ConversationTest, RefusedOriginGetsTheTypedErrorAndNoCall) {
    // Origins are compared whole: the second differs from the allowed one in its scheme and the
    // last by a trailing slash, and both are refused.
    for (const char* origin :
         {"https://evil.example", "http://bank.example", "null", "https://bank.example/"}) {
        const Json reply = Send(CallRequest(5, {"WebVerifyPin", "1234"}, origin));
        // The id is returned even on a refusal, so the caller can match the error to its request.
        EXPECT_EQ(reply["id"], 5);
        EXPECT_EQ(reply["error"]["code"], "origin_not_allowed") << origin;
    }
    Json hello = {{"id", 6},
                  {"origin", "https://evil.example"},
                  {"type", "hello"},
                  {"library", "1.0.0"},
                  {"extension", "1.0.0"}};
    EXPECT_EQ(Send(hello)["error"]["code"], "origin_not_allowed");
    // A request with no origin at all is malformed rather than refused, hence the different code.
    Json noOrigin = CallRequest(7, {"WebKeyExist"});
    noOrigin.erase("origin");
    EXPECT_EQ(Send(noOrigin)["error"]["code"], "bad_request");
    EXPECT_TRUE(m_calls.empty());
    EXPECT_EQ(m_conversation.CallsMade(), 0u);
}

TEST_F(ConversationTest, MalformedRequestsGetAnErrorAndTheConversationGoesOn) {
    struct Case {
        std::string text;
        Json id;
    };
    // The expected id tells how far reading got. It is null when the text does not parse, is not
    // an object, has no id or has an object for one; once a usable id is found, later faults are
    // reported under it, as with the unknown type "dance" under 3.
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
    // The nested cases hold 30000 open brackets, so code that recursed once per level while
    // parsing, wiping or freeing them could run out of stack. The last one also puts a PIN at the
    // bottom, and its id 4 must still be found.
    for (const Case& c : cases) {
        const Json reply = Send(c.text);
        EXPECT_EQ(reply["id"], c.id) << c.text.substr(0, 80);
        EXPECT_EQ(reply["error"]["code"], "bad_request") << c.text.substr(0, 80);
    }
    EXPECT_TRUE(m_calls.empty());
    // The same conversation still serves a good request after all the bad ones; 7 is the fixture's
    // default result.
    EXPECT_EQ(Send(CallRequest(9, {"WebGetErrorCode"}))["result"], 7);
}

TEST_F(ConversationTest, OversizeRepliesAndRequestsBecomeErrors) {
    // The result alone fills the bound, so the surrounding JSON is what pushes the reply over it.
    m_next.reply = {{"call", "WebGetUserData"},
                    {"result", std::string(MAX_REPLY_BYTES, 'A')},
                    {"messages", Json::array()}};
    const Json reply = Send(CallRequest(12, {"WebGetUserData", "1234"}));
    EXPECT_EQ(reply["id"], 12);
    EXPECT_EQ(reply["error"]["code"], "reply_too_large");

    // The largest reply that fits goes through whole.
    const std::string frame = R"({"id":13,"call":"WebGetUserData","result":"","messages":[]})";
    // The frame is the compact reply with an empty result, 59 bytes, so this many letters bring
    // the reply to exactly MAX_REPLY_BYTES. It works because 'A' needs no escaping and id 13 has
    // as many digits as the id sent below.
    m_next.reply["result"] = std::string(MAX_REPLY_BYTES - frame.size(), 'A');
    EXPECT_EQ(Send(CallRequest(13, {"WebGetUserData", "1234"}))["result"].get<std::string>().size(),
              MAX_REPLY_BYTES - frame.size());

    // This reply is for a request whose body was skipped, so there is no id to return and it is
    // null.
    const Json tooLarge = Json::parse(m_conversation.TooLarge(70000));
    EXPECT_EQ(tooLarge["id"], nullptr);
    EXPECT_EQ(tooLarge["error"]["code"], "request_too_large");
}

TEST_F(ConversationTest, NullPinsAreAskedInTheDialogAndReachTheCall) {
    struct Case {
        Json call;
        Json reaches;
        PromptKind kind;
        const char* says;
    };
    // A null in a PIN's place is what asks for the dialog, and that place differs by method:
    // second argument for WebRegisterKey, first for WebVerifyPin. Names match in any letter case,
    // yet the call receives the name as the page wrote it. WebChangeUserPin fills both its PINs
    // from one dialog.
    const Case cases[] = {
        {{"WebVerifyPin", nullptr}, {"WebVerifyPin", "4711"}, PromptKind::Pin, "check the PIN"},
        {{"Web3DesCrypt", "c0ffee", nullptr},
         {"Web3DesCrypt", "c0ffee", "4711"},
         PromptKind::Pin,
         "sign you in"},
        {{"webgetusername", nullptr}, {"webgetusername", "4711"}, PromptKind::Pin, "user name"},
        {{"WebRegisterKey", "alice", nullptr, false, ""},
         {"WebRegisterKey", "alice", "4711", false, ""},
         PromptKind::Pin,
         "as \"alice\""},
        {{"WebChangeUserPin", nullptr, nullptr},
         {"WebChangeUserPin", "4711", "8642"},
         PromptKind::NewPin,
         "change the PIN"},
    };
    for (const Case& c : cases) {
        m_calls.clear();
        m_person.asked.clear();
        const Json reply = Send(CallRequest(20, c.call));
        EXPECT_EQ(reply["result"], 7) << c.call;
        ASSERT_EQ(m_person.asked.size(), 1u) << c.call;  // consent folded into the PIN dialog
        EXPECT_EQ(m_person.asked[0].kind, c.kind) << c.call;
        EXPECT_EQ(m_person.asked[0].origin, PAGE);
        const std::string& shown = m_person.asked[0].description;
        // rfind with position 0 matches only at the start, so the text must open with the origin
        // that is asking.
        EXPECT_EQ(shown.rfind(std::string(PAGE) + " wants to ", 0), 0u) << shown;
        EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
        ASSERT_EQ(m_calls.size(), 1u);
        EXPECT_EQ(m_calls[0], c.reaches);
    }
}

TEST_F(ConversationTest, ARefusedOrMissingDialogMakesNoCall) {
    struct Case {
        PromptStatus status;
        const char* code;
    };
    // Three ways into a dialog are tried: a PIN left to the person, a machine id that needs
    // consent, and an enrolment whose PIN is given but which needs consent all the same.
    for (const Case& c : {Case{PromptStatus::Cancelled, "user_cancelled"},
                          Case{PromptStatus::Unavailable, "dialog_unavailable"}}) {
        m_person.status = c.status;
        for (const Json& call : {Json{"WebVerifyPin", nullptr}, Json{"WebGet_CPUID"},
                                 Json{"WebRegisterKey", "bob", "1234", false, ""}})
            EXPECT_EQ(Send(CallRequest(21, call))["error"]["code"], c.code) << call;
    }
    EXPECT_TRUE(m_calls.empty());
    EXPECT_EQ(m_conversation.CallsMade(), 0u);

    // Without a prompt the outcome is the same code as for a dialog that cannot be shown, and
    // again no call is made.
    ConversationParts noDialog = Parts();
    noDialog.prompt = nullptr;
    Conversation conversation("1.4.2", AllowPage(), noDialog);
    // Handle wipes its argument in place, so it needs a named string rather than a temporary.
    std::string request = CallRequest(22, {"WebVerifyPin", nullptr}).dump();
    EXPECT_EQ(Json::parse(conversation.Handle(request))["error"]["code"], "dialog_unavailable");
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(ConversationTest, WhereTheDialogIsRequiredAPagesPinIsRefusedUnasked) {
    // The PIN rule is applied before consent: WebRegisterKey would also need a confirmation here,
    // yet no dialog opens. The lower-case name shows that spelling does not get round the rule.
    for (const Json& call :
         {Json{"WebVerifyPin", "000000"}, Json{"webverifypin", "000000"},
          Json{"Web3DesCrypt", "c", "1"}, Json{"WebGetUserName", "1"},
          Json{"WebRegisterKey", "m", "1", false, ""}, Json{"WebChangeUserPin", "1", "2"}})
        EXPECT_EQ(Send(CallRequest(23, call, STRICT))["error"]["code"], "pin_dialog_required")
            << call;
    // A site answer carries its PIN in a field instead of an argument, and the same rule covers
    // it.
    EXPECT_EQ(Send({{"id", 24},
                    {"origin", STRICT},
                    {"type", "site_answer"},
                    {"challenge", "c"},
                    {"pin", "1"}})["error"]["code"],
              "pin_dialog_required");
    EXPECT_TRUE(m_person.asked.empty());
    EXPECT_TRUE(m_calls.empty());
    // The same calls with the PIN left to the person run.
    EXPECT_EQ(Send(CallRequest(25, {"WebVerifyPin", nullptr}, STRICT))["result"], 7);
    EXPECT_EQ(m_calls.back(), Json({"WebVerifyPin", "4711"}));
}

TEST_F(ConversationTest, ConsentIsAskedAsTheOriginsRulesSay) {
    struct Case {
        const char* origin;
        Json call;
        bool asks;
    };
    // Where a call takes a PIN the page supplies it, so the one dialog that can appear is the
    // confirmation. Saving data and changing the PIN go unasked by default, STRICT adds them, and
    // QUIET's empty list turns the defaults off.
    const Case cases[] = {
        {PAGE, {"WebRegisterKey", "bob", "1234", false, ""}, true},  // the defaults
        {PAGE, {"WebGet_IDEID"}, true},
        {PAGE, {"WebGet_CPUID"}, true},
        {PAGE, {"WebSaveUserData", "d"}, false},
        {PAGE, {"WebChangeUserPin", "1", "2"}, false},
        {PAGE, {"WebVerifyPin", "1"}, false},
        {PAGE, {"WebKeyExist"}, false},
        {STRICT, {"WebSaveUserData", "d"}, true},
        {STRICT, {"WebGet_CPUID"}, true},
        {QUIET, {"WebRegisterKey", "bob", "1234", false, ""}, false},
        {QUIET, {"WebGet_IDEID"}, false},
    };
    for (const Case& c : cases) {
        m_person.asked.clear();
        EXPECT_EQ(Send(CallRequest(26, c.call, c.origin))["result"], 7) << c.origin << c.call;
        EXPECT_EQ(m_person.asked.size(), c.asks ? 1u : 0u) << c.origin << c.call;
        // A failed EXPECT does not stop the test, so the emptiness check keeps asked[0] from
        // reading an empty vector.
        if (c.asks && !m_person.asked.empty()) {
            EXPECT_EQ(m_person.asked[0].kind, PromptKind::Confirm);
            EXPECT_EQ(m_person.asked[0].origin, c.origin);
        }
    }
    // Refused: no call.
    m_calls.clear();
    m_person.status = PromptStatus::Cancelled;
    EXPECT_EQ(Send(CallRequest(27, {"WebSaveUserData", "d"}, STRICT))["error"]["code"],
              "user_cancelled");
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(ConversationTest, OnlyWholeCallsAreSettledWithThePerson) {
    // One PIN given and one left: refused; a wrong argument count is the call
    // layer's to refuse, without asking.
    EXPECT_EQ(Send(CallRequest(28, {"WebChangeUserPin", "1", nullptr}))["error"]["code"],
              "bad_request");
    // One argument too many, so no dialog opens and the nulls reach the call layer untouched. The
    // single entry in m_calls also shows that the half-filled PIN change above never got there.
    Send(CallRequest(29, {"WebVerifyPin", nullptr, nullptr}));
    EXPECT_TRUE(m_person.asked.empty());
    ASSERT_EQ(m_calls.size(), 1u);
    EXPECT_EQ(m_calls[0], Json({"WebVerifyPin", nullptr, nullptr}));
    // Site answers have a request type of their own; left with a null PIN inside an ordinary call,
    // this is refused.
    EXPECT_EQ(Send(CallRequest(30, {"siteAnswer", "c", nullptr}))["error"]["code"], "bad_request");
}

TEST_F(ConversationTest, SiteAnswersUseTheBrowsersOriginAndTheDialog) {
    // The extra "claimed" field has no effect: the answer is made for the origin in the request's
    // origin field, as the recorded call shows.
    const Json reply = Send({{"id", 31},
                             {"origin", PAGE},
                             {"type", "site_answer"},
                             {"challenge", "ch-1"},
                             {"pin", nullptr},
                             {"claimed", "https://x"}});
    EXPECT_EQ(
        reply,
        Json({{"id", 31}, {"call", "siteAnswer"}, {"result", "ab"}, {"messages", Json::array()}}));
    ASSERT_EQ(m_calls.size(), 1u);
    EXPECT_EQ(m_calls[0], Json({"siteAnswer", PAGE, "ch-1", "4711"}));
    ASSERT_EQ(m_person.asked.size(), 1u);
    EXPECT_NE(m_person.asked[0].description.find("sign you in"), std::string::npos);

    Send({{"id", 32}, {"origin", PAGE}, {"type", "site_answer"}, {"challenge", "c"}, {"pin", "9"}});
    EXPECT_EQ(m_calls.back(), Json({"siteAnswer", PAGE, "c", "9"}));
    // A PIN must be present and be a string or null. Leaving the field out is not the same as
    // null, and the number 1234 is not accepted for "1234".
    for (const Json& bad : {Json{{"challenge", 5}, {"pin", "1"}}, Json{{"challenge", "c"}},
                            Json{{"pin", nullptr}}, Json{{"challenge", "c"}, {"pin", 1234}}}) {
        Json request = bad;
        request.update({{"id", 33}, {"origin", PAGE}, {"type", "site_answer"}});
        EXPECT_EQ(Send(request)["error"]["code"], "bad_request") << bad;
    }
    // Still the two good answers from above, so none of the malformed ones went through.
    EXPECT_EQ(m_calls.size(), 2u);
}

TEST_F(ConversationTest, PatternsNeedNoOriginAndARefusedOriginEndsTheConversation) {
    const Json patterns = Send(Json{{"id", 34}, {"type", "patterns"}});
    EXPECT_EQ(patterns, Json({{"id", 34},
                              {"type", "patterns"},
                              {"matches",
                               {"https://bank.example/*", "https://strict.example/*",
                                "https://quiet.example/*"}}}));
    EXPECT_FALSE(m_conversation.Ended());
    Send(CallRequest(35, {"WebKeyExist"}));
    EXPECT_FALSE(m_conversation.Ended());
    EXPECT_EQ(Send(CallRequest(36, {"WebKeyExist"}, "https://evil.example"))["error"]["code"],
              "origin_not_allowed");
    // Ended() is a flag for whoever runs the conversation. Handle itself goes on replying after a
    // refusal, as the refused-origin test relies on when it sends several in a row.
    EXPECT_TRUE(m_conversation.Ended());
}

TEST(MajorVersion, ReadsTheFirstNumber) {
    EXPECT_EQ(MajorVersion("1.1.0"), 1);
    EXPECT_EQ(MajorVersion("12.0"), 12);
    // A readable version is digits followed by a dot. "1" has no dot, "-1.0.0" begins with a sign,
    // and a seven-digit major is turned down rather than converted; each gives -1.
    for (const char* bad : {"", "1", ".1.0", "a.1.0", "-1.0.0", "1234567.0.0"})
        EXPECT_EQ(MajorVersion(bad), -1) << bad;
}

}  // namespace
}  // namespace ordelin::bridge
