// The verdict decision from a parsed scanner reply and the reject action, without sockets.
#include <ostream>
#include <random>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <gtest/gtest.h>

#include "lmtp_server/reply_reader.hpp"
#include "lmtp_server/verdict.hpp"
#include "support/scan_reply_oracle.hpp"

namespace {

// One scanner reply, the configured reject action, and the decision expected.
struct verdict_case {
    // Also the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* reply;
    const char* reject_action;
    verdict_kind kind;
    // The reply line expected in `verdict::reply`, matched exactly.
    const char* line;
    bool rewrite;
    bool edit_headers;
    // Defaults to empty, so only the cases that expect a subject taken from the reply set it.
    const char* subject = "";
};

// Names the case in test listings.
void PrintTo(const verdict_case& c, std::ostream* out) {
    *out << c.name;
}

// The table pins these rules. A QUARANTINED symbol under a "reject" action quarantines, whatever
// the symbol's value or the reject action. Under any other action it is ignored. Action names
// match case-sensitively, so "No Action" or "Reject" forward without header edits. An unknown
// reject action such as "bounce" still rejects. "accept" and "rewrite_recipients" forward with
// edits. A subject is taken only from "rewrite subject" with a string subject.
const verdict_case verdict_cases[] = {
    {"QuarantinedRejectDiscarded", R"({"action":"reject","symbols":{"QUARANTINED":{"score":1}}})",
     "accept", verdict_kind::quarantine, quarantined_reply, false, false},
    {"QuarantinedWhateverItsValue", R"({"action":"reject","symbols":{"QUARANTINED":null}})",
     "reject", verdict_kind::quarantine, quarantined_reply, false, false},
    {"RejectRefused", R"({"action":"reject","symbols":{"BAYES_SPAM":{}}})", "reject",
     verdict_kind::reject, rejected_reply, false, false},
    {"RejectWithoutSymbols", R"({"action":"reject"})", "reject", verdict_kind::reject,
     rejected_reply, false, false},
    {"RejectWithUnknownRejectAction", R"({"action":"reject"})", "bounce", verdict_kind::reject,
     rejected_reply, false, false},
    {"RejectAccepted", R"({"action":"reject"})", "accept", verdict_kind::forward, accepted_reply,
     false, true},
    {"RejectRewritten", R"({"action":"reject"})", "rewrite_recipients", verdict_kind::forward,
     rewritten_reply, true, true},
    {"NoAction", R"({"action":"no action"})", "reject", verdict_kind::forward, scanned_reply, false,
     true},
    {"AddHeader", R"({"action":"add header"})", "reject", verdict_kind::forward, scanned_reply,
     false, true},
    {"Greylist", R"({"action":"greylist"})", "reject", verdict_kind::forward, scanned_reply, false,
     true},
    {"SoftReject", R"({"action":"soft reject"})", "reject", verdict_kind::forward, scanned_reply,
     false, true},
    {"QuarantinedIgnoredWithoutReject", R"({"action":"add header","symbols":{"QUARANTINED":{}}})",
     "reject", verdict_kind::forward, scanned_reply, false, true},
    {"OtherCaseIsUnknownAction", R"({"action":"No Action"})", "reject", verdict_kind::forward,
     scanned_reply, false, false},
    {"RejectInOtherCaseForwardsUnchanged", R"({"action":"Reject"})", "reject",
     verdict_kind::forward, scanned_reply, false, false},
    {"RewriteSubjectForwardedWithEdits", R"({"action":"rewrite subject","milter":{}})", "reject",
     verdict_kind::forward, scanned_reply, false, true},
    {"RewriteSubjectTakesSubject", R"({"action":"rewrite subject","subject":"*** SPAM *** Hi"})",
     "reject", verdict_kind::forward, scanned_reply, false, true, "*** SPAM *** Hi"},
    {"RewriteSubjectEmptySubjectLeavesIt", R"({"action":"rewrite subject","subject":""})", "reject",
     verdict_kind::forward, scanned_reply, false, true, ""},
    {"RewriteSubjectObjectSubjectIgnored", R"({"action":"rewrite subject","subject":{"text":"x"}})",
     "reject", verdict_kind::forward, scanned_reply, false, true, ""},
    {"SubjectIgnoredForAddHeader", R"({"action":"add header","subject":"x"})", "reject",
     verdict_kind::forward, scanned_reply, false, true, ""},
    {"RewriteSubjectInOtherCaseIsUnknown", R"({"action":"Rewrite Subject","subject":"x"})",
     "reject", verdict_kind::forward, scanned_reply, false, false, ""},
    {"EmptyAction", R"({"action":""})", "reject", verdict_kind::forward, scanned_reply, false,
     false},
    {"ObjectActionCountsAsEmpty", R"({"action":{"x":1}})", "reject", verdict_kind::forward,
     scanned_reply, false, false},
};

class DecideVerdict : public testing::TestWithParam<verdict_case> {};

// Every field of the verdict is compared, so a field added to `verdict` needs a column in
// `verdict_case` and a check here.
TEST_P(DecideVerdict, FollowsTheDispatchTable) {
    const auto& c = GetParam();
    const verdict decision = decide_verdict(parse_scan_reply(c.reply), c.reject_action);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.reply, c.line);
    EXPECT_EQ(decision.rewrite, c.rewrite);
    EXPECT_EQ(decision.edit_headers, c.edit_headers);
    EXPECT_EQ(decision.subject, c.subject);
}

