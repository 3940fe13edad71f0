// URL translation for script aliases and the content handler that accepts
// or refuses script requests before they reach Python.
#ifndef VORNEL_REQUEST_HOOKS_H
#define VORNEL_REQUEST_HOOKS_H

#include <httpd.h>

namespace vornel {

// Request hooks.
int translate_name_hook(request_rec *request);
int content_handler(request_rec *request);

}  // namespace vornel

#endif
