// Builds the runtime configuration record from the main server's settings.
#include "python_config.h"

#include "platform.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

namespace vornel {

// Changes a PyConfig in place from four of the server's settings. Byte-code writing and the hash
// seed are touched only where a setting asks for it, while the optimisation level is overwritten
// on each call. Nothing is returned: failures go to `report`, with texts made in `pool`, and the
// remaining settings are still applied.
void configure_python(PyConfig *config, const ServerSettings *settings, apr_pool_t *pool,
                      StartupReport report, void *report_context)
{
    if (settings->dont_write_bytecode == 1)
        config->write_bytecode = 0;

    // Zero and negative settings both give level 0, while 2 stays 2.
    config->optimization_level = settings->python_optimize > 0 ? settings->python_optimize : 0;

    if (settings->python_warnings) {
        for (int i = 0; i < settings->python_warnings->nelts; ++i) {
            const char *option = APR_ARRAY_IDX(settings->python_warnings, i, const char *);
            wchar_t *wide = platform::warning_option_to_wide(option, pool);
            if (!wide) {
                report(report_context, APLOG_CRIT,
                       apr_psprintf(pool, "Initializing Python failed: warning option '%s' "
                                          "is not valid UTF-8",
                                    option));
                continue;
            }
            // The list takes its own copy of the string, so `wide` need not outlive this call.
            PyStatus status = PyWideStringList_Append(&config->warnoptions, wide);
            if (PyStatus_Exception(status)) {
                report(report_context, APLOG_CRIT,
                       apr_pstrcat(pool, "Initializing Python failed: ",
                                   status.err_msg ? status.err_msg : "", nullptr));
            }
        }
    }

    // An empty seed names no number; Python keeps its own seeding then.
    const char *seed = settings->python_hash_seed;
    if (seed && *seed) {
        report(report_context, APLOG_DEBUG,
               apr_pstrcat(pool, "Setting hash seed to ", seed, ".", nullptr));
        // The word "random" leaves both seed fields as they came.
        if (strcmp(seed, "random") != 0) {
            config->hash_seed = static_cast<unsigned long>(
                static_cast<uint32_t>(strtoul(seed, nullptr, 10)));
            // Python ignores hash_seed unless this is set; with it set, seed 0 turns hash
            // randomisation off.
            config->use_hash_seed = 1;
        }
    }
}

}  // namespace vornel
