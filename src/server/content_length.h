// Reading a Content-Length value, the request's or an application's; pure,
// so the fuzz targets have it.
#ifndef VORNEL_CONTENT_LENGTH_H
#define VORNEL_CONTENT_LENGTH_H

#include <apr_strings.h>

#include <cerrno>

namespace vornel {

// The value as a length; false when it is not a count a body can be framed
// by. Leading white space and a sign are taken, as apr_strtoi64 takes them.
inline bool parse_content_length(const char *value, apr_int64_t *length)
{
    char *end = nullptr;
    errno = 0;
    apr_int64_t parsed = apr_strtoi64(value, &end, 10);
    if (errno || end == value || *end || parsed < 0)
        return false;
    *length = parsed;
    return true;
}

}  // namespace vornel

#endif
