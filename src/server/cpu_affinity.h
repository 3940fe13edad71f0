// WSGIChildCPUAffinity: each child runs on one CPU of those the server was
// started on.
#ifndef VORNEL_CPU_AFFINITY_H
#define VORNEL_CPU_AFFINITY_H

#include <apr_pools.h>
#include <httpd.h>

namespace vornel {

// The index, among `count` CPUs, of the one a child in scoreboard slot
// `slot` takes, given how many other live children each is running
// (`children`): its slot's own, the (slot mod count)-th, unless another
// runs fewer; then the first that runs fewest. Children that start together
// take their slots' CPUs; one given a slot past another still leaving
// takes the CPU that one leaves.
inline int cpu_index_for_slot(int slot, const int *children, int count)
{
    int chosen = slot % count;
    for (int i = 0; i < count; ++i) {
        if (children[i] < children[chosen])
            chosen = i;
    }
    return chosen;
}

// Whether a child holding `own` of the `total` connections that `children`
// live children hold holds clearly more than its share: more than a fair
// share and a fifth of one, rounded down. The fifth keeps children a few
// connections apart from trading them back and forth; a share below five
// has none, so that a few heavy connections (five of sixteen on one child
// while another holds two) are spread.
inline bool holds_more_than_its_share(long long own, long long total, int children)
{
    if (children < 2)
        return false;
    long long share = (total + children - 1) / children;
    return own > share + share / 5;
}

// In each child, before any connection: notes the CPUs the server may use
// when the directive is on.
void start_child_cpu_affinity(apr_pool_t *pchild);

// At each connection until one shows the child's scoreboard slot: binds
// every thread of the child to the CPU of that slot. A child of a threaded
// processing model also counts the connections it holds, from its start.
// Declines always.
int bind_child_to_its_cpu(conn_rec *connection, void *socket);

// After a request is read, in a bound child holding clearly more than its
// share of the server's connections (looked at once in spread_interval):
// the connection closes after this response, so that the client's next
// one goes to a child with fewer. Declines always.
int spread_connections_over_children(request_rec *request);

}  // namespace vornel

#endif
