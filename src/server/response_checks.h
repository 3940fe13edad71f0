// The checks start_response makes of a status line and of each header, on
// their ISO-8859-1 bytes; pure, so the fuzz targets have them.
#ifndef VORNEL_RESPONSE_CHECKS_H
#define VORNEL_RESPONSE_CHECKS_H

#include <cstddef>
#include <cstring>
#include <strings.h>

namespace vornel {

inline bool is_control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// The ValueError text for a refused status line, or null when it is sound.
inline const char *status_line_fault(const unsigned char *text, size_t length)
{
    auto digit = [&](size_t i) { return i < length && text[i] >= '0' && text[i] <= '9'; };
    if (!digit(0) || !digit(1) || !digit(2) || digit(3))
        return "status code is not a 3 digit integer";
    if (length < 4 || text[3] != ' ')
        return "no space following status code";
    // A 1xx status is an interim answer in HTTP/1.1: the client would read
    // the body as the response that follows it.
    if (text[0] < '2' || text[0] > '5')
        return "status code must be between 200 and 599";
    // A NUL would cut the line short where the server copies it.
    for (size_t i = 4; i < length; ++i) {
        if (is_control_byte(text[i]))
            return "control character present in reason phrase";
    }
    return nullptr;
}

// The ValueError text for a refused header name, or null.
inline const char *header_name_fault(const unsigned char *text, size_t length)
{
    if (length == 0)
        return "header name is empty";
    for (size_t i = 0; i < length; ++i) {
        if (is_control_byte(text[i]))
            return "control character present in header name";
        if (text[i] == ' ')
            return "space character present in header name";
    }
    return nullptr;
}

// The ValueError text for a refused header value, or null.
inline const char *header_value_fault(const unsigned char *text, size_t length)
{
    if (memchr(text, '\r', length) || memchr(text, '\n', length))
        return "carriage return/line feed character present in header value";
    if (memchr(text, '\0', length))
        return "null character present in header value";
    return nullptr;
}

// Headers that describe one connection rather than the response: the
// server sets them itself, and one from the application (Transfer-Encoding
// above all) would break the framing of what the client receives.
inline bool is_hop_by_hop(const char *name)
{
    static const char *const names[] = {"Connection", "Keep-Alive", "Proxy-Connection", "TE",
                                        "Trailer", "Transfer-Encoding", "Upgrade"};
    for (const char *hop : names) {
        if (strcasecmp(name, hop) == 0)
            return true;
    }
    return false;
}

}  // namespace vornel

#endif
