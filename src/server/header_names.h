// Request header names as CGI variable names; pure, so the unit tests and
// the fuzz targets have it.
#ifndef VORNEL_HEADER_NAMES_H
#define VORNEL_HEADER_NAMES_H

#include <cstddef>

namespace vornel {

// ASCII only, whatever the locale the interpreter set: a byte above 0x7f
// that the locale calls a letter would upper-case into another name.
inline bool is_plain_header_character(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-';
}

// Letters, digits and "-" only: a name with "_" or "." could pose as
// another header once it is a CGI variable.
inline bool is_plain_header_name(const char *name)
{
    for (const char *c = name; *c; ++c) {
        if (!is_plain_header_character(static_cast<unsigned char>(*c)))
            return false;
    }
    return true;
}

// Writes "HTTP_" and the name upper-cased with "_" for "-" into `variable`
// (room for length + 6 bytes, NUL included); false, with `variable` left
// unfinished, for a name that is not plain.
inline bool header_variable_name(const char *name, size_t length, char *variable)
{
    const char prefix[] = "HTTP_";
    for (size_t i = 0; i < 5; ++i)
        variable[i] = prefix[i];
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!is_plain_header_character(c))
            return false;
        variable[5 + i] = c == '-' ? '_' : c >= 'a' && c <= 'z' ? static_cast<char>(c - 32)
                                                              : static_cast<char>(c);
    }
    variable[5 + length] = '\0';
    return true;
}

}  // namespace vornel

#endif
