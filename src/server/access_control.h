// Python scripts that act for the server: the "wsgi" authentication
// provider, the "wsgi-group" authorisation provider, the host access check
// and the per-request dispatch script.
#ifndef VORNEL_ACCESS_CONTROL_H
#define VORNEL_ACCESS_CONTROL_H

#include "module_records.h"

#include <mod_auth.h>

// Spelled as the runtime spells it, so this header needs no Python headers.
typedef struct _typeobject PyTypeObject;

namespace vornel {

// The objects handed to auth scripts ("vornel.Auth") and dispatch scripts
// ("vornel.Dispatch"); readied at child start.
extern PyTypeObject AuthType;
extern PyTypeObject DispatchType;
void init_auth_types();

extern const authn_provider wsgi_authn_provider;
extern const authz_provider wsgi_group_provider;

// The access-checker hook: OK, DECLINED or HTTP_FORBIDDEN.
int check_host_access(request_rec *request);

// Lets the dispatch script choose the request's application group and
// callable object: 0 to go on, else the response status.
int run_dispatch_script(request_rec *request);

}  // namespace vornel

#endif
