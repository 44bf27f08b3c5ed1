// Each rule looks at the text and at both readings and holds only for the difference it names.
#include "knowing_differences.hpp"

#include "ucl/atoms.hpp"
#include "ucl/number_value.hpp"
#include "ucl/ucl.hpp"

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <regex>

namespace ucl_test {

namespace {

// Both readings of one text.
struct readings {
    // Every field is a reference to a local of compare(), so a readings is valid only during that
    // call.
    const std::string& text;
    const std::string& error; // the reader's, empty when it read the text
    const ucl::Ucl& mine;
    const reference_result& reference;
    const ucl::Ucl& theirs;        // the reference's tree, empty when it refused the text
    const std::string& difference; // the first difference of the two trees
};

// A rule with the test that tells whether it explains one text's disagreement; checks() tries them
// in order.
struct rule_check {
    knowing_rule rule;
    std::function<bool(const readings&)> holds;
};

bool contains(const std::string& text, const char* pattern) {
    // The pattern is compiled on each call with the default ECMAScript grammar, so '^' anchors
    // only at the start of the whole text, not at each line.
    return std::regex_search(text, std::regex(pattern));
}

bool refused_with(const readings& both, const char* part) {
    // Holds only when the reader accepted the text and the reference refused it with an output
    // containing `part`; when the reference refuses, its output is its error text.
    return both.error.empty() && !both.reference.parsed &&
           both.reference.output.find(part) != std::string::npos;
}

// The first pair of values where the trees differ, found by the same walk as `difference`.
struct value_pair {
    ucl::Ucl mine;
    ucl::Ucl theirs;
};

// Records nothing for equal subtrees; objects of equal size are compared member by member by
// position and arrays of equal size item by item, while a key, size or type mismatch records the
// whole pair. For example {"a":1,"b":2} against {"a":1,"b":"2"} records only the pair 2 and "2".
void differing_values(const ucl::Ucl& mine, const ucl::Ucl& theirs, std::vector<value_pair>& out) {
    if (difference(mine, theirs, "").empty()) return;
    if (mine.type() == ucl::Type::object && theirs.type() == ucl::Type::object &&
        mine.members().size() == theirs.members().size()) {
        for (std::size_t i = 0; i < mine.members().size(); ++i) {
            if (mine.members()[i].first != theirs.members()[i].first) {
                // Once keys differ at one position the later members cannot be paired, so the
                // whole objects are recorded and the walk of this object stops.
                out.push_back({mine, theirs});
                return;
            }
            differing_values(mine.members()[i].second, theirs.members()[i].second, out);
        }
        return;
    }
    if (mine.type() == ucl::Type::array && theirs.type() == ucl::Type::array &&
        mine.items().size() == theirs.items().size()) {
        for (std::size_t i = 0; i < mine.items().size(); ++i)
            differing_values(mine.items()[i], theirs.items()[i], out);
        return;
    }
    out.push_back({mine, theirs});
}

bool is_number(const ucl::Ucl& value) {
    // Time values count as numbers here, alongside integers and floats.
    return value.type() == ucl::Type::integer || value.type() == ucl::Type::floating ||
           value.type() == ucl::Type::time;
}

// True when the reference's string, read by the reader as the value of a key, gives the reader's
// value.
bool string_reads_as_mine(const value_pair& pair) {
    if (pair.theirs.type() != ucl::Type::string) return false;
    std::string error;
    // The string becomes the value of a one-key document, so it is read just as an unquoted value
    // in a text; a parse error makes the check fail.
    const ucl::Ucl again = ucl::Ucl::parse("x = " + pair.theirs.string_value(), error);
    return error.empty() && difference(again.lookup("x"), pair.mine, "").empty();
}

// True when the string ends in blanks among which is a vertical tab or a form feed.
bool ends_in_control_blank(const std::string& text) {
    const std::size_t end = text.find_last_not_of(" \t\v\f");
    // tail is the index after the last non-blank byte, or 0 when all are blanks; "1\v " gives end
    // 0, tail 1, and finds the \v there, while "1  " finds none.
    const std::size_t tail = end == std::string::npos ? 0 : end + 1;
    return text.find_first_of("\v\f", tail) != std::string::npos;
}

// The reference gives the text of a number followed by a blank as a string: the reader reads
// that string as the number it gave.
bool number_read_as_string(const value_pair& pair) {
    // Strings ending in a vertical tab or form feed are left to control_blank_after_value, so such
    // pairs are named by that rule, not this one.
    return is_number(pair.mine) && string_reads_as_mine(pair) &&
           !ends_in_control_blank(pair.theirs.string_value());
}

// The reference keeps a vertical tab or form feed after a value without quotes in its text; the
// reader takes them for blanks: its value is the reference's text without the blanks at its end
// (or with the backslash that escaped the last of them), or the number or word that text reads as.
bool control_blank_kept(const value_pair& pair) {
    if (pair.theirs.type() != ucl::Type::string) return false;
    const std::string& theirs = pair.theirs.string_value();
    if (!ends_in_control_blank(theirs)) return false;
    if (pair.mine.type() != ucl::Type::string) return string_reads_as_mine(pair);
    std::string mine = pair.mine.string_value();
    // When the reader kept a backslash that escaped the last blank it is dropped before comparing:
    // the reader's "a\" against the reference's "a\v" is compared as "a".
    if (mine.ends_with('\\') && !theirs.starts_with(mine)) mine.pop_back();
    // The reference's text must be the reader's value followed only by blanks, as "abc \f" against
    // "abc".
    return theirs.starts_with(mine) &&
           theirs.find_first_not_of(" \t\v\f", mine.size()) == std::string::npos;
}

// True when the last member of the reader's top-level object is null, as a key without a value
// at the end of the text gives.
bool ends_with_null_member(const ucl::Ucl& mine) {
    const auto& members = mine.members();
    return !members.empty() && members.back().second.type() == ucl::Type::null;
}

// True when a string of the tree, read as a value, is a number the reader refuses as out of range.
bool holds_overflowing_number(const ucl::Ucl& value) {
    // A string is tested by reading it as a value; arrays and objects are searched item by item
    // and member by member at any depth.
    if (value.type() == ucl::Type::string) {
        std::string error;
        ucl::Ucl::parse("x = " + value.string_value(), error);
        return error.find("number out of range") != std::string::npos;
    }
    for (const auto& item : value.items()) {
        if (holds_overflowing_number(item)) return true;
    }
    for (const auto& [key, member] : value.members()) {
        if (holds_overflowing_number(member)) return true;
    }
    return false;
}

// The reference drops the fraction before a binary suffix: 1.5kb is 1024.
bool fraction_dropped(const value_pair& pair) {
    if (pair.mine.type() != ucl::Type::floating || pair.theirs.type() != ucl::Type::integer)
        return false;
    // The suffix cannot be seen in the value, so each binary factor is tried; for 1.5kb the reader
    // has 1536.0, and factor 1024 gives trunc(1.5) = 1 and a product of 1024, matching the
    // reference.
    for (const std::uint64_t factor : {1024ULL, 1048576ULL, 1073741824ULL}) {
        const double units = std::trunc(ucl::number_value(pair.mine) / static_cast<double>(factor));
        // The reference's product wraps around at 64 bits, as the reader's does for integers; a
        // number beyond them is the lowest integer to its conversion, which the product makes 0.
        const std::int64_t integer = std::fabs(units) < 9.2e18
                                         ? static_cast<std::int64_t>(units)
                                         : std::numeric_limits<std::int64_t>::min();
        // The product is taken on unsigned values so it wraps modulo 2^64 without undefined
        // behaviour, then viewed as signed again.
        const auto whole = static_cast<std::int64_t>(static_cast<std::uint64_t>(integer) * factor);
        if (pair.theirs.toint_safe() == whole) return true;
    }
    return false;
}

// The UTF-8 text with each code point above U+FFFF written as two surrogates of three bytes
// each, as the reference writes a pair of \u escapes.
std::string as_surrogate_halves(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Only a lead byte of 0xF0 or above with three bytes after it is rewritten; every other
        // byte is copied as it is.
        if (byte < 0xF0 || i + 3 >= text.size() + 0) {
            out += text[i];
            continue;
        }
        unsigned code = (byte & 0x07u) << 18;
        code |= (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12;
        code |= (static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6;
        code |= static_cast<unsigned char>(text[i + 3]) & 0x3Fu;
        // U+1F600 (F0 9F 98 80) gives 0xF600 here, so the halves 0xD83D and 0xDE00, written as ED
        // A0 BD and ED B8 80.
        code -= 0x10000;
        for (const unsigned half : {0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)}) {
            out += static_cast<char>(0xE0 | (half >> 12));
            out += static_cast<char>(0x80 | ((half >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (half & 0x3F));
        }
        // Skips the three bytes just decoded; the loop's increment moves past the lead byte.
        i += 3;
    }
    return out;
}

bool pair_as_halves(const value_pair& pair) {
    return pair.mine.type() == ucl::Type::string && pair.theirs.type() == ucl::Type::string &&
           as_surrogate_halves(pair.mine.string_value()) == pair.theirs.string_value();
}

// The reader's value is the text of a line of `text` that reads as the reference's object: the
// line as written, of which the reader's value is the unescaped form (a value without quotes
// loses its backslashes, `"^\\[x"` is `"^\[x"`).
bool section_read_as_text(const std::string& text, const value_pair& pair) {
    // Only a string on the reader's side against an object on the reference's side can be this
    // case.
    if (pair.mine.type() != ucl::Type::string || pair.theirs.type() != ucl::Type::object)
        return false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        // Each line is trimmed of spaces and tabs at both ends, and of a CR at its end, before
        // being compared.
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        std::string error;
        // The line must unescape to exactly the reader's string and then, read as a document and
        // brought to the reference's shape, equal the reference's object.
        if (ucl::unescaped_atom(line) == pair.mine.string_value()) {
            const ucl::Ucl again = ucl::Ucl::parse(line, error);
            if (error.empty() && difference(reference_shape(again), pair.theirs, "").empty())
                return true;
        }
        // When the last line has no line feed, end is the text size and this moves start past it,
        // ending the loop.
        start = end + 1;
    }
    return false;
}

// A knowing difference in one value of a text that both read.
struct value_check {
    knowing_rule rule;
    std::function<bool(const std::string& text, const value_pair&)> explains;
};

const std::vector<value_check>& value_checks() {
    // Order matters: explained_values names each differing pair by the first check here that
    // explains it.
    static const std::vector<value_check> all = {
        {{"number_then_blank",
          "a number with a suffix followed by a blank is a string to the reference, whatever "
          "follows the blank (`timeout_seconds = 2min }`, `90s  # ninety`, `11333 /* port */`, "
          "`2min ,`, `[1kb ]`, `2min ` at the end of a line or of the text), on which a loader "
          "would read 0; the reader reads the number"},
         [](const std::string&, const value_pair& pair) { return number_read_as_string(pair); }},
        {{"control_blank_after_value",
          "a vertical tab or form feed after a value without quotes stays in the value to the "
          "reference (`port = 1` and a VT is the text \"1\\v\"); the reader takes it for a blank"},
         [](const std::string&, const value_pair& pair) { return control_blank_kept(pair); }},
        {{"binary_fraction",
          "the reference drops the fraction of a number with a binary suffix (`1.5kb` is 1024, "
          "and a number written with an exponent is cut to an integer first); the reader reads "
          "1536"},
         [](const std::string& text, const value_pair& pair) {
             // The pattern asks for a digit, then a '.' or an exponent, then k, m or g with b, so
             // a plain integer such as 1kb never reaches fraction_dropped.
             return contains(text, "[0-9][.eE][-+0-9]*[kKmMgG][bB]") && fraction_dropped(pair);
         }},
        {{"surrogate_pair",
          "the reference writes each half of a \\u surrogate pair as three bytes, which is not "
          "UTF-8; the reader writes the code point in UTF-8"},
         [](const std::string& text, const value_pair& pair) {
             return contains(text, "\\\\u[dD][89abAB]") && pair_as_halves(pair);
         }},
        {{"section_on_next_line",
          "the reference gives a key alone on its line (`smtp #` and a section on the next line) "
          "the section as its object; the reader reads the section's text as the key's value"},
         [](const std::string& text, const value_pair& pair) {
             return section_read_as_text(text, pair);
         }},
        {{"digits_before_x",
          "the reference reads a value of digits, \"x\" and hexadecimal digits as the number after "
          "the \"x\" (`11x333` is 0x333, 819); the reader reads the text"},
         [](const std::string&, const value_pair& pair) {
             // The pattern wants an optional minus, a digit that does not begin "0x", digits,
             // signs, dots or exponents, then an x; `11x333` matches, `0x333` does not.
             return pair.mine.type() == ucl::Type::string && is_number(pair.theirs) &&
                    std::regex_search(pair.mine.string_value(),
                                      std::regex("^-?(?!0[xX])[0-9][-+0-9.eE]*[xX]"));
         }},
    };
    return all;
}

// The names of the value checks that explain every value where the trees differ, joined by
// "+"; empty when one of the values is not explained.
std::string explained_values(const std::string& text, const ucl::Ucl& mine,
                             const ucl::Ucl& theirs) {
    // The reader's tree is brought to the reference's shape first, as compare() does before taking
    // the difference.
    std::vector<value_pair> pairs;
    differing_values(reference_shape(mine), theirs, pairs);
    std::vector<std::string_view> names;
    for (const auto& pair : pairs) {
        const auto check =
            std::find_if(value_checks().begin(), value_checks().end(),
                         [&](const value_check& c) { return c.explains(text, pair); });
        // One value that no check explains makes the whole text unexplained here, and compare()
        // goes on to the text rules.
        if (check == value_checks().end()) return "";
        if (std::find(names.begin(), names.end(), check->rule.name) == names.end())
            names.push_back(check->rule.name);
    }
    // Names are deduplicated and sorted so the joined name does not depend on where the values
    // lie; a text with 1.5kb and `2min ` gives "binary_fraction+number_then_blank".
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto name : names)
        joined += (joined.empty() ? "" : "+") + std::string(name);
    return joined;
}

const std::vector<rule_check>& checks() {
    // compare() stops at the first check that holds, so order matters: unclosed_crlf_heredoc comes
    // before crlf_heredoc, whose pattern it also requires, and binary_suffix_overflow before
    // overflow_then_blank, which share the out-of-range test.
    static const std::vector<rule_check> all = {
        {{"lone_surrogate",
          "the reference writes a \\u escape of half a surrogate pair as three bytes that are not "
          "UTF-8; the reader refuses the text and names the escape"},
         [](const readings& both) {
             // Here the reference read the text and the reader refused it, naming a surrogate.
             return both.reference.parsed && both.error.find("surrogate") != std::string::npos;
         }},
        {{"key_against_brace",
          "a key written right against \"{\", \"[\" or a quoted value (`lmtp{`, `c\"x\"`) is "
          "refused by the reference; the reader reads it as with a blank between"},
         [](const readings& both) {
             // The reference's error texts are matched as fragments, quote and character included,
             // so each brace or quote is its own test.
             return refused_with(both, "invalid character in a key', character: '{'") ||
                    refused_with(both, "invalid character in a key', character: '['") ||
                    refused_with(both, "invalid character in a key', character: '\"'");
         }},
        {{"comment_before_top_level_brace",
          "a comment before a top-level \"{\" is refused by the reference; the reader skips it as "
          "anywhere else"},
         [](const readings& both) {
             // The pattern is anchored at the start of the whole text, so only a comment that
             // opens the text, after blanks, counts.
             return refused_with(both, "key must begin with a letter', character: '{'") &&
                    contains(both.text, "^\\s*(#|/\\*)");
         }},
        {{"value_starts_with_separator",
          "an unquoted value that starts with \":\" or \"=\" (`host = ::1`) is refused by the "
          "reference; the reader reads it as text"},
         [](const readings& both) {
             return refused_with(both, "unexpected ':' character") ||
                    refused_with(both, "unexpected '=' character");
         }},
        {{"empty_heredoc",
          "the reference refuses a heredoc with no line (`<<EOD` and `EOD` on the next line); "
          "the reader reads the empty text"},
         [](const readings& both) {
             // The pattern is the opening tag, a line break, and the same tag right after it: a
             // heredoc with no lines.
             return refused_with(both, "unterminated multiline value") &&
                    contains(both.text, "<<([A-Z]+)\r?\n\\1");
         }},
        {{"unclosed_crlf_heredoc",
          "the reference does not see a heredoc whose lines end in CR LF and reads `<<EOD` as "
          "text, so a heredoc without its closing tag is the text \"<<EOD\" to it; the reader "
          "refuses it, as it refuses one with LF"},
         [](const readings& both) {
             // The reference read the text while the reader refused it for a text left without its
             // end.
             return both.reference.parsed &&
                    both.error.find("' to end the text that starts at") != std::string::npos &&
                    contains(both.text, "<<[A-Z]+\r\n");
         }},
        {{"crlf_heredoc",
          "the reference does not see a heredoc whose lines end in CR LF; the reader reads it as "
          "with LF"},
         [](const readings& both) { return contains(both.text, "<<[A-Z]+\r\n"); }},
        {{"value_after_key_without_equals",
          "a value written after its key and a blank without \"=\" or \":\" that holds \"$\" or "
          "starts with a byte other than a letter, a digit or a double quote (`key x${X}`, "
          "`key 'v'`) is taken for a label by the reference and refused; the reader reads it as "
          "the key's value"},
         [](const readings& both) {
             // The pattern finds one of: an optionally quoted key at the start of the text or
             // after a line break, brace, ';', ',' or ']', then blanks and a byte that is none of
             // '=', ':', '{', a blank or a quote; a quoted string right against a byte that is not
             // a separator; two quoted strings before '}'; or a key byte right against a quoted
             // string then '{'.
             return (refused_with(both, "invalid character in a key") ||
                     refused_with(both, "key must begin with a letter") ||
                     refused_with(both, "string value must not be empty") ||
                     refused_with(both, "unknown macro") ||
                     refused_with(both, "invalid macro name") ||
                     refused_with(both, "is not opened with {")) &&
                    contains(
                        both.text,
                        R"((^|[\n{};,\]])[ \t]*"?[A-Za-z0-9_/][A-Za-z0-9_./-]*"?[ \t]+[^=:{\s"]|"[^"\n]*"[^\s=:{\[;,]|"[^"\n]*"[ \t]+"[^"\n]*"[ \t]*\}|[A-Za-z0-9_]"[^"\n]*" *\{)");
         }},
        {{"hex_digits_after_blanks",
          "after \"0x\" the reference reads hexadecimal digits that follow blanks, line breaks or "
          "a sign (`0x 1F` is 31, `0x-1F` is -31, `[0x` and `5]` on the next line is [5]); the "
          "reader reads the text as written (and so may find a key without a value on the next "
          "line)"},
         [](const readings& both) {
             // Either side may have read the text; the pattern is "0x" followed by blanks or line
             // breaks with an optional sign, or by a sign alone, and then a hexadecimal digit.
             return (both.error.empty() || both.reference.parsed) &&
                    contains(both.text, R"(0[xX]([ \t\r\n]+[+-]?|[+-])[0-9a-fA-F])");
         }},
        {{"binary_suffix_overflow",
          "a number with a fraction or an exponent and a binary suffix beyond any 64-bit number "
          "is 0 to the reference (`-8179e303KB`); the reader refuses it as out of range"},
         [](const readings& both) {
             // The same number pattern as binary_fraction: a fraction or exponent before a binary
             // suffix.
             return both.reference.parsed &&
                    both.error.find("number out of range") != std::string::npos &&
                    contains(both.text, "[0-9][.eE][-+0-9]*[kKmMgG][bB]");
         }},
        {{"overflow_then_blank",
          "a number with a suffix beyond any 64-bit value followed by a blank (`768e305K /* c */`) "
          "is a string to the reference, as in number_then_blank; the reader refuses it as out of "
          "range"},
         [](const readings& both) {
             // The reference's tree is searched for a string that the reader, reading it as a
             // value, refuses as out of range.
             return both.reference.parsed &&
                    both.error.find("number out of range") != std::string::npos &&
                    holds_overflowing_number(both.theirs);
         }},
        {{"bracket_in_value_after_key",
          "a quoted value after its key without \"=\" that holds \"[\" or \"{\" (`key \"\\[x\"`, "
          "or right against a quoted key: `\"k\"\": {\"`) is taken for a label by the reference; "
          "the reader reads it as the key's value (and "
          "may then find the rest of the line in the way)"},
         [](const readings& both) {
             // The pattern is a key byte or quote followed by spaces, or a quoted string right
             // before, then a quoted value whose body, with escapes taken in pairs, reaches '[' or
             // '{', possibly after a backslash.
             return (both.error.empty() || both.reference.parsed) &&
                    contains(both.text,
                             R"re(([A-Za-z0-9_"] +|"[^"\n]*")"([^"\\\n]|\\.)*\\?[\[{])re");
         }},
        {{"control_byte_in_string",
          "the reference refuses a tab or another control byte written as it is inside double "
          "quotes; the reader keeps it in the string"},
         [](const readings& both) { return refused_with(both, "unexpected control character"); }},
        {{"heredoc_end_not_alone",
          "the reference needs a line break right after the closing tag of a heredoc (`EOD}` or "
          "`EOD` at the end of the text is unterminated to it); the reader ends the heredoc there"},
         [](const readings& both) {
             // The closing tag must be followed by a byte other than a letter or line feed, or by
             // the end of the text, as in `EOD}`.
             return refused_with(both, "unterminated multiline value") &&
                    contains(both.text, R"(<<([A-Z]+)\r?\n[\s\S]*?\n\1([^A-Z\n]|$))");
         }},
        {{"block_comment_end_missed",
          "the reference misses the end of a block comment that holds a '\"' or a '*' of its own "
          "and refuses the text; the reader skips the comment"},
         [](const readings& both) {
             return refused_with(both, "unfinished multiline comment") &&
                    contains(both.text, R"(/\*[^"]*?"[\s\S]*?\*/|/\*[\s\S]*?\*[\s\S]*?\*/)");
         }},
        {{"colon_in_label",
          "the reference reads `name a:b {` (or `a=b`, `a :b`, `a/=b`) as the labels a and b; the "
          "reader "
          "takes `a:b {` for the value of name and then finds the section's \"}\" without its "
          "\"{\" (or, where the section is not closed, reads on where the reference refuses the "
          "brace)"},
         [](const readings& both) {
             // The pattern is a word, blanks, a label, then ':' or '=' and more label characters,
             // then '{', as in `name a:b {`.
             const bool labels = contains(
                 both.text,
                 R"([A-Za-z0-9_]+[ \t]+[A-Za-z0-9_/][-A-Za-z0-9_/.]*[ \t]*[:=][-A-Za-z0-9_/.]+[ \t]*\{)");
             // Where the section is not closed the reference refuses the brace the reader read
             // as text.
             return labels && ((!both.error.empty() && both.reference.parsed) ||
                               refused_with(both, "unmatched open brace"));
         }},
        {{"control_blank_after_quotes",
          "a vertical tab or form feed after a quoted value is refused by the reference "
          "(\"delimiter is missing\"); the reader takes it for a blank"},
         [](const readings& both) {
             // A quote, blanks or tabs, and then a vertical tab or form feed right after it.
             return refused_with(both, "delimiter is missing") &&
                    contains(both.text, "[\"'][ \t]*[\v\f]");
         }},
        {{"null_after_comment_at_end",
          "after a key without a value at the end of the text, the reference refuses a blank or "
          "a line break that follows a comment (`\"c\"`, `# note` and an empty line); the reader "
          "reads the key as null, as without the comment"},
         [](const readings& both) {
             // The text must end in a line comment or the end of a block comment, then only blanks
             // and further comments, and the reader's last top-level member must be null.
             return refused_with(both, "string value must not be empty") &&
                    ends_with_null_member(both.mine) &&
                    contains(both.text, R"((#[^\n]*\n|\*/)\s+(#[^\n]*(\n|$)|/\*[\s\S]*?\*/|\s)*$)");
         }},
        {{"missing_try_include",
          "at a .try_include of a missing file the reference stops reading without an error "
          "text; the reader skips the file, as .try_include promises, and reads on"},
         [](const readings& both) {
             // The reference's output is searched for "nil", and the text must hold a .try_include
             // or a try = true option.
             return refused_with(both, "nil") && contains(both.text, "\\.try_include|try *= *true");
         }},
    };
    return all;
}

} // namespace

