// The pure parsers of client and configuration text, on the cases the
// server tests and the fuzz seed corpora start from.
#include "child_retirement.h"
#include "content_length.h"
#include "directive_words.h"
#include "forwarded_values.h"
#include "header_names.h"
#include "response_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Collects what the callback is given, in call order. Items arrive as a start and a length within
// the original text, so they are copied by length and not read up to a terminator.
std::vector<std::string> forwarded_items(const char *value)
{
    std::vector<std::string> items;
    vornel::for_each_forwarded_item(
        value, [&](const char *start, size_t length) { items.emplace_back(start, length); });
    return items;
}

// A comma closes an item even when nothing stands before it, so "a,,b" keeps its middle item and
// ",," gives two. What follows the last comma counts if it is more than blanks: "a, " gives one
// item, not two.
TEST(ForwardedValuesTest, ListItemsAreTrimmedAndATrailingBlankEndsTheList)
{
    using Items = std::vector<std::string>;
    EXPECT_EQ(forwarded_items("203.0.113.7, 10.0.0.2"), (Items{"203.0.113.7", "10.0.0.2"}));
    EXPECT_EQ(forwarded_items(" 10.0.0.5 ,\t10.0.0.6 "), (Items{"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(forwarded_items("a,,b"), (Items{"a", "", "b"}));
    EXPECT_EQ(forwarded_items("a, "), (Items{"a"}));
    EXPECT_EQ(forwarded_items(", "), (Items{""}));
    EXPECT_EQ(forwarded_items(",,"), (Items{"", ""}));
    EXPECT_EQ(forwarded_items("   "), Items{});
    EXPECT_EQ(forwarded_items(""), Items{});
}

// The short and hexadecimal IPv4 forms that some system parsers take are refused here. A zone
// after % is accepted on IPv6, even with no name, but not on IPv4, and a trailing blank is not
// trimmed.
TEST(ForwardedValuesTest, OnlyNumericAddressesAreAddresses)
{
    struct Case {
        const char *text;
        bool numeric;
    };
    const Case cases[] = {
        {"10.0.0.1", true},        {"2001:db8::1", true},     {"::ffff:192.0.2.1", true},
        {"fe80::1%eth0", true},    {"fe80::1%", true},        {"127.1", false},
        {"0x7f.0.0.1", false},     {"1.2.3.4%x", false},      {"localhost", false},
        {"10.0.0.1 ", false},      {"", false},               {"unknown", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vornel::is_numeric_address(c.text), c.numeric) << c.text;
    // Puts 100 digits before the %, far longer than an IPv6 address can be written, to check that
    // an oversized address part is refused and not cut to fit.
    std::string long_zone(100, '1');
    EXPECT_FALSE(vornel::is_numeric_address((long_zone + "%eth0").c_str()));
}

// The list is judged from its right end, where the nearest hop stands. Trusted items are passed
// over and the first untrusted one is the client. An item that is no address stops the walk,
// leaving the last trusted item reached: {U, N, T, T} passes 3 and 2, stops at 1 and gives 2. With
// nothing reached before the stop the index is -1, and with trusted items throughout it is 0.
TEST(ForwardedValuesTest, ClientIsTheNearestAddressThatIsNoTrustedProxy)
{
    using vornel::ForwardedItem;
    const ForwardedItem T = ForwardedItem::trusted, U = ForwardedItem::untrusted,
                        N = ForwardedItem::not_address;
    struct Case {
        std::vector<ForwardedItem> items;
        int client;
    };
    const Case cases[] = {
        {{U, U, T}, 1}, {{T, T}, 0}, {{T, U}, 1}, {{U}, 0},
        {{N, T}, 1},    {{T, N}, -1}, {{N}, -1},  {{U, N, T, T}, 2},
    };
    for (const Case &c : cases) {
        int client = vornel::forwarded_client_index(
            static_cast<int>(c.items.size()), [&](int i) { return c.items[i]; });
        EXPECT_EQ(client, c.client);
    }
}

// Letters are upper-cased and hyphens become underscores after an HTTP_ prefix. A name with its
// own underscore is refused, since x_forwarded_for would otherwise yield the same variable as
// X-Forwarded-For.
TEST(HeaderNamesTest, PlainNamesBecomeVariablesOthersNone)
{
    struct Case {
        const char *name;
        const char *variable;  // null: not a plain name
    };
    const Case cases[] = {
        {"X-Forwarded-For", "HTTP_X_FORWARDED_FOR"}, {"content-type", "HTTP_CONTENT_TYPE"},
        {"A1-b2", "HTTP_A1_B2"},                     {"x_forwarded_for", nullptr},
        {"X.Real.IP", nullptr},                      {"\xe9t\xe9", nullptr},
        {"X Y", nullptr},
    };
    for (const Case &c : cases) {
        // Must hold the prefix, the name and the terminator; the longest result here takes 21
        // bytes.
        char variable[64];
        bool plain = vornel::header_variable_name(c.name, strlen(c.name), variable);
        EXPECT_EQ(plain, c.variable != nullptr) << c.name;
        // The check without a buffer has to agree with the conversion on every row.
        EXPECT_EQ(vornel::is_plain_header_name(c.name), c.variable != nullptr) << c.name;
        if (plain && c.variable) {
            EXPECT_STREQ(variable, c.variable);
        }
    }
}

// Takes an explicit length so that a line with a null byte inside can be passed whole.
const char *status_fault(const char *line, size_t length)
{
    return vornel::status_line_fault(reinterpret_cast<const unsigned char *>(line), length);
}

// The expected messages show which fault wins: "2000 OK" is faulted for its digits and "200OK" for
// the missing space. The space is required even when no reason follows, so "599 " passes and "200"
// does not.
TEST(ResponseChecksTest, StatusLines)
{
    struct Case {
        const char *line;
        const char *fault;
    };
    const Case cases[] = {
        {"200 OK", nullptr},
        {"599 ", nullptr},
        {"2000 OK", "status code is not a 3 digit integer"},
        {"20 OK", "status code is not a 3 digit integer"},
        {"200OK", "no space following status code"},
        {"200", "no space following status code"},
        {"100 Continue", "status code must be between 200 and 599"},
        {"600 Odd", "status code must be between 200 and 599"},
        {"200 a\nb", "control character present in reason phrase"},
        {"200 a\x7f", "control character present in reason phrase"},
    };
    for (const Case &c : cases) {
        const char *fault = status_fault(c.line, strlen(c.line));
        if (c.fault) {
            EXPECT_STREQ(fault, c.fault) << c.line;
        } else {
            EXPECT_EQ(fault, nullptr) << c.line;
        }
    }
    // Seven bytes with a null at index 5. strlen would stop after "200 a" and miss the control
    // character, hence the length written out.
    EXPECT_STREQ(status_fault("200 a\0b", 7), "control character present in reason phrase");
}

// Names and values differ on the tab: it is a control character in a name but allowed within a
// value. Lengths are given by hand because some inputs contain a null byte.
TEST(ResponseChecksTest, HeaderNamesAndValues)
{
    auto name_fault = [](const char *text, size_t length) {
        return vornel::header_name_fault(reinterpret_cast<const unsigned char *>(text), length);
    };
    auto value_fault = [](const char *text, size_t length) {
        return vornel::header_value_fault(reinterpret_cast<const unsigned char *>(text), length);
    };
    EXPECT_EQ(name_fault("Content-Type", 12), nullptr);
    EXPECT_STREQ(name_fault("", 0), "header name is empty");
    EXPECT_STREQ(name_fault("X Y", 3), "space character present in header name");
    EXPECT_STREQ(name_fault("X\tY", 3), "control character present in header name");
    EXPECT_STREQ(name_fault("X\0Y", 3), "control character present in header name");
    EXPECT_EQ(value_fault("a\tb", 3), nullptr);
    EXPECT_STREQ(value_fault("a\rb", 3),
                 "carriage return/line feed character present in header value");
    EXPECT_STREQ(value_fault("a\nb", 3),
                 "carriage return/line feed character present in header value");
    EXPECT_STREQ(value_fault("a\0b", 3), "null character present in header value");
    // The lower-case spelling checks that the lookup ignores case.
    EXPECT_TRUE(vornel::is_hop_by_hop("transfer-encoding"));
    EXPECT_FALSE(vornel::is_hop_by_hop("Content-Length"));
}

// A leading blank or plus sign is taken, but anything after the digits is refused, so "5, 5" is
// not read as 5. The largest signed 64-bit value passes and the next one up is refused instead of
// wrapping or being clamped.
TEST(ContentLengthTest, DigitsWithinSixtyFourBits)
{
    struct Case {
        const char *value;
        bool taken;
        apr_int64_t length;
    };
    const Case cases[] = {
        {"12", true, 12},          {"0", true, 0},
        {" 12", true, 12},         {"+12", true, 12},
        {"-0", true, 0},           {"9223372036854775807", true, INT64_MAX},
        {"-1", false, 0},          {"12 ", false, 0},
        {"", false, 0},            {"0x5", false, 0},
        {"9223372036854775808", false, 0}, {"5, 5", false, 0},
    };
    for (const Case &c : cases) {
        // Starts at a value no accepted row expects, so a success that stores nothing fails the
        // comparison below.
        apr_int64_t length = -1;
        EXPECT_EQ(vornel::parse_content_length(c.value, &length), c.taken) << c.value;
        if (c.taken) {
            EXPECT_EQ(length, c.length) << c.value;
        }
    }
}

// The start counts from the beginning of the rest and the length covers the name without its
// equals sign: two blanks before callable-object give 2 and 15. Blanks with no name after them are
// malformed, not the end, and so is a blank between the name and the equals sign.
TEST(DirectiveWordsTest, OptionNames)
{
    struct Case {
        const char *rest;
        vornel::OptionName found;
        size_t start, length;
    };
    const Case cases[] = {
        {"application-group=%{GLOBAL}", vornel::OptionName::found, 0, 17},
        {"  callable-object=app", vornel::OptionName::found, 2, 15},
        {"a=", vornel::OptionName::found, 0, 1},
        {"", vornel::OptionName::end, 0, 0},
        {"   ", vornel::OptionName::malformed, 0, 0},
        {"=x", vornel::OptionName::malformed, 0, 0},
        {"name", vornel::OptionName::malformed, 0, 0},
        {"a b=c", vornel::OptionName::malformed, 0, 0},
    };
    for (const Case &c : cases) {
        // Neither 99 is an expected position, so a result left unset shows up. Both are compared
        // for found names alone.
        size_t start = 99, length = 99;
        EXPECT_EQ(vornel::next_option_name(c.rest, &start, &length), c.found) << c.rest;
        if (c.found == vornel::OptionName::found) {
            EXPECT_EQ(start, c.start) << c.rest;
            EXPECT_EQ(length, c.length) << c.rest;
        }
    }
}

// The environment form must end in a closing brace. The HTACCESS form needs its brace right after
// the word and may have more text behind it; a doubled percent sign does not match.
TEST(DirectiveWordsTest, GroupForms)
{
    size_t length = 0;
    EXPECT_TRUE(vornel::env_form_name_length("%{ENV:GROUP}", &length));
    EXPECT_EQ(length, 5u);
    EXPECT_TRUE(vornel::env_form_name_length("%{ENV:}", &length));
    EXPECT_EQ(length, 0u);
    // The last brace closes the form, so the name is "a}b", three characters long.
    EXPECT_TRUE(vornel::env_form_name_length("%{ENV:a}b}", &length));
    EXPECT_EQ(length, 3u);
    EXPECT_FALSE(vornel::env_form_name_length("%{ENV:", &length));
    EXPECT_FALSE(vornel::env_form_name_length("%{ENV:GROUP", &length));
    EXPECT_FALSE(vornel::env_form_name_length("%{RESOURCE}", &length));
    EXPECT_TRUE(vornel::has_htaccess_group_form("%{HTACCESS}/var/www"));
    EXPECT_FALSE(vornel::has_htaccess_group_form("%%{HTACCESS}/var/www"));
    EXPECT_FALSE(vornel::has_htaccess_group_form("%{HTACCESS"));
}

// One suffix letter, in either case, multiplies by a power of 1024. Signs, blanks, fractions and
// second letters are refused.
TEST(MemorySizeTest, BytesOrPowersOf1024AboveZero)
{
    int64_t bytes = -1;
    EXPECT_TRUE(vornel::parse_memory_size("1048576", &bytes));
    EXPECT_EQ(bytes, 1048576);
    EXPECT_TRUE(vornel::parse_memory_size("512k", &bytes));
    EXPECT_EQ(bytes, 512 * 1024);
    EXPECT_TRUE(vornel::parse_memory_size("64M", &bytes));
    EXPECT_EQ(bytes, 64 * 1024 * 1024);
    EXPECT_TRUE(vornel::parse_memory_size("2G", &bytes));
    EXPECT_EQ(bytes, int64_t(2) << 30);
    // 8589934591 is 2^33 - 1, and shifted by 30 bits it still fits in 63. One more would be 2^63,
    // which is why 8589934592G is among the refused values.
    EXPECT_TRUE(vornel::parse_memory_size("8589934591G", &bytes));
    EXPECT_EQ(bytes, int64_t(8589934591) << 30);
    EXPECT_TRUE(vornel::parse_memory_size("9223372036854775807", &bytes));
    EXPECT_EQ(bytes, INT64_MAX);
    // A refused value must leave the caller's number alone; 7 is there to prove it across the
    // whole loop.
    bytes = 7;
    for (const char *refused : {"", "0", "0K", "M", "-1", "+1", " 1", "1 ", "1.5M", "64MB",
                                "10X", "1T", "8589934592G", "9223372036854775808"}) {
        EXPECT_FALSE(vornel::parse_memory_size(refused, &bytes)) << refused;
        EXPECT_EQ(bytes, 7) << refused;
    }
}

}  // namespace
