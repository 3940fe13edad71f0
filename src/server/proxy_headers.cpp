// Rewriting the request's variables from the headers of trusted proxies,
// and dropping the spoofable ones of every configured kind otherwise.
#include "proxy_headers.h"

#include "forwarded_values.h"
#include "module_records.h"

#include <apr_lib.h>
#include <apr_network_io.h>
#include <apr_strings.h>

#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace vornel {

namespace {

// The values index the rows of family_members and the arrays marked and used, so their order must
// match the table's. no_family is both the answer for a name in no row and the number of rows, and
// so has to stay last.
enum Family { address_family, scheme_family, host_family, script_family, no_family };

// Removal order within each family.
const char *const family_members[][6] = {
    {"HTTP_X_FORWARDED_FOR", "HTTP_X_CLIENT_IP", "HTTP_X_REAL_IP", nullptr},
    {"HTTP_X_FORWARDED_HTTPS", "HTTP_X_FORWARDED_PROTO", "HTTP_X_FORWARDED_SCHEME",
     "HTTP_X_FORWARDED_SSL", "HTTP_X_HTTPS", "HTTP_X_SCHEME"},
    {"HTTP_X_FORWARDED_HOST", "HTTP_X_HOST", nullptr},
    {"HTTP_X_SCRIPT_NAME", "HTTP_X_FORWARDED_SCRIPT_NAME", nullptr},
};

Family family_of(const char *name)
{
    for (int family = address_family; family < no_family; ++family) {
        for (const char *member : family_members[family]) {
            // Rows with fewer than six names are padded with nulls, which must be skipped before
            // the comparison. The match is case-sensitive, on the variable form of the name.
            if (member && strcmp(member, name) == 0)
                return static_cast<Family>(family);
        }
    }
    return no_family;
}

bool is_any_of(const char *value, std::initializer_list<const char *> words)
{
    // The whole value has to match, apart from case: "HTTPS" equals "https", but a list such as
    // "https, http" does not.
    for (const char *word : words) {
        if (strcasecmp(value, word) == 0)
            return true;
    }
    return false;
}

// Null when the text is not a numeric address: a host name must not pass for
// a trusted proxy because of what it resolves to.
apr_sockaddr_t *parse_address(request_rec *r, const char *text)
{
    if (!is_numeric_address(text))
        return nullptr;
    apr_sockaddr_t *address = nullptr;
    if (apr_sockaddr_info_get(&address, text, APR_UNSPEC, 0, 0, r->pool) != APR_SUCCESS)
        return nullptr;
    return address;
}

int address_in_subnets(apr_sockaddr_t *address, const apr_array_header_t *subnets)
{
    // One matching subnet is enough; an empty list matches nothing.
    for (int i = 0; i < subnets->nelts; ++i) {
        if (apr_ipsubnet_test(APR_ARRAY_IDX(subnets, i, apr_ipsubnet_t *), address))
            return 1;
    }
    return 0;
}

// The client is the nearest address that is not one of the trusted proxies;
// whatever stands left of it the client could have forged. An item that is
// not an address is never taken for the client: the walk stops there and the
// client is the nearest trusted address right of it, or the peer itself.
void apply_forwarded_for(request_rec *r, const RequestSettings *settings, apr_table_t *env,
                         const char *value)
{
    // With no proxies listed there is nothing to walk against: the leftmost item becomes
    // REMOTE_ADDR as written, and the header keeps its full text.
    if (!settings->trusted_proxies) {
        // The first item as the walk would see it; a blank value has none.
        const char *first = nullptr;
        for_each_forwarded_item(value, [&](const char *start, size_t length) {
            if (!first)
                first = apr_pstrmemdup(r->pool, start, length);
        });
        if (first)
            apr_table_setn(env, "REMOTE_ADDR", first);
        return;
    }

    // Each item is copied out because the callback gets a start and a length within the header,
    // while the address parser and the table need terminated strings.
    apr_array_header_t *items = apr_array_make(r->pool, 4, sizeof(const char *));
    for_each_forwarded_item(value, [&](const char *start, size_t length) {
        APR_ARRAY_PUSH(items, const char *) = apr_pstrmemdup(r->pool, start, length);
    });
    if (items->nelts == 0)
        return;

    int chosen = forwarded_client_index(items->nelts, [&](int i) {
        const char *item = APR_ARRAY_IDX(items, i, const char *);
        apr_sockaddr_t *address = parse_address(r, item);
        if (!address) {
            server_log(APLOG_DEBUG, 0, r, "Forwarded IP of \"%s\" is not a valid IP address.",
                       item);
            return ForwardedItem::not_address;
        }
        // Only the classification is done here; the choice is left to forwarded_client_index. For
        // "A, B, C" with only C trusted, B is chosen.
        return address_in_subnets(address, settings->trusted_proxies) ? ForwardedItem::trusted
                                                                      : ForwardedItem::untrusted;
    });
    // No item can be taken for the client, so REMOTE_ADDR keeps the peer's address and the header
    // is removed rather than passed on with entries nobody vouches for.
    if (chosen < 0) {
        apr_table_unset(env, "HTTP_X_FORWARDED_FOR");
        return;
    }
    apr_table_setn(env, "REMOTE_ADDR", APR_ARRAY_IDX(items, chosen, const char *));
    // The header is rebuilt from the client rightwards: when B is chosen from "A, B, C", the
    // application sees "B, C".
    const char *joined = APR_ARRAY_IDX(items, chosen, const char *);
    for (int i = chosen + 1; i < items->nelts; ++i)
        joined = apr_pstrcat(r->pool, joined, ", ", APR_ARRAY_IDX(items, i, const char *),
                             nullptr);
    apr_table_setn(env, "HTTP_X_FORWARDED_FOR", joined);
}

bool peer_is_trusted(request_rec *r, const RequestSettings *settings, const apr_table_t *env)
{
    // Without a list of proxies the peer is not checked, and the configured headers are honoured
    // from anyone.
    if (!settings->trusted_proxies)
        return true;
    const char *peer = apr_table_get(env, "REMOTE_ADDR");
    // A peer whose address is unknown cannot be matched against the list, so it counts as
    // untrusted.
    if (!peer)
        return false;
    apr_sockaddr_t *address = parse_address(r, peer);
    if (!address) {
        server_log(APLOG_DEBUG, 0, r, "REMOTE_ADDR of \"%s\" is not a valid IP address.", peer);
        return false;
    }
    return address_in_subnets(address, settings->trusted_proxies);
}

void apply_scheme(apr_table_t *env, const char *name, const char *value)
{
    bool named_scheme = strcmp(name, "HTTP_X_FORWARDED_PROTO") == 0 ||
                        strcmp(name, "HTTP_X_FORWARDED_SCHEME") == 0 ||
                        strcmp(name, "HTTP_X_SCHEME") == 0;
    // Headers that name a scheme and headers that act as a switch have separate vocabularies.
    // HTTP_X_SCHEME understands "https" and "http", while HTTP_X_HTTPS understands "On" and "Off",
    // "true" and "false", "1" and "0". A value in neither list leaves HTTPS as the server set it.
    bool on = named_scheme ? is_any_of(value, {"https"}) : is_any_of(value, {"On", "true", "1"});
    bool off = named_scheme ? is_any_of(value, {"http"}) : is_any_of(value, {"Off", "false", "0"});
    if (on)
        apr_table_setn(env, "HTTPS", "1");
    else if (off)
        apr_table_unset(env, "HTTPS");
}

}  // namespace

