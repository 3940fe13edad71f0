// The request's CGI variables: what the application sees as its environ.
#ifndef VORNEL_CGI_ENVIRONMENT_H
#define VORNEL_CGI_ENVIRONMENT_H

#include <httpd.h>

namespace vornel {

void build_cgi_environment(request_rec *request);

}  // namespace vornel

#endif
