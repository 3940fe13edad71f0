// Rewriting the request's variables from the headers of trusted proxies,
// and dropping the spoofable ones of every configured kind otherwise.
#ifndef VORNEL_PROXY_HEADERS_H
#define VORNEL_PROXY_HEADERS_H

#include "module_records.h"

namespace vornel {

// Rewrites the variables from the headers of trusted proxies and drops the
// spoofable ones: the WSGI environ's and the auth scripts' alike.
void apply_trusted_proxy_headers(request_rec *request, const RequestSettings *settings,
                                 apr_table_t *variables);

}  // namespace vornel

#endif
