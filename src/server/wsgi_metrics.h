// Python-visible functions of the vornel module that live with the metrics.
#ifndef VORNEL_WSGI_METRICS_H
#define VORNEL_WSGI_METRICS_H

#include "python_runtime.h"

namespace vornel {

extern PyMethodDef request_data_function;
extern PyMethodDef subscribe_events_function;
extern PyMethodDef subscribe_shutdown_function;
extern PyMethodDef process_metrics_function;
extern PyMethodDef server_metrics_function;
extern PyMethodDef request_metrics_function;
extern PyMethodDef server_totals_function;
extern PyMethodDef server_metrics_text_function;

// Adds one application run's phase times (APR times) to the request-metrics
// sample, which does nothing until request_metrics() has first been called
// (then it takes metrics_lock; no GIL needed), and keeps the response body
// bytes sent for the server-wide totals, which the RequestAccounting adds.
void record_request_times(apr_time_t request_start, apr_time_t queue_start,
                          apr_time_t daemon_start, apr_time_t application_start,
                          apr_time_t application_finish, apr_int64_t body_bytes_sent);

}  // namespace vornel

#endif
