// The pure parts of reading the script directives' options and the
// "%{...}" forms of group names; shared with the fuzz targets.
#ifndef VORNEL_DIRECTIVE_WORDS_H
#define VORNEL_DIRECTIVE_WORDS_H

#include <apr_lib.h>

#include <cstddef>
#include <cstring>

namespace vornel {

enum class OptionName { end, found, malformed };

// The name of the next name=value option in `rest`: white space first, then
// a name of neither "=" nor white space, then "=". On `found`, *name_start
// and *name_length give the name within rest; the value follows the "=".
inline OptionName next_option_name(const char *rest, size_t *name_start, size_t *name_length)
{
    if (*rest == '\0')
        return OptionName::end;
    size_t start = 0;
    while (apr_isspace(rest[start]))
        ++start;
    if (rest[start] == '\0' || rest[start] == '=')
        return OptionName::malformed;
    size_t length = 0;
    while (rest[start + length] && rest[start + length] != '=' &&
           !apr_isspace(rest[start + length]))
        ++length;
    if (rest[start + length] != '=')
        return OptionName::malformed;
    *name_start = start;
    *name_length = length;
    return OptionName::found;
}

inline constexpr char env_form_prefix[] = "%{ENV:";

// The length of the name inside "%{ENV:name}" (it starts after the
// prefix); false when the value has another shape.
inline bool env_form_name_length(const char *value, size_t *name_length)
{
    const size_t prefix = sizeof(env_form_prefix) - 1;
    size_t length = strlen(value);
    if (strncmp(value, env_form_prefix, prefix) != 0 || length <= prefix ||
        value[length - 1] != '}')
        return false;
    *name_length = length - prefix - 1;
    return true;
}

inline constexpr char htaccess_group_prefix[] = "%{HTACCESS}";

// Whether a group name has the form of the groups of .htaccess scripts,
// which no configured name may take.
inline bool has_htaccess_group_form(const char *name)
{
    return strncmp(name, htaccess_group_prefix, sizeof(htaccess_group_prefix) - 1) == 0;
}

}  // namespace vornel

#endif
