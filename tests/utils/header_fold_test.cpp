// Tests of header value folding: exact bytes for the worked example and the limits, quotes,
// line breaks and separators that steer the folds.
#include "utils/header_fold.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Folds `value` for a header name of `name_len` bytes at the limit 75.
std::string fold(std::size_t name_len, const std::string& value,
                 rspamd_newlines_type how = RSPAMD_TASK_NEWLINES_CRLF) {
    const std::string name(name_len, 'N');
    GString* folded = rspamd_header_value_fold(name.data(), name.size(), value.data(), value.size(),
                                               75, how, nullptr);
    std::string result(folded->str, folded->len);
    g_string_free(folded, TRUE);
    return result;
}

// `count` four-letter words "w001 ", "w002 "... from number `first`, each followed by a space.
std::string words(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += (i < 10 ? "w00" : "w0") + std::to_string(i) + " ";
    }
    return text;
}

// The same words without the last space.
std::string words_trimmed(int first, int count) {
    auto text = words(first, count);
    text.pop_back();
    return text;
}

// One value, the length of the header name, and the CRLF-folded result.
struct fold_case {
    const char* name;
    std::size_t name_len;
    std::string value;
    std::string expected;
};

const std::string letters57(57, 'a');
const std::string letters50(50, 'a');
const std::string long_quote = "\"" + std::string(40, 'q') + " " + std::string(40, 'q') + "\"";

// Letters a, b, c ... separated by `separator`, `count` of them.
std::string separated(int count, char separator) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += separator;
        text += static_cast<char>('a' + i % 26);
    }
    return text;
}

const std::vector<fold_case> fold_cases = {
    {"empty_value", 6, "", ""},
    {"single_long_token_never_cut", 30, std::string(200, 'x'), std::string(200, 'x')},
    {"worked_example", 6, words(1, 30),
     words_trimmed(1, 11) + "\r\n\t" + words_trimmed(12, 13) + "\r\n\t" + words(25, 6)},
    {"tab_fold_moves_the_space", 1, letters57 + " \tz", letters57 + "\r\n\t z"},
    {"fold_already_present_kept", 6, "ab\r\n cd", "ab\r\n cd"},
    {"bare_crlf_replaced", 6, "ab\r\ncd", "ab\r\n\tcd"},
    {"bare_lf_replaced", 6, "ab\ncd", "ab\r\n\tcd"},
    {"bare_cr_replaced", 6, "ab\rcd", "ab\r\n\tcd"},
    {"line_break_at_end_dropped", 6, "ab\n", "ab"},
    {"bare_break_keeps_line_length", 6, letters50 + "\nbbbbb z", letters50 + "\r\n\tbbbbb\r\n\tz"},
    {"fold_present_restarts_line_length", 6, letters50 + "\n bbbbb z", letters50 + "\r\n bbbbb z"},
    {"commas_not_counted", 6, separated(60, ','),
     separated(53, ',') + ",\r\n\t" + separated(60, ',').substr(106)},
    {"semicolons_not_counted", 6, separated(60, ';'),
     separated(53, ';') + ";\r\n\t" + separated(60, ';').substr(106)},
    {"long_quoted_string_not_cut", 6, long_quote + "x y", long_quote + "x\r\n\ty"},
    {"length_75_at_space_takes_token", 1, "a " + std::string(70, 'x') + " b",
     "a " + std::string(70, 'x') + "\r\n\tb"},
    {"length_76_at_space_folds_before", 1, "a " + std::string(71, 'x') + " b",
     "a\r\n\t" + std::string(71, 'x') + "\r\n\tb"},
    {"name_of_74_folds_before_second_word", 74, "ab cd", "ab\r\n\tcd"},
    {"separator_at_end_folds_first", 60, "abc,", "\r\n\tabc,"},
    {"separator_at_end_after_kept_fold", 6, "x\r\n " + std::string(61, 'y') + ",",
     "x\r\n " + std::string(61, 'y') + ","},
    {"last_blank_past_hard_limit_gets_no_fold", 74, "ab ", "ab"},
    {"vertical_tab_is_whitespace", 60, "a\vb", "a\r\n\tb"},
};

