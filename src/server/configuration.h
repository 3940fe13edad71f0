// Creating and merging the module's configuration records.
#ifndef VORNEL_CONFIGURATION_H
#define VORNEL_CONFIGURATION_H

#include <httpd.h>

namespace vornel {

// Configuration record functions (slots of the module record).
void *create_server_settings(apr_pool_t *pool, server_rec *server);
void *merge_server_settings(apr_pool_t *pool, void *base, void *add);
void *create_dir_settings(apr_pool_t *pool, char *directory);
void *merge_dir_settings(apr_pool_t *pool, void *base, void *add);

}  // namespace vornel

#endif
