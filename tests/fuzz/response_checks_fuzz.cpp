// The status line and header checks of start_response and the reading of a
// Content-Length (the request's and the application's), against a reference
// written from their rules: the same verdict and the same first fault, a
// taken status reads as a number from 200 to 599, and a taken Content-Length
// prints back as the digits it was read from.
#include "content_length.h"
#include "response_checks.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The unsigned parameter keeps bytes from 0x80 up out of the range; as a negative signed char they
// would pass the <= 0x1f test.
bool control(unsigned char c)
{
    return c <= 0x1f || c == 0x7f;
}

bool digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// The order of the tests is part of what is compared, since a line with several faults must report
// the same first one. "2000 OK" fails on its fourth digit, "200" alone on the missing space, "600
// X" on the range.
const char *reference_status_fault(const std::string &line)
{
    // The size test comes first, so no index runs past the end of a short line.
    if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]) ||
        (line.size() > 3 && digit(line[3])))
        return "status code is not a 3 digit integer";
    if (line.size() < 4 || line[3] != ' ')
        return "no space following status code";
    if (line[0] == '0' || line[0] == '1' || line[0] > '5')
        return "status code must be between 200 and 599";
    // The reason phrase may be empty: "200 " passes. A tab counts as a control character here.
    for (size_t i = 4; i < line.size(); ++i) {
        if (control(line[i]))
            return "control character present in reason phrase";
    }
    return nullptr;
}

const char *reference_name_fault(const std::string &name)
{
    if (name.empty())
        return "header name is empty";
    // The leftmost bad character decides, so "a b\n" reports the space and "a\n b" the control
    // character.
    for (unsigned char c : name) {
        if (control(c))
            return "control character present in header name";
        if (c == ' ')
            return "space character present in header name";
    }
    return nullptr;
}

const char *reference_value_fault(const std::string &value)
{
    // A line break anywhere wins over a null character, even one that stands before it.
    if (value.find_first_of("\r\n") != std::string::npos)
        return "carriage return/line feed character present in header value";
    if (value.find('\0') != std::string::npos)
        return "null character present in header value";
    return nullptr;
}

void same_fault(const char *found, const char *expected)
{
    // Once both are known to be null or non-null together, a non-null found means strcmp gets two
    // strings.
    if ((found == nullptr) != (expected == nullptr) ||
        (found && strcmp(found, expected) != 0))
        abort();
}

void check_status(const std::string &line)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(line.data());
    const char *fault = vornel::status_line_fault(bytes, line.size());
    same_fault(fault, reference_status_fault(line));
    if (!fault) {
        long status = strtol(line.c_str(), nullptr, 10);
        if (status < 200 || status > 599)
            abort();
    }
}

// What the module takes: optional leading white space, an optional sign,
// then digits alone, within 64 bits and not below zero.
void check_content_length(const std::string &text)
{
    std::string value = text.substr(0, text.find('\0'));
    // Starts below zero, so a parser that returns true without storing a length fails the check
    // further down.
    apr_int64_t length = -1;
    bool taken = vornel::parse_content_length(value.c_str(), &length);

    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r')))
        ++i;
    bool negative = false;
    // At most one sign is consumed. "+-5" stops at the "-" with no digits read and is expected to
    // be refused.
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        negative = value[i++] == '-';
    size_t first_digit = i;
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (; i < value.size() && digit(value[i]); ++i) {
        // At the limit, 1844674407370955160, ten times the value plus 9 still fits in 64 bits.
        // Larger values would already exceed INT64_MAX after another digit, so setting the flag
        // never turns down a valid length.
        if (magnitude > (UINT64_MAX - 9) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + static_cast<unsigned>(value[i] - '0');
    }
    // "-0" is accepted as zero, while "-1", "5 " and a lone sign are not.
    bool expected = i == value.size() && i > first_digit && !overflow &&
                    magnitude <= static_cast<unsigned long long>(INT64_MAX) &&
                    (!negative || magnitude == 0);
    if (taken != expected)
        abort();
    if (taken) {
        if (length < 0 || static_cast<unsigned long long>(length) != magnitude)
            abort();
        char printed[32];
        snprintf(printed, sizeof(printed), "%" PRId64, static_cast<int64_t>(length));
        std::string digits = value.substr(first_digit);
        // For "007" this leaves "7". For "000" nothing is found, the erase clears the string, and
        // the next step restores a single "0".
        digits.erase(0, digits.find_first_not_of('0'));
        if (digits.empty())
            digits = "0";
        if (digits != printed)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte selects the check and is not part of the text, so at least one byte is
    // needed.
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    switch (data[0] % 4) {
    case 0:
        check_status(text);
        break;
    case 1:
        same_fault(vornel::header_name_fault(bytes, text.size()), reference_name_fault(text));
        break;
    case 2:
        same_fault(vornel::header_value_fault(bytes, text.size()), reference_value_fault(text));
        break;
    case 3:
        check_content_length(text);
        break;
    }
    return 0;
}