// X-Spamd-Result as Rspamd folds it, one symbol a line; a line that ends with ";" and is 61 to
// 74 bytes long (commas and semicolons not counted) asks for a fold right at Rspamd's own break.
const std::string spamd_result_sendmail_root =
    "default: False [3.40 / 15.00];\r\n"
    "\tFORGED_RECIPIENTS(2.00)[m:root@localhost,s:root@vm.localdomain];\r\n"
    "\tONCE_RECEIVED(0.10)[];\r\n"
    "\tMISSING_DATE(1.00)[]";
const std::string spamd_result_local_submission =
    "default: False [0.40 / 20.00];\r\n"
    "\tFORGED_SENDER(0.30)[root@mx.example.test,sender@example.test];\r\n"
    "\tRCVD_NO_TLS_LAST(0.10)[];\r\n"
    "\tFROM_NO_DN(0.00)[];\r\n"
    "\tFROM_NEQ_ENVFROM(0.00)[root@mx.example.test,sender@example.test];\r\n"
    "\tRCVD_COUNT_TWO(0.00)[2];\r\n"
    "\tRCPT_COUNT_ONE(0.00)[1]";
const std::string y80(80, 'y');
const std::string letters55(55, 'a');
const std::string letters60(60, 'a');

// Values whose line breaks, or blanks at their end, would give a line of blanks alone or a line
// break other than the message's own: each line break comes out as a fold of the message's kind.
const std::vector<fold_case> line_break_cases = {
    {"spamd_result_fold_at_its_own_break", 14, spamd_result_sendmail_root,
     spamd_result_sendmail_root},
    {"spamd_result_of_local_submission", 14, spamd_result_local_submission,
     spamd_result_local_submission},
    {"fold_after_separator_uses_bare_break", 6, letters60 + ";\r\nnext", letters60 + ";\r\n\tnext"},
    {"fold_after_blank_uses_kept_fold", 6, letters55 + " \r\n x", letters55 + "\r\n x"},
    {"fold_before_uses_kept_fold", 80, ",\r\n x", ",\r\n x"},
    {"fold_before_uses_bare_break", 80, ",\nx", ",\r\n\tx"},
    {"fold_before_last_blank_after_kept_fold", 6, "x\r\n " + y80 + ", ", "x\r\n " + y80 + ","},
    {"empty_line_inside", 6, "ab\n\ncd", "ab\r\n\tcd"},
    {"empty_line_before_kept_fold", 6, "ab\r\n\r\n cd", "ab\r\n cd"},
    {"blanks_alone_between_breaks", 6, "ab\n   \ncd", "ab\r\n\tcd"},
    {"blanks_alone_after_kept_fold", 6, "ab\r\n \r\n cd", "ab\r\n cd"},
    {"value_ends_with_crlf", 6, "ab\r\n", "ab"},
    {"value_ends_with_kept_fold", 6, "ab\r\n ", "ab"},
    {"blanks_at_end_after_fold", 1, letters57 + "  \t ", letters57},
    {"lone_lf_fold_kept", 6, "a\n b", "a\r\n b"},
    {"lone_cr_fold_kept", 6, "a\r b", "a\r\n b"},
    {"vertical_tab_after_bare_break", 6, letters60 + "\n\vb", letters60 + "\r\n\tb"},
    {"line_break_in_quotes", 6, "\"a\nBcc: x\"", "\"a\r\n\tBcc: x\""},
    {"empty_line_in_quotes", 6, "\"a\r\n\r\n b\"", "\"a\r\n b\""},
    {"line_break_ends_open_quote", 6, "\"a\n", "\"a"},
    {"line_break_after_closing_quote", 6, "\"q\"\r\nx", "\"q\"\r\n\tx"},
};

class header_fold : public testing::TestWithParam<fold_case> {};

