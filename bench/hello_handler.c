/* The floor for any content handler, for bench/compare: the same answers as
 * the benchmark's WSGI application, with no file to open and no interpreter.
 *   GET  /hello   14 bytes "Hello, world!\n", text/plain, with Content-Length
 *   GET  /stream  1 MiB written as 16 blocks of 64 KiB
 *   GET  /stream-flushed  the same, each block flushed to the client before the
 *                 next is written, as a WSGI server must send what the
 *                 application yields
 *   POST /upload  reads the whole body in 64 KiB chunks, answers its length
 * Enabled with "SetHandler hello-handler". */

#include <stdio.h>
#include <string.h>

#include "httpd.h"
#include "http_config.h"
#include "http_protocol.h"

static const char HELLO[] = "Hello, world!\n";
#define BLOCK_SIZE 65536
#define STREAM_BLOCKS 16
static char block[BLOCK_SIZE];

static int answer_text(request_rec *r, const char *text, apr_size_t length)
{
    ap_set_content_type(r, "text/plain");
    ap_set_content_length(r, (apr_off_t)length);
    if (!r->header_only)
        ap_rwrite(text, (int)length, r);
    return OK;
}

static int hello_handler(request_rec *r)
{
    if (!r->handler || strcmp(r->handler, "hello-handler") != 0)
        return DECLINED;
    if (strcmp(r->uri, "/hello") == 0) {
        if (r->method_number != M_GET)
            return HTTP_METHOD_NOT_ALLOWED;
        return answer_text(r, HELLO, sizeof(HELLO) - 1);
    }
    if (strcmp(r->uri, "/stream") == 0 || strcmp(r->uri, "/stream-flushed") == 0) {
        int flushed = strcmp(r->uri, "/stream-flushed") == 0;
        int i;
        if (r->method_number != M_GET)
            return HTTP_METHOD_NOT_ALLOWED;
        ap_set_content_type(r, "application/octet-stream");
        ap_set_content_length(r, (apr_off_t)BLOCK_SIZE * STREAM_BLOCKS);
        if (r->header_only)
            return OK;
        for (i = 0; i < STREAM_BLOCKS; i++) {
            if (ap_rwrite(block, BLOCK_SIZE, r) < 0 || (flushed && ap_rflush(r) < 0))
                return OK;  /* the client went away: nothing more to send */
        }
        return OK;
    }
    if (strcmp(r->uri, "/upload") == 0) {
        char buffer[BLOCK_SIZE];
        char text[32];
        apr_off_t total = 0;
        long count;
        int status;
        if (r->method_number != M_POST)
            return HTTP_METHOD_NOT_ALLOWED;
        status = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
        if (status != OK)
            return status;
        if (ap_should_client_block(r)) {
            while ((count = ap_get_client_block(r, buffer, sizeof(buffer))) > 0)
                total += count;
            if (count < 0)
                return HTTP_BAD_REQUEST;
        }
        snprintf(text, sizeof(text), "%" APR_OFF_T_FMT, total);
        return answer_text(r, text, strlen(text));
    }
    return HTTP_NOT_FOUND;
}

static void register_hooks(apr_pool_t *pool)
{
    (void)pool;
    memset(block, 'x', sizeof(block));
    ap_hook_handler(hello_handler, NULL, NULL, APR_HOOK_MIDDLE);
}

module AP_MODULE_DECLARE_DATA hello_handler_module = {
    STANDARD20_MODULE_STUFF,
    NULL, NULL, NULL, NULL, NULL,
    register_hooks
};
