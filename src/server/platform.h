// What differs between the operating systems the module runs on.
#ifndef VORNEL_PLATFORM_H
#define VORNEL_PLATFORM_H

#include <apr_pools.h>

#include <cstddef>

namespace vornel::platform {

// Windows rule: the server's long-path-aware UTF-8 to UTF-16 conversion.
// Texts of 248 bytes or more that start with a drive or a UNC host gain the
// "\\?\" or "\\?\UNC\" prefix, and every "/" becomes "\". Null when the text
// is not valid UTF-8.
char16_t *windows_wide_option(const char *utf8, apr_pool_t *pool);

// POSIX rule: plain UTF-8 to wchar_t (UTF-32), text unchanged. Null when the
// text is not valid UTF-8.
wchar_t *posix_wide_option(const char *utf8, apr_pool_t *pool);

// The rule of the platform the module is built for.
wchar_t *warning_option_to_wide(const char *utf8, apr_pool_t *pool);

// The site-packages directory of a Python home: on Windows HOME/Lib/site-packages,
// elsewhere HOME/lib/pythonX.Y/site-packages for the embedded Python's X.Y.
const char *python_home_site_directory(apr_pool_t *pool, const char *home, int major,
                                       int minor);

// Characters that separate directories in a Python path setting: ";" on
// Windows; ";" and ":" elsewhere, where ":" is the usual separator.
const char *python_path_separators();

}  // namespace vornel::platform

#endif