const std::vector<knowing_rule>& knowing_rules() {
    // Built once on first call: the value rules first, then the text rules, each in the order it
    // is tried.
    static const std::vector<knowing_rule> rules = [] {
        std::vector<knowing_rule> out;
        for (const auto& check : value_checks())
            out.push_back(check.rule);
        for (const auto& check : checks())
            out.push_back(check.rule);
        return out;
    }();
    return rules;
}

comparison compare(const std::string& text, const reference_result& reference) {
    comparison result;
    // A reference that did not run yields not_run without the reader being asked.
    if (!reference.ran) {
        result.outcome = verdict::not_run;
        return result;
    }
    std::string error;
    const ucl::Ucl mine = ucl::Ucl::parse(text, error);
    ucl::Ucl theirs;
    std::string difference;
    if (reference.parsed) {
        std::string json_error;
        // The reference's output is JSON when it parsed the text; it is read back into a tree for
        // comparison.
        theirs = json_reader(reference.output).read(json_error);
        if (!json_error.empty()) {
            // The reference printed no JSON (a string that starts with "inf" goes out bare).
            result.outcome = verdict::not_run;
            return result;
        }
        if (error.empty()) {
            difference = ucl_test::difference(reference_shape(mine), theirs, "$");
            // No difference: the default result is returned as it is.
            if (difference.empty()) return result;
            // Differing values are explained first; when they are not, the text rules below still
            // get a chance, with the tree difference as description.
            result.rule = explained_values(text, mine, theirs);
            if (!result.rule.empty()) {
                result.outcome = verdict::knowing;
                return result;
            }
        } else {
            difference = "the reader refuses: " + error;
        }
    } else {
        // Both refusing returns the default result, whatever their error texts say.
        if (!error.empty()) return result;
        difference = "the reference refuses: " + reference.output;
    }
    // The checks see the tree difference when both read the text, or else which side refused and
    // its error.
    const readings both{text, error, mine, reference, theirs, difference};
    for (const auto& check : checks()) {
        if (check.holds(both)) {
            result.outcome = verdict::knowing;
            result.rule = std::string(check.rule.name);
            return result;
        }
    }
    // No rule holds: the difference text is kept for the report.
    result.outcome = verdict::disagree;
    result.description = difference;
    return result;
}

} // namespace ucl_test