// The lambda uses each case's name as the test name in place of the default numeric index.
INSTANTIATE_TEST_SUITE_P(Replies, DecideVerdict, testing::ValuesIn(verdict_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two inputs: an HTML error page, and a reply cut before its closing brace.
TEST(ParseScanReply, ThrowsForTextThatIsNotJson) {
    EXPECT_THROW(parse_scan_reply("<html><body>502 Bad Gateway</body></html>"),
                 boost::property_tree::json_parser::json_parser_error);
    EXPECT_THROW(parse_scan_reply(R"({"action":"no action")"),
                 boost::property_tree::json_parser::json_parser_error);
}

// A reply without "action" must raise ptree_bad_path whose message names the key. FAIL runs only
// when nothing is thrown, and any other exception type escapes the catch and fails the test.
TEST(DecideVerdict, ThrowsNamingTheMissingAction) {
    const auto reply = parse_scan_reply(R"({"error":"invalid request"})");
    try {
        decide_verdict(reply, "reject");
        FAIL() << "no exception";
    } catch (const boost::property_tree::ptree_bad_path& e) {
        EXPECT_NE(std::string(e.what()).find("action"), std::string::npos) << e.what();
    }
}

// Expects parse_scan_reply to read `text` as the reference does: to accept exactly what read_json
// accepts, fail with the same text, keep of the tree exactly what the verdict reads, and refuse a
// reply nested deeper than the bound.
void expect_read_as_read_json_reads(const std::string& text) {
    // The oracle returns an empty string when both readers agree, and otherwise a description of
    // the disagreement; the input is streamed beside it.
    EXPECT_EQ(scan_reply_oracle::difference(text), "") << text;
}

// A reply as Rspamd sends it: symbols with options, thresholds, urls, and a milter block.
const std::string rspamd_reply =
    R"({"is_skipped":false,"score":7.5,"required_score":15.0,"action":"add header",)"
    R"("thresholds":{"reject":15.0,"add header":6.0,"greylist":4.0},)"
    R"("symbols":{"MIME_GOOD":{"name":"MIME_GOOD","score":-0.1,"metric_score":-0.1,)"
    R"("options":["text/plain"]},"QUARANTINED":{"name":"QUARANTINED","score":0,)"
    R"("options":["a","b\u00e9\n"]},"R_SPF_NA":{"name":"R_SPF_NA","score":0.0}},)"
    R"("messages":{"smtp_message":"x"},"urls":["example.org"],"emails":[],)"
    R"("message-id":"<id@example.org>","time_real":1.2e-3,"milter":{"add_headers":)"
    R"({"X-Spam":{"value":"Yes","order":0},"X-Spamd-Result":[{"value":"a\tb","order":1}]},)"
    R"("remove_headers":{"X-Spam":0,"X-Old":-1}},"subject":"*** SPAM *** Hi","action":"reject"})";

// Covers roots that are not objects, non-string and nested actions, QUARANTINED under arrays and
// strings, duplicate keys, empty keys, unicode escapes including a surrogate pair, and spaces
// between tokens.
TEST(ParseScanReply, KeepsWhatTheVerdictReadsAsReadJsonHasIt) {
    const char* const texts[] = {
        R"({})",
        R"([])",
        R"("text")",
        R"(12.5e3)",
        R"(null)",
        R"(true)",
        R"([{"action":"x"}])",
        R"({"action":"no action"})",
        R"({"action":{"a":[1,{"b":null}]},"milter":[1,"2",false]})",
        R"({"action":null})",
        R"({"action":-0.5E+2})",
        R"({"action":[]})",
        R"({"symbols":[{"QUARANTINED":1},"QUARANTINED"],"action":"reject"})",
        R"({"symbols":"QUARANTINED","action":"reject"})",
        R"({"symbols":{"QUARANTINED":{"deep":{"deeper":[1,2]}},"A":1,"QUARANTINED":2}})",
        R"({"score":{"action":"reject","milter":{}},"action":"no action"})",
        R"({"":"x","action":"","milter":{"":{"":""}}})",
        R"({"act\u0069on":"re\u006aect","milter":{"add_headers":{"\u00e9":{"value":"\ud83d\ude00"}}}})",
        R"(  {"action" : "greylist" , "milter" : { "remove_headers" : { "X" : 1 } } }  )",
        R"({"subject":{"a":[1]},"subject":"s","action":"rewrite subject"})",
        R"({"milter":{"add_headers":{"D":[{"value":"1","order":1},"x"],"S":"v"}}})",
    };
    for (const char* text : texts)
        expect_read_as_read_json_reads(text);
    // This reply holds "action" twice, "add header" first and "reject" last, so the comparison
    // also covers which duplicate is kept.
    expect_read_as_read_json_reads(rspamd_reply);
}

TEST(ParseScanReply, FailsLikeReadJsonOnEveryCutOfAReply) {
    // Lengths run from 0 to the full size inclusive, so the empty text comes first and the whole
    // reply last. Length 1, for example, gives "{".
    for (std::size_t length = 0; length <= rspamd_reply.size(); ++length) {
        expect_read_as_read_json_reads(rspamd_reply.substr(0, length));
    }
    // Hand-picked malformed texts: trailing commas, an unknown escape, a lone surrogate, two
    // roots, a leading zero, a raw newline inside a string and truncated literals.
    for (const char* text :
         {"", " ", "{", "}", R"({"action"})", R"({"a":1,})", "[1,]", R"({"a":"\x"})", R"("\ud800")",
          "{} {}", "01", "\"a\nb\"", "tru", R"({"a":nul})"}) {
        expect_read_as_read_json_reads(text);
    }
}

TEST(ParseScanReply, AgreesWithReadJsonOnMutatedReplies) {
    // A fixed seed gives the same edit sequence on every run, so a failing text can be reproduced.
    std::mt19937 random(20261210);
    // JSON punctuation, number and literal characters, letters of the names the verdict reads, and
    // two bytes above 0x7f.
    const std::string alphabet = R"({}[]":,\ 0123456789.eE-+ntrufalsQUARANTINEDmilterciobj)"
                                 "\x80\xff";
    // Stops at the first disagreement so a broken reader reports one text rather than thousands.
    for (int round = 0; round < 3000 && !HasFailure(); ++round) {
        std::string text = rspamd_reply;
        // random() % 4 is 0 to 3, so each round makes 1 to 4 edits.
        const int edits = 1 + static_cast<int>(random() % 4);
        // Erasures can empty the text, and the next `% text.size()` would then divide by zero.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
            case 0:
                text[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                // Removes 1 to 8 characters; erase stops at the end of the string when fewer
                // remain.
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.insert(at, 1, alphabet[random() % alphabet.size()]);
                break;
            }
        }
        expect_read_as_read_json_reads(text);
    }
}

