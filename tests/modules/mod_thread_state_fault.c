/* Test-only module: makes the next thread-state allocations of the embedded
 * Python fail, so that tests can see what a server thread does when it gets
 * no thread state. Python code arms it through ctypes, with the GIL held:
 *     ctypes.PyDLL(path).fail_thread_states(count)
 * Only thread states asked for from the arming interpreter, or by a thread in
 * none, fail: since 3.13
 * a sub-interpreter runs the init function of each extension module it
 * imports in the main interpreter, on a thread state made for that, and
 * those must not use up the failures.
 */
#include <Python.h>

#include <httpd.h>
#include <http_config.h>

#if PY_VERSION_HEX < 0x030D0000
#define PyThreadState_GetUnchecked _PyThreadState_UncheckedGet
#endif

static PyMemAllocatorEx raw_allocator;
static int installed;
/* Both read and written atomically: any thread allocates. */
static int failures_left;
static PyInterpreterState *failing_in;

/* A thread state is allocated zeroed, one at a time; newer runtimes add
 * private fields after the public part. */
static int is_thread_state(size_t count, size_t size)
{
    return count == 1 && size >= sizeof(PyThreadState) && size < sizeof(PyThreadState) + 1024;
}

/* A thread with no thread state is a server thread making its state in an
 * interpreter before it waits for the GIL: that counts too. */
static int in_failing_interpreter(void)
{
    PyThreadState *current = PyThreadState_GetUnchecked();
    return !current || PyThreadState_GetInterpreter(current) ==
                           __atomic_load_n(&failing_in, __ATOMIC_SEQ_CST);
}

static void *failing_calloc(void *context, size_t count, size_t size)
{
    (void)context;
    if (is_thread_state(count, size) && __atomic_load_n(&failures_left, __ATOMIC_SEQ_CST) > 0 &&
        in_failing_interpreter()) {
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
    __atomic_store_n(&failing_in, PyInterpreterState_Get(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&failures_left, count, __ATOMIC_SEQ_CST);
}

static void register_hooks(apr_pool_t *p)
{
    (void)p;
}

AP_DECLARE_MODULE(thread_state_fault) = {
    STANDARD20_MODULE_STUFF, NULL, NULL, NULL, NULL, NULL, register_hooks, 0
};
