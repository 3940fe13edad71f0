// Whoever may write an .htaccess file under AllowOverride AuthConfig may
// name a script there; running it is running code, which the server grants
// a directory only through Options ExecCGI.
#include "htaccess_scripts.h"

#include <http_core.h>

namespace vornel {

bool refuse_htaccess_script(request_rec *r, const ScriptRef *script, const char *directive)
{
    if (!script->htaccess_directory || (ap_allow_options(r) & OPT_EXECCGI))
        return false;
    server_log(APLOG_ERR, 0, r,
               "%s '%s' named in .htaccess of '%s' refused: Options ExecCGI is off for '%s'.",
               directive, script->script, script->htaccess_directory, r->filename);
    return true;
}

}  // namespace vornel