// `depth` arrays opened and closed around a value, as the member "x" of a reply.
std::string nested(std::size_t depth, const std::string& inside = "1") {
    // The outer object counts as one level, so depth - 1 arrays are added. nested(64) is the
    // object plus 63 arrays around 1, giving 64 levels. A depth of 0 would wrap the size_t count.
    return R"({"action":"no action","x":)" + std::string(depth - 1, '[') + inside +
           std::string(depth - 1, ']') + "}";
}

TEST(ParseScanReply, RefusesNestingDeeperThanTheBound) {
    // Errors carry the line number in parentheses after the file placeholder.
    const std::string too_deep = "<unspecified file>(1): reply nested deeper than 64 levels";
    // Cases in order: 64 levels are read, while 65, 60000, or 64 with an extra object are refused.
    // Unclosed arrays are refused before the end is reached. Brackets inside strings do not count,
    // and a depth error is placed on the line where it occurs. Depth is refused before syntax:
    // with 100 arrays the missing colon goes unreported, but with 10 it is the error. Leading
    // closers with openers after them yield "expected value".
    struct {
        std::string text;
        std::string error; // empty: read
    } const cases[] = {
        {nested(64), ""},
        {nested(65), too_deep},
        {nested(60000), too_deep},
        {nested(64, "{}"), too_deep},
        {R"({"action":"x","y":)" + std::string(70, '['), too_deep},
        {nested(63, R"({"a":"[[[[{{{{"})"), ""},
        {R"({"s":"\"[[)" + std::string(100, '[') + R"(","action":"x"})", ""},
        {"{\n\n" + std::string(70, '{'),
         "<unspecified file>(3): reply nested deeper than 64 levels"},
        {R"({"action" 1,"x":)" + std::string(100, '['), too_deep},
        {R"({"action" 1,"x":)" + std::string(10, '['), "<unspecified file>(1): expected ':'"},
        {std::string(100, ']') + std::string(100, '['), "<unspecified file>(1): expected value"},
    };
    for (const auto& c : cases) {
        // Returns the error text and an optional tree, and the tree is expected exactly when the
        // error is empty.
        const auto got = scan_reply_oracle::read_with_parse_scan_reply(c.text);
        EXPECT_EQ(got.error, c.error) << c.text.substr(0, 80);
        EXPECT_EQ(got.tree.has_value(), c.error.empty()) << c.text.substr(0, 80);
        // Besides the fixed expectation, each text must also match the reference reader.
        expect_read_as_read_json_reads(c.text);
    }
}

} // namespace
