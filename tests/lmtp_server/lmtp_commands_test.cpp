// Command recognition, XFORWARD capture, DATA unstuffing and reply building, without sockets.
#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lmtp_server/lmtp_commands.hpp"

namespace {

// One command line and how it is recognised.
struct command_case {
    // Used as the gtest parameter name by the instantiation lambda, so it may hold only letters,
    // digits and underscores.
    const char* name;
    const char* line;
    lmtp_command command;
    // Expected argument text; for lines recognised as unknown it is always empty.
    const char* argument;
};

// Names the case in test listings.
void PrintTo(const command_case& c, std::ostream* out) {
    *out << c.name;
}

// Recognition is a case-insensitive prefix match that needs no blank after the keyword, so
// "LHLOmx" yields lhlo with "mx" and "DATAX" yields data with "X". MAIL FROM and RCPT TO need the
// colon, and a blank after it is dropped. EHLO, HELO and NOOP are unknown, and so is "LHL", which
// is shorter than any keyword.
const command_case command_cases[] = {
    {"LhloWithName", "LHLO mx.example.org", lmtp_command::lhlo, "mx.example.org"},
    {"LhloLowerCase", "lhlo mx", lmtp_command::lhlo, "mx"},
    {"BareLhlo", "LHLO", lmtp_command::lhlo, ""},
    {"LhloGluedToName", "LHLOmx", lmtp_command::lhlo, "mx"},
    {"Xforward", "XFORWARD NAME=a ADDR=b", lmtp_command::xforward, "NAME=a ADDR=b"},
    {"MailFromBrackets", "MAIL FROM:<a@example.org>", lmtp_command::mail_from, "<a@example.org>"},
    {"MailFromBlankAfterColon", "mail from: <a@example.org>", lmtp_command::mail_from,
     "<a@example.org>"},
    {"MailFromParameters", "MAIL FROM:<a@example.org> BODY=8BITMIME SMTPUTF8",
     lmtp_command::mail_from, "<a@example.org> BODY=8BITMIME SMTPUTF8"},
    {"NullSender", "MAIL FROM:<>", lmtp_command::mail_from, "<>"},
    {"MailFromWithoutColon", "MAIL FROM <a@example.org>", lmtp_command::unknown, ""},
    {"RcptTo", "Rcpt To:<b@example.org> NOTIFY=NEVER", lmtp_command::rcpt_to,
     "<b@example.org> NOTIFY=NEVER"},
    {"EmptyRecipient", "RCPT TO:", lmtp_command::rcpt_to, ""},
    {"Data", "DATA", lmtp_command::data, ""},
    {"DataGluedToLetters", "DATAX", lmtp_command::data, "X"},
    {"Rset", "rset", lmtp_command::rset, ""},
    {"Quit", "QUIT", lmtp_command::quit, ""},
    {"Ehlo", "EHLO mx", lmtp_command::unknown, ""},
    {"Helo", "HELO mx", lmtp_command::unknown, ""},
    {"Noop", "NOOP", lmtp_command::unknown, ""},
    {"Empty", "", lmtp_command::unknown, ""},
    {"TooShort", "LHL", lmtp_command::unknown, ""},
};

class ParseCommand : public testing::TestWithParam<command_case> {};

TEST_P(ParseCommand, RecognisesPrefixAndArgument) {
    const auto& c = GetParam();
    // The line is passed without its line end, as a session would hand it over after splitting its
    // input.
    const command_line parsed = parse_command(c.line);
    EXPECT_EQ(parsed.command, c.command);
    EXPECT_EQ(parsed.argument, c.argument);
}

// The case name becomes the test's suffix, e.g.
// Lines/ParseCommand.RecognisesPrefixAndArgument/LhloWithName.
INSTANTIATE_TEST_SUITE_P(Lines, ParseCommand, testing::ValuesIn(command_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrimText, RemovesTheSixAsciiWhitespaceBytesAtBothEnds) {
    EXPECT_EQ(trim_text(" \t\r\n\v\fa b\t \r\n"), "a b");
    EXPECT_EQ(trim_text(" \r\n "), "");
    EXPECT_EQ(trim_text(""), "");
    // Only the six ASCII bytes count as whitespace: 0xA0 is not trimmed at either end.
    EXPECT_EQ(trim_text("\xa0x\xa0"), "\xa0x\xa0");
}

// One XFORWARD argument text applied to attributes holding "old" values.
struct xforward_case {
    const char* name;
    const char* arguments;
    // Every attribute after the call; `unknown` lists unrecognised names in the order they appear.
    XForwardData expected;
    std::vector<std::string> unknown;
};

// Names the case in test listings.
void PrintTo(const xforward_case& c, std::ostream* out) {
    *out << c.name;
}

// Attributes as an earlier XFORWARD of the transaction left them.
XForwardData earlier() {
    // has_data is true here, but the test clears it before applying, so only apply_xforward can
    // set it again.
    return {"old-name", "old-addr",  "old-port",   "old-proto",
            "old-helo", "old-ident", "old-source", true};
}

// `earlier` with some attributes replaced.
XForwardData changed(XForwardData data, const char* name, const char* addr, const char* helo) {
    // A null pointer keeps the earlier value, so each case spells out only the attributes its
    // arguments replace.
    if (name) data.name = name;
    if (addr) data.addr = addr;
    if (helo) data.helo = helo;
    return data;
}

// A value of exactly [UNAVAILABLE] or [TEMPUNAVAIL] is skipped and the old value stays; this holds
// for unknown names too, which are then not reported. Names are case-sensitive, and only a blank
// separates tokens. With a tab, "NAME=n\tADDR=a" stores "n\tADDR=a" as NAME. A token without '='
// is dropped silently. A token with an empty name is reported as "".
const xforward_case xforward_cases[] = {
    {"ValuesStoredPlaceholderSkipped",
     "NAME=mx.example.org ADDR=192.0.2.10 HELO=[UNAVAILABLE]",
     changed(earlier(), "mx.example.org", "192.0.2.10", nullptr),
     {}},
    {"TempUnavailSkipped",
     "ADDR=[TEMPUNAVAIL] HELO=client",
     changed(earlier(), nullptr, nullptr, "client"),
     {}},
    {"AllSeven",
     "NAME=n ADDR=a PORT=25 PROTO=ESMTP HELO=h IDENT=Q1 SOURCE=REMOTE",
     {"n", "a", "25", "ESMTP", "h", "Q1", "REMOTE", true},
     {}},
    {"EmptyValueStored", "ADDR=", changed(earlier(), nullptr, "", nullptr), {}},
    {"ValueKeepsLaterEquals", "HELO=a=b", changed(earlier(), nullptr, nullptr, "a=b"), {}},
    {"DoubleBlankSeparates", "NAME=n  ADDR=a", changed(earlier(), "n", "a", nullptr), {}},
    {"TabDoesNotSeparate", "NAME=n\tADDR=a", changed(earlier(), "n\tADDR=a", nullptr, nullptr), {}},
    {"LowerCaseNameUnknown", "name=x ADDR=a", changed(earlier(), nullptr, "a", nullptr), {"name"}},
    {"PlaceholderOfUnknownNameSilent", "FOO=[UNAVAILABLE]", earlier(), {}},
    {"TokenWithoutEqualsIgnored", "JUNK ADDR=a", changed(earlier(), nullptr, "a", nullptr), {}},
    {"EmptyNameUnknown", "=value", earlier(), {""}},
    {"NothingTaken", "", earlier(), {}},
    {"PlaceholderIsExact",
     "HELO=[unavailable]",
     changed(earlier(), nullptr, nullptr, "[unavailable]"),
     {}},
};

class ApplyXforward : public testing::TestWithParam<xforward_case> {};

TEST_P(ApplyXforward, StoresKnownAttributesAndReportsUnknownNames) {
    const auto& c = GetParam();
    XForwardData data = earlier();
    // Cleared so that the check below shows the call sets has_data even when nothing is stored, as
    // in NothingTaken.
    data.has_data = false;
    const auto unknown = apply_xforward(c.arguments, data);
    EXPECT_EQ(unknown, c.unknown);
    EXPECT_TRUE(data.has_data);
    EXPECT_EQ(data.name, c.expected.name);
    EXPECT_EQ(data.addr, c.expected.addr);
    EXPECT_EQ(data.port, c.expected.port);
    EXPECT_EQ(data.proto, c.expected.proto);
    EXPECT_EQ(data.helo, c.expected.helo);
    EXPECT_EQ(data.ident, c.expected.ident);
    EXPECT_EQ(data.source, c.expected.source);
}

INSTANTIATE_TEST_SUITE_P(Arguments, ApplyXforward, testing::ValuesIn(xforward_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One DATA line and what it adds to the collected message.
struct data_case {
    const char* name;
    std::string line;
    // False when the line ends the data; the buffer must then be left unchanged.
    bool stored;
    std::string appended;
};

// Names the case in test listings.
void PrintTo(const data_case& c, std::ostream* out) {
    *out << c.name;
}

// The line arrives without its LF and gets one appended; a trailing CR is kept, so "Subject: x\r"
// becomes "Subject: x\r\n". One leading dot is removed, so ".." gives ".\n". Only "." or ".\r"
// ends the data, while ".\r\r" is stored as "\r\r\n". The NUL case is built with explicit lengths
// 3 and 4, or the strings would stop at the NUL.
const data_case data_cases[] = {
    {"PlainLineGetsLineFeed", "Subject: x\r", true, "Subject: x\r\n"},
    {"TwoDotsBecomeOne", "..", true, ".\n"},
    {"DotBeforeTextRemoved", ".text\r", true, "text\r\n"},
    {"DotBeforeBlankRemoved", ". ", true, " \n"},
    {"LoneCarriageReturn", "\r", true, "\r\n"},
    {"EmptyLine", "", true, "\n"},
    {"InnerDotKept", "a.b", true, "a.b\n"},
    {"NulBytesKept", std::string("a\0b", 3), true, std::string("a\0b\n", 4)},
    {"DotEndsData", ".", false, ""},
    {"DotCrEndsData", ".\r", false, ""},
    {"DotCrCrDoesNotEnd", ".\r\r", true, "\r\r\n"},
};

class AppendDataLine : public testing::TestWithParam<data_case> {};

TEST_P(AppendDataLine, UnstuffsOneDotAndEndsAtTheLoneDot) {
    const auto& c = GetParam();
    // A non-empty buffer shows that lines are appended, never replacing earlier content.
    std::string buffer = "before\n";
    EXPECT_EQ(append_data_line(c.line, buffer), c.stored);
    EXPECT_EQ(buffer, "before\n" + c.appended);
}

INSTANTIATE_TEST_SUITE_P(Lines, AppendDataLine, testing::ValuesIn(data_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransactionReply, OneLinePerRecipientJoinedByCrlf) {
    // Counts 0 and 1 both give the reply once. Three recipients give three copies joined by two
    // CRLFs, with none after the last.
    EXPECT_EQ(transaction_reply("250 OK", 0), "250 OK");
    EXPECT_EQ(transaction_reply("250 OK", 1), "250 OK");
    EXPECT_EQ(transaction_reply("451 x", 3), "451 x\r\n451 x\r\n451 x");
}

TEST(ClosingReply, OnlyCodes221And421CloseTheConnection) {
    EXPECT_TRUE(is_closing_reply("221 Bye"));
    EXPECT_TRUE(is_closing_reply("421 4.4.2 Connection timeout"));
    EXPECT_FALSE(is_closing_reply("250 OK"));
    // Too short to carry a three-digit code, so it is not taken for 221.
    EXPECT_FALSE(is_closing_reply("22"));
    EXPECT_FALSE(is_closing_reply(""));
}

TEST(LhloReply, IsOneReplyWhoseXforwardLineNamesEveryStoredAttribute) {
    std::vector<std::string> lines;
    const std::string reply = lhlo_reply;
    // The loop runs while at <= size so that the text after the last CRLF becomes a line. For
    // "250-a\r\n250 OK": end 5 gives "250-a" and at 7. Then find returns npos, clamped to 13,
    // giving "250 OK", and at 15 ends the loop. A trailing CRLF would add an empty seventh line
    // and fail the size check.
    for (std::size_t at = 0; at <= reply.size();) {
        const std::size_t end = std::min(reply.find("\r\n", at), reply.size());
        lines.push_back(reply.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 6u);
    // Every line but the last uses the "250-" continuation form.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with("250-")) << lines[i];
    EXPECT_TRUE(lines.back().starts_with("250 "));
    // Postfix sends the attributes announced here: each must be one the session stores.
    const std::string announced = "250-XFORWARD ";
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const auto& l) { return l.starts_with(announced); });
    ASSERT_NE(line, lines.end());
    std::string arguments;
    std::istringstream names(line->substr(announced.size()));
    for (std::string name; names >> name;)
        arguments += name + "=v" + name + " ";
    XForwardData xforward;
    // No unknown names means every announced attribute is one apply_xforward accepts.
    EXPECT_TRUE(apply_xforward(arguments, xforward).empty());
    // The reverse direction: any of the seven fields left empty is stored by the session but
    // absent from the announcement.
    for (const auto* value : {&xforward.name, &xforward.addr, &xforward.port, &xforward.proto,
                              &xforward.helo, &xforward.ident, &xforward.source})
        EXPECT_FALSE(value->empty()) << "an attribute that is stored is not announced";
}

} // namespace
