// Running a request through its WSGI application, from the content handler.
#ifndef VORNEL_APPLICATION_RUN_H
#define VORNEL_APPLICATION_RUN_H

#include "module_records.h"

namespace vornel {

// The request's application in its interpreter, the response delivered;
// the handler's status.
int execute_wsgi_request(request_rec *request);

}  // namespace vornel

#endif
