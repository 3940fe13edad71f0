/* Test-only module: makes the next thread-state allocations of the embedded
 * Python fail, so that tests can see what a server thread does when it gets
 * no thread state. Python code arms it through ctypes, with the GIL held:
 *     ctypes.PyDLL(path).fail_thread_states(count)
 */
#include <Python.h>

#include <httpd.h>
#include <http_config.h>

static PyMemAllocatorEx raw_allocator;
static int installed;
static int failures_left;  /* read and written atomically: any thread allocates */

/* A thread state is allocated zeroed, one at a time; newer runtimes add
 * private fields after the public part. */
static int is_thread_state(size_t count, size_t size)
{
    return count == 1 && size >= sizeof(PyThreadState) && size < sizeof(PyThreadState) + 1024;
}

static void *failing_calloc(void *context, size_t count, size_t size)
{
    (void)context;
    if (is_thread_state(count, size)) {
        int left = __atomic_load_n(&failures_left, __ATOMIC_SEQ_CST);
        while (left > 0) {
            if (__atomic_compare_exchange_n(&failures_left, &left, left - 1, 0,
                                            __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                return NULL;
        }
    }
    return raw_allocator.calloc(raw_allocator.ctx, count, size);
}

static void *plain_malloc(void *context, size_t size)
{
    (void)context;
    return raw_allocator.malloc(raw_allocator.ctx, size);
}

static void *plain_realloc(void *context, void *block, size_t size)
{
    (void)context;
    return raw_allocator.realloc(raw_allocator.ctx, block, size);
}

static void plain_free(void *context, void *block)
{
    (void)context;
    raw_allocator.free(raw_allocator.ctx, block);
}

__attribute__((visibility("default"))) void fail_thread_states(int count)
{
    if (!installed) {
        PyMemAllocatorEx wrapper = {NULL, plain_malloc, failing_calloc, plain_realloc,
                                    plain_free};
        PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &raw_allocator);
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &wrapper);
        installed = 1;
    }
    __atomic_store_n(&failures_left, count, __ATOMIC_SEQ_CST);
}

static void register_hooks(apr_pool_t *p)
{
    (void)p;
}

AP_DECLARE_MODULE(thread_state_fault) = {
    STANDARD20_MODULE_STUFF, NULL, NULL, NULL, NULL, NULL, register_hooks, 0
};
