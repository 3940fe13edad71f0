/* Test-only module: leaves the pool mark that the embedded interpreter of
 * another Python module leaves in the server's process pool, so that the
 * refusal to run beside it can be tested without it. */
#include <httpd.h>
#include <http_config.h>

#include <apr_pools.h>

static int leave_mark(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp, server_rec *s)
{
    (void)pconf, (void)plog, (void)ptemp;
    apr_pool_userdata_set((const void *)1, "python_init", NULL, s->process->pool);
    return OK;
}

static void register_hooks(apr_pool_t *p)
{
    (void)p;
    ap_hook_post_config(leave_mark, NULL, NULL, APR_HOOK_REALLY_FIRST);
}

AP_DECLARE_MODULE(pool_mark) = {
    STANDARD20_MODULE_STUFF, NULL, NULL, NULL, NULL, NULL, register_hooks, 0
};
