// Retiring a child whose resident memory has grown past WSGIMaxChildMemory:
// it stops taking connections, finishes its request and exits, and the
// server starts a fresh one in its place.
#ifndef VORNEL_CHILD_RETIREMENT_H
#define VORNEL_CHILD_RETIREMENT_H

#include <httpd.h>
#include <http_config.h>

#include <cstdint>

namespace vornel {

// A size in bytes: decimal digits with an optional K, M or G (either case),
// powers of 1024. False for anything else, for 0 and for a size beyond
// int64_t.
inline bool parse_memory_size(const char *text, int64_t *bytes)
{
    int64_t value = 0;
    const char *at = text;
    if (*at < '0' || *at > '9')
        return false;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (value > (INT64_MAX - (*at - '0')) / 10)
            return false;
        value = value * 10 + (*at - '0');
    }
    int shift = 0;
    switch (*at) {
    case '\0': break;
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    default: return false;
    }
    if (shift && at[1] != '\0')
        return false;
    if (value == 0 || value > (INT64_MAX >> shift))
        return false;
    *bytes = value << shift;
    return true;
}

// WSGIMaxChildMemory SIZE (main server only).
const char *set_max_child_memory(cmd_parms *cmd, void *, const char *arg);

// Refuses the limit under a processing model that gives a child no way to
// end itself gracefully; runs at start and at apache2 -t.
int check_child_retirement_config(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp,
                                  server_rec *server);

// In each child, before any request: opens the resident-size reading when a
// limit is set.
void start_child_retirement(apr_pool_t *pchild);

// Before each request's handler: starts the retirement of a child above the
// limit, once. Declines always.
int retire_child_above_memory_limit(request_rec *request);

}  // namespace vornel

#endif
