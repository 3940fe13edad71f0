// Scripts that an .htaccess file names for the access, authentication and
// group checks run only where the server's configuration lets the
// directory run code, as CGI scripts do.
#ifndef VORNEL_HTACCESS_SCRIPTS_H
#define VORNEL_HTACCESS_SCRIPTS_H

#include "module_records.h"

namespace vornel {

// True, with the refusal logged, when the script was named in an .htaccess
// file and Options ExecCGI is not in force for the request; the caller then
// fails the request with 500 without entering any interpreter.
bool refuse_htaccess_script(request_rec *request, const ScriptRef *script,
                            const char *directive);

}  // namespace vornel

#endif
