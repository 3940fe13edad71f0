// The pure parts of reading trusted proxies' headers: splitting a forwarded
// list and telling numeric addresses from host names. Shared with the unit
// tests and the fuzz targets.
#ifndef VORNEL_FORWARDED_VALUES_H
#define VORNEL_FORWARDED_VALUES_H

#include <apr_lib.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

namespace vornel {

// Calls visit(start, length) for each item of a comma-separated list, white
// space trimmed. An empty item between commas is kept; a blank value after
// the last comma ends the list, and a blank value is no list at all.
template <typename Visit>
void for_each_forwarded_item(const char *value, Visit visit)
{
    size_t count = 0;
    const char *start = value;
    while (true) {
        const char *comma = strchr(start, ',');
        const char *end = comma ? comma : start + strlen(start);
        const char *first = start;
        while (first < end && apr_isspace(*first))
            ++first;
        while (end > first && apr_isspace(end[-1]))
            --end;
        if (!comma && first == end && count > 0)
            break;
        // first <= end here; said as a length the compiler can see is bounded.
        size_t length = end > first ? static_cast<size_t>(end - first) : 0;
        if (comma || length > 0) {
            visit(first, length);
            ++count;
        }
        if (!comma)
            break;
        start = comma + 1;
    }
}

// Whether the text is a numeric IPv4 or IPv6 address, the latter with an
// optional zone ("fe80::1%eth0"). Headers come from the client: a host name
// in them must not make the request thread ask the resolver.
inline bool is_numeric_address(const char *text)
{
    unsigned char bytes[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, text, bytes) == 1)
        return true;
    const char *zone = strchr(text, '%');
    if (!zone)
        return inet_pton(AF_INET6, text, bytes) == 1;
    // No IPv6 address is written in more than INET6_ADDRSTRLEN - 1 characters.
    char numeric[INET6_ADDRSTRLEN];
    size_t length = static_cast<size_t>(zone - text);
    if (length >= sizeof(numeric))
        return false;
    memcpy(numeric, text, length);
    numeric[length] = '\0';
    return inet_pton(AF_INET6, numeric, bytes) == 1;
}

enum class ForwardedItem { not_address, trusted, untrusted };

// Which item of a forwarded list of `count` items names the client, given
// classify(i) for the item at i: the nearest address that is not a trusted
// proxy, walking from the last item; whatever stands left of it the client
// could have forged. An item that is not an address is never the client:
// the walk stops there and the client is the nearest trusted address right
// of it; -1 when there is none (the list is then dropped and the peer is the
// client). Items left of where the walk stops are never classified.
template <typename Classify>
int forwarded_client_index(int count, Classify classify)
{
    int remembered = -1;
    for (int i = count - 1; i >= 0; --i) {
        switch (classify(i)) {
        case ForwardedItem::not_address:
            return remembered;
        case ForwardedItem::untrusted:
            return i;
        case ForwardedItem::trusted:
            remembered = i;
            break;
        }
    }
    return 0;
}

}  // namespace vornel

#endif