void apply_trusted_proxy_headers(request_rec *r, const RequestSettings *settings,
                                 apr_table_t *env)
{
    // Without configured headers nothing is rewritten and nothing is dropped.
    if (!settings->trusted_proxy_headers)
        return;
    // Decided once, before the loop: an address header replaces REMOTE_ADDR, and a test made after
    // that would judge the forwarded client instead of the connecting peer.
    const bool trusted = peer_is_trusted(r, settings, env);

    // marked holds the families the configuration mentions, used the last header of each that was
    // applied. Together they tell the final loop what to remove.
    bool marked[no_family] = {};
    const char *used[no_family] = {};
    const apr_array_header_t *names = settings->trusted_proxy_headers;
    for (int i = 0; i < names->nelts; ++i) {
        const char *name = APR_ARRAY_IDX(names, i, const char *);
        if (!*name)
            continue;
        Family family = family_of(name);
        // Marked before the trust test, so that an untrusted peer's headers of this family are
        // still dropped at the end.
        if (family != no_family)
            marked[family] = true;
        if (!trusted)
            continue;
        const char *value = apr_table_get(env, name);
        if (!value)
            continue;
        // Headers are applied in configured order, so when two of one family are present the later
        // one overrides the earlier. The table stores the value's pointer without copying it;
        // removing a header's entry later does not free the string, so the variable set from it
        // stays valid.
        switch (family) {
        case address_family:
            if (strcmp(name, "HTTP_X_FORWARDED_FOR") == 0)
                apply_forwarded_for(r, settings, env, value);
            else
                apr_table_setn(env, "REMOTE_ADDR", value);
            break;
        case host_family:
            apr_table_setn(env, "HTTP_HOST", value);
            break;
        case script_family:
            apr_table_setn(env, "vornel.mount_point", value);
            apr_table_setn(env, "SCRIPT_NAME", value);
            break;
        case scheme_family:
            apply_scheme(env, name, value);
            break;
        // These two have no alternative spellings to choose between, so they form no family and
        // the removal below does not touch them. Any other name outside the families has no
        // effect.
        case no_family:
            if (strcmp(name, "HTTP_X_FORWARDED_SERVER") == 0)
                apr_table_setn(env, "SERVER_NAME", value);
            else if (strcmp(name, "HTTP_X_FORWARDED_PORT") == 0)
                apr_table_setn(env, "SERVER_PORT", value);
            break;
        }
        if (family != no_family)
            used[family] = name;
    }

    // Keeps only the header that was applied. With HTTP_X_CLIENT_IP configured and sent by a
    // trusted proxy, HTTP_X_FORWARDED_FOR and HTTP_X_REAL_IP go and it stays; from an untrusted
    // peer all three go. Families not configured are left as they came.
    for (int family = address_family; family < no_family; ++family) {
        if (!marked[family])
            continue;
        for (const char *member : family_members[family]) {
            if (member && (!used[family] || strcmp(member, used[family]) != 0))
                apr_table_unset(env, member);
        }
    }
}

}  // namespace vornel