TEST_P(header_fold, gives_exact_bytes) {
    const auto& c = GetParam();
    EXPECT_EQ(fold(c.name_len, c.value), c.expected);
}

// `text` with every CRLF turned into a bare LF.
std::string lf_form(std::string text) {
    for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
    return text;
}

TEST_P(header_fold, lf_kind_differs_only_in_line_breaks) {
    const auto& c = GetParam();
    EXPECT_EQ(fold(c.name_len, c.value, RSPAMD_TASK_NEWLINES_LF), lf_form(c.expected));
}

INSTANTIATE_TEST_SUITE_P(cases, header_fold, testing::ValuesIn(fold_cases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(line_breaks, header_fold, testing::ValuesIn(line_break_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(header_fold_kinds, crlf_pair_becomes_lf_fold_in_lf_mail) {
    EXPECT_EQ(fold(6, "ab\r\ncd", RSPAMD_TASK_NEWLINES_LF), "ab\n\tcd");
    EXPECT_EQ(fold(6, "ab\ncd", RSPAMD_TASK_NEWLINES_CRLF), "ab\r\n\tcd");
}

// `text` without its ASCII whitespace bytes.
std::string without_whitespace(const std::string& text) {
    std::string kept;
    for (const char byte : text) {
        if (std::string_view(" \t\n\v\f\r").find(byte) == std::string_view::npos)
            kept.push_back(byte);
    }
    return kept;
}

// What is wrong with the line breaks of `folded`, or the empty text: every line break must be
// the message's own and be followed by a blank, then by a byte that is neither a blank nor a line
// break before the next one.
std::string line_break_fault(const std::string& folded, rspamd_newlines_type how) {
    const bool crlf = how == RSPAMD_TASK_NEWLINES_CRLF;
    const auto is_blank = [](char byte) { return byte == ' ' || byte == '\t'; };
    for (std::size_t i = 0; i < folded.size(); ++i) {
        if (folded[i] == '\r' && (!crlf || i + 1 == folded.size() || folded[i + 1] != '\n'))
            return "a carriage return that does not end a line";
        if (folded[i] != '\n') continue;
        if (crlf && (i == 0 || folded[i - 1] != '\r')) return "a line feed without CR";
        if (i + 1 == folded.size() || !is_blank(folded[i + 1])) return "a line without a blank";
        auto at = i + 1;
        while (at < folded.size() && is_blank(folded[at]))
            ++at;
        if (at == folded.size() || folded[at] == '\r' || folded[at] == '\n')
            return "a line of blanks alone";
    }
    return "";
}

TEST(header_fold_property, adds_and_removes_only_whitespace_and_every_break_is_a_fold) {
    // Values drawn from the bytes that steer the pass, by a fixed-seed generator.
    const std::vector<std::string> pieces = {"word", "x",  " ",  "\t",    ",",    ";", "\"",
                                             "\r\n", "\n", "\r", "\r\n ", "\n\t", "\v"};
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; ++round) {
        std::string value;
        const auto length = next() % 80;
        for (std::uint32_t i = 0; i < length; ++i)
            value += pieces[(next() >> 8) % pieces.size()];
        const auto name_len = (next() >> 8) % 90;
        for (const auto how : {RSPAMD_TASK_NEWLINES_CRLF, RSPAMD_TASK_NEWLINES_LF}) {
            const auto folded = fold(name_len, value, how);
            ASSERT_EQ(without_whitespace(folded), without_whitespace(value))
                << testing::PrintToString(value);
            ASSERT_EQ(line_break_fault(folded, how), "") << testing::PrintToString(value);
        }
    }
}

TEST(header_fold_assertions, null_name_or_value_aborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        rspamd_header_value_fold(nullptr, 0, "v", 1, 75, RSPAMD_TASK_NEWLINES_CRLF, nullptr),
        "name != NULL");
    EXPECT_DEATH(
        rspamd_header_value_fold("n", 1, nullptr, 0, 75, RSPAMD_TASK_NEWLINES_CRLF, nullptr),
        "value != NULL");
}

} // namespace
