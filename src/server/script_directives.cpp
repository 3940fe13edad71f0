// Directives that map URLs to scripts, name auxiliary scripts and set the
// per-request switches. Used in a directory-level section they write that
// section's record; elsewhere the record of the server being configured.
#include "script_directives.h"

#include "directive_words.h"
#include "header_names.h"
#include "module_records.h"
#include "request_settings.h"
#include "server_directives.h"

#include <apr_lib.h>
#include <apr_network_io.h>
#include <apr_strings.h>

#include <climits>
#include <cstring>

namespace vornel {

// Array of ScriptRef pointers, null until a directive registers a script. Both add_script_alias
// (for a fixed group) and add_import_script append here through add_to_import_scripts. Its memory
// belongs to the configuration pool, so the pointer is valid just as long as that pool. Entries
// keep the order of the configuration, and no check for duplicates is made.
apr_array_header_t *import_scripts = nullptr;
// The directories python-path= on a script alias gives each fixed
// application group, put on its interpreter's sys.path when it is made.
apr_hash_t *group_python_paths = nullptr;

namespace {

// Reads the name=value options that follow a directive's fixed arguments.
class OptionReader {
public:
    // rest must point just past the fixed arguments, where ap_getword_conf leaves its cursor. The
    // reader keeps the invalid_text pointer without copying it, so the text must outlive the
    // reader; the callers here pass string literals.
    OptionReader(apr_pool_t *pool, const char *rest, const char *invalid_text)
        : pool_(pool), rest_(rest), invalid_text_(invalid_text) {}

    // False at the end of the line, or on a malformed option (see error()).
    bool next(const char **name, const char **value)
    {
        size_t start = 0, length = 0;
        // start and length are relative to rest_, which moves forward with each option, so they
        // hold for this one call.
        switch (next_option_name(rest_, &start, &length)) {
        case OptionName::end:
            return false;
        case OptionName::malformed:
            return fail();
        case OptionName::found:
            break;
        }
        *name = apr_pstrmemdup(pool_, rest_ + start, length);
        // Steps over the name and the '=' after it. For "application-group=web
        // callable-object=app", start is 0 and length 17, so rest_ moves 18 characters to "web
        // callable-object=app".
        rest_ += start + length + 1;
        *value = ap_getword_conf(pool_, &rest_);
        // ap_getword_conf has honoured quotes, so a value may contain spaces, and it has left
        // rest_ at the next option. An empty value, as from application-group="", still counts as
        // an option read: each caller decides whether to accept it.
        return true;
    }

    // Null after a normal end of the line. next() returns false both there and on a malformed
    // option, so callers must test this after their loop, or a broken line would be taken as
    // complete.
    const char *error() const { return error_; }
    const char *invalid_text() const { return invalid_text_; }

private:
    bool fail()
    {
        error_ = invalid_text_;
        return false;
    }

    apr_pool_t *pool_;
    const char *rest_;
    const char *invalid_text_;
    const char *error_ = nullptr;
};

constexpr const char *bad_group_name = "Invalid name for WSGI application group.";
constexpr const char *bad_authorization_flag = "Invalid value for authorization flag.";

// The record a directive writes: the section's when inside one, else the server's.
template <typename T>
T &setting_of(cmd_parms *cmd, void *dir, T DirSettings::*in_dir, T ServerSettings::*in_server)
{
    // The server leaves cmd->path null outside directory-level sections. The result is a reference
    // into the record, so a caller can assign a value, create an array or hash in place, or take
    // the address for a later write. dir is cast in the section case alone and must then be a
    // DirSettings.
    if (cmd->path)
        return static_cast<DirSettings *>(dir)->*in_dir;
    return server_settings_of(cmd->server)->*in_server;
}

const char *store_flag(cmd_parms *cmd, void *dir, const char *arg,
                       int DirSettings::*in_dir, int ServerSettings::*in_server)
{
    // A negative result means the word was neither On nor Off. The return comes before the write,
    // so a refused line leaves the earlier setting in place.
    int value = parse_on_off(arg);
    if (value < 0)
        return on_off_error(cmd);
    setting_of(cmd, dir, in_dir, in_server) = value;
    return nullptr;
}

apr_status_t forget_import_scripts(void *)
{
    // The array is freed with its pool. Without this reset, the next reading of the configuration
    // would find a non-null pointer and append to freed memory.
    import_scripts = nullptr;
    return APR_SUCCESS;
}

void add_to_import_scripts(apr_pool_t *config_pool, const char *script, const char *group)
{
    if (!import_scripts) {
        // The cleanup is registered together with the creation, so there is one per array. The
        // size of 20 is a first allocation and no limit, since an APR array grows when pushed to.
        import_scripts = apr_array_make(config_pool, 20, sizeof(ScriptRef *));
        apr_pool_cleanup_register(config_pool, nullptr, forget_import_scripts,
                                  apr_pool_cleanup_null);
    }
    auto *ref = static_cast<ScriptRef *>(apr_pcalloc(config_pool, sizeof(ScriptRef)));
    ref->script = script;
    // The empty text is set explicitly because the zeroed record would otherwise hold a null
    // process group. The fields not assigned here stay zero.
    ref->process_group = "";
    ref->application_group = group;
    APR_ARRAY_PUSH(import_scripts, ScriptRef *) = ref;
}

apr_status_t forget_group_python_paths(void *)
{
    // Same reason as for import_scripts: the hash lives in the configuration pool, and a pointer
    // kept past it would dangle.
    group_python_paths = nullptr;
    return APR_SUCCESS;
}

// Aliases that name one group share its interpreter: it gets every
// directory they give, in the order of the configuration.
void add_group_python_path(apr_pool_t *config_pool, const char *group, const char *path)
{
    if (!group_python_paths) {
        group_python_paths = apr_hash_make(config_pool);
        apr_pool_cleanup_register(config_pool, nullptr, forget_group_python_paths,
                                  apr_pool_cleanup_null);
    }
    const char *known = static_cast<const char *>(
        apr_hash_get(group_python_paths, group, APR_HASH_KEY_STRING));
    // Compares with the whole text gathered for the group so far. With "/a" known, a second alias
    // giving "/a" changes nothing, while one giving "/b" makes the entry "/a:/b".
    if (known && strcmp(known, path) == 0)
        return;
    // The hash stores the key and value pointers without copying the text, so both must live as
    // long as the configuration pool.
    apr_hash_set(group_python_paths, group, APR_HASH_KEY_STRING,
                 known ? apr_pstrcat(config_pool, known, ":", path, nullptr) : path);
}

const char *import_group_name(apr_pool_t *pool, const char *value)
{
    // The global group becomes the empty name here, so later tests for "%{" see it as a fixed
    // group. Callers must therefore tell null (no option given) from "" (the global group) and not
    // treat them alike.
    return strcmp(value, "%{GLOBAL}") == 0 ? "" : configured_group_name(pool, value);
}

// The server reads an .htaccess file with one pool for both (its own test
// for directives that cannot occur there).
bool read_from_htaccess(const cmd_parms *cmd)
{
    return cmd->pool == cmd->temp_pool;
}

// For the directives that choose an interpreter or name a script to run in
// one: AllowOverrideList could open them to .htaccess files.
const char *refuse_in_htaccess(cmd_parms *cmd)
{
    // Null when the context is allowed, otherwise the message to return. Callers ask this before
    // reading or storing anything.
    return ap_check_cmd_context(cmd, NOT_IN_HTACCESS);
}

// The script path and application-group option of the dispatch, access and
// auth scripts; the group stays unexpanded until a request needs it. A
// script named in an .htaccess file runs in the group of that directory:
// the file cannot choose another.
const char *read_group_script(cmd_parms *cmd, const char *args, const char *no_path_text,
                              const char *invalid_text, ScriptRef **result)
{
    const bool in_htaccess = read_from_htaccess(cmd);
    // ap_getword_conf moves args past the word it returns, which is why the option reader below
    // can start from args.
    const char *script = ap_getword_conf(cmd->pool, &args);
    if (*script == '\0')
        return no_path_text;

    const char *group = nullptr;
    OptionReader options(cmd->pool, args, invalid_text);
    const char *name, *value;
    while (options.next(&name, &value)) {
        if (strcmp(name, "application-group") != 0)
            return invalid_text;
        // Comes before the test of the value, so in an .htaccess file the option is refused
        // whatever it holds.
        if (in_htaccess)
            return apr_pstrcat(cmd->pool, cmd->cmd->name,
                               " option application-group cannot occur within htaccess files",
                               nullptr);
        if (*value == '\0')
            return bad_group_name;
        group = value;
    }
    if (options.error())
        return options.error();

    auto *ref = static_cast<ScriptRef *>(apr_pcalloc(cmd->pool, sizeof(ScriptRef)));
    ref->script = script;
    ref->application_group = group;
    if (in_htaccess) {
        // Set in the .htaccess case alone; elsewhere it stays null from the zeroed allocation. No
        // group from an option is lost by the next assignment, because the loop above has already
        // refused that option here.
        ref->htaccess_directory = cmd->path;
        ref->application_group = htaccess_group_name(cmd->pool, cmd->path);
    }
    *result = ref;
    // The slot was written just before this, after every check has passed. A refused line leaves
    // the caller's slot as it was.
    return nullptr;
}

bool is_trusted_proxy_word(const char *word)
{
    const char *allowed = strchr(word, ':') ? "0123456789abcdef:/" : "0123456789./";
    return word[strspn(word, allowed)] == '\0';
}

// X-Forwarded-For becomes HTTP_X_FORWARDED_FOR; a name with any other
// character gives the empty text, which names no header.
const char *trusted_header_variable(apr_pool_t *pool, const char *word)
{
    // The six extra bytes are the five of "HTTP_" and the terminating null. "X-Forwarded-For" has
    // 15 characters and needs 21 bytes.
    size_t length = strlen(word);
    char *variable = static_cast<char *>(apr_palloc(pool, length + 6));
    return header_variable_name(word, length, variable) ? variable : "";
}

}  // namespace

// Handles the plain and the pattern form of the directive; a non-null cmd->info marks the pattern
// form. The mapping goes into the server's record, whatever section applies. A fixed group also
// queues the script for early loading, except when a pattern's target contains '$': its path then
// depends on what the URL matched, so there is no file to load yet.
const char *add_script_alias(cmd_parms *cmd, void *, const char *args)
{
    const bool match_form = cmd->info != nullptr;
    ServerSettings *settings = server_settings_of(cmd->server);
    if (!settings->script_mappings)
        settings->script_mappings = apr_array_make(cmd->pool, 20, sizeof(ScriptMapping *));

    // Built up front because both tests for missing arguments return it.
    const char *too_few = apr_pstrcat(cmd->pool, cmd->cmd->name,
                                      " requires at least two arguments, ", cmd->cmd->errmsg,
                                      nullptr);
    const char *location = ap_getword_conf(cmd->pool, &args);
    // The second test catches a line that ends after the location, before any attempt to read a
    // target.
    if (*location == '\0' || *args == '\0')
        return too_few;
    const char *target = ap_getword_conf(cmd->pool, &args);
    if (*target == '\0')
        return too_few;

    // Null records that the option was absent, which differs from the empty name of the global
    // group.
    const char *group = nullptr;
    const char *callable = nullptr;
    const char *python_path = nullptr;
    // A separate starting value keeps "option absent" apart from an explicit Off.
    int pass_authorization = not_set;
    OptionReader options(cmd->pool, args, "Invalid option to WSGI script alias definition.");
    const char *name, *value;
    while (options.next(&name, &value)) {
        if (strcmp(name, "application-group") == 0) {
            if (*value == '\0')
                return bad_group_name;
            group = import_group_name(cmd->pool, value);
        } else if (strcmp(name, "callable-object") == 0) {
            if (*value == '\0')
                return "Invalid name for WSGI callable object.";
            callable = value;
        } else if (strcmp(name, "pass-authorization") == 0) {
            pass_authorization = parse_on_off(value);
            if (pass_authorization < 0)
                return bad_authorization_flag;
        } else if (strcmp(name, "python-path") == 0) {
            if (*value == '\0')
                return "Invalid directory list for WSGI python path.";
            python_path = value;
        } else {
            return options.invalid_text();
        }
    }
    if (options.error())
        return options.error();
    // The directories belong to the interpreter, made once per group: a group
    // chosen per request has no interpreter to give them to here.
    if (python_path && (!group || strstr(group, "%{")))
        return apr_pstrcat(cmd->pool, "The python-path option of ", cmd->cmd->name,
                           " needs a fixed application-group.", nullptr);

    // Allocated after the option checks. The regex field stays null for the plain form because the
    // memory is zeroed.
    auto *mapping = static_cast<ScriptMapping *>(apr_pcalloc(cmd->pool, sizeof(ScriptMapping)));
    mapping->location = location;
    mapping->target = target;
    mapping->process_group = "";
    mapping->application_group = group;
    mapping->callable_object = callable;
    mapping->pass_authorization = pass_authorization;
    if (match_form) {
        // A pattern that fails to compile returns before the mapping is added, so the list holds
        // no pattern mapping without its regex.
        mapping->regex = ap_pregcomp(cmd->pool, location, 0);
        if (!mapping->regex)
            return "Regular expression could not be compiled.";
    }
    // Appending keeps the mappings in the order of the configuration.
    APR_ARRAY_PUSH(settings->script_mappings, ScriptMapping *) = mapping;
    // The group cannot be null here: a python-path without a fixed group was refused above.
    if (python_path)
        add_group_python_path(cmd->pool, group, python_path);

    // A script with a fixed group can be loaded before the first request.
    if (group && !strstr(group, "%{") && !(match_form && strchr(target, '$')))
        add_to_import_scripts(cmd->pool, target, group);
    return nullptr;
}

const char *add_import_script(cmd_parms *cmd, void *, const char *args)
{
    const char *script = ap_getword_conf(cmd->pool, &args);
    if (*script == '\0')
        return "Location of import script not supplied.";

    const char *group = nullptr;
    OptionReader options(cmd->pool, args, "Invalid option to WSGI import script definition.");
    const char *name, *value;
    while (options.next(&name, &value)) {
        if (strcmp(name, "application-group") != 0)
            return options.invalid_text();
        if (*value == '\0')
            return bad_group_name;
        group = import_group_name(cmd->pool, value);
    }
    if (options.error())
        return options.error();
    // Tests for null and not for empty text, so application-group=%{GLOBAL}, which becomes "", is
    // accepted. Without the option there is no interpreter to name, and the line is refused.
    if (!group)
        return "Name of WSGI application group required.";

    add_to_import_scripts(cmd->pool, script, group);
    return nullptr;
}

const char *set_application_group(cmd_parms *cmd, void *dir, const char *arg)
{
    if (const char *refused = refuse_in_htaccess(cmd))
        return refused;
    // The name is stored as written; no "%{" form is expanded at this point.
    setting_of(cmd, dir, &DirSettings::application_group, &ServerSettings::application_group) = arg;
    return nullptr;
}

const char *set_callable_object(cmd_parms *cmd, void *dir, const char *arg)
{
    setting_of(cmd, dir, &DirSettings::callable_object, &ServerSettings::callable_object) = arg;
    return nullptr;
}

const char *set_dispatch_script(cmd_parms *cmd, void *dir, const char *args)
{
    if (const char *refused = refuse_in_htaccess(cmd))
        return refused;
    // The address of the slot is worked out first, from the section or the server, and
    // read_group_script fills it on success.
    return read_group_script(cmd, args, "Location of dispatch script not supplied.",
                             "Invalid option to WSGI dispatch script definition.",
                             &setting_of(cmd, dir, &DirSettings::dispatch_script,
                                         &ServerSettings::dispatch_script));
}

const char *set_access_script(cmd_parms *cmd, void *dir, const char *args)
{
    // Writes the directory record directly, with no server-level counterpart as setting_of would
    // choose, so dir must point to a DirSettings. The two auth scripts below work the same way.
    return read_group_script(cmd, args, "Location of access script not supplied.",
                             "Invalid option to WSGI access script definition.",
                             &static_cast<DirSettings *>(dir)->access_script);
}

const char *set_auth_user_script(cmd_parms *cmd, void *dir, const char *args)
{
    return read_group_script(cmd, args, "Location of auth user script not supplied.",
                             "Invalid option to WSGI auth user script definition.",
                             &static_cast<DirSettings *>(dir)->auth_user_script);
}

const char *set_auth_group_script(cmd_parms *cmd, void *dir, const char *args)
{
    return read_group_script(cmd, args, "Location of auth group script not supplied.",
                             "Invalid option to WSGI auth group script definition.",
                             &static_cast<DirSettings *>(dir)->auth_group_script);
}

const char *set_pass_apache_request(cmd_parms *cmd, void *dir, const char *arg)
{
    return store_flag(cmd, dir, arg, &DirSettings::pass_apache_request,
                      &ServerSettings::pass_apache_request);
}

const char *set_pass_authorization(cmd_parms *cmd, void *dir, const char *arg)
{
    return store_flag(cmd, dir, arg, &DirSettings::pass_authorization,
                      &ServerSettings::pass_authorization);
}

const char *set_script_reloading(cmd_parms *cmd, void *dir, const char *arg)
{
    return store_flag(cmd, dir, arg, &DirSettings::script_reloading,
                      &ServerSettings::script_reloading);
}

const char *set_error_override(cmd_parms *cmd, void *dir, const char *arg)
{
    return store_flag(cmd, dir, arg, &DirSettings::error_override, &ServerSettings::error_override);
}

const char *set_chunked_request(cmd_parms *cmd, void *dir, const char *arg)
{
    return store_flag(cmd, dir, arg, &DirSettings::chunked_request,
                      &ServerSettings::chunked_request);
}

const char *set_ignore_activity(cmd_parms *cmd, void *dir, const char *arg)
{
    return store_flag(cmd, dir, arg, &DirSettings::ignore_activity,
                      &ServerSettings::ignore_activity);
}

const char *set_request_timeout(cmd_parms *cmd, void *dir, const char *arg)
{
    int seconds = 0;
    // Off skips the block and stores 0. Any other word, On included, must pass as a number, and On
    // fails at its first letter.
    if (parse_on_off(arg) != 0) {
        // Digits only: no sign, no fraction, no unit.
        const char *digit = arg;
        long long value = 0;
        // The bound in the loop prevents overflow: value is at most INT_MAX before each step, and
        // ten times that plus 9 fits in a long long. "2147483648" ends the loop above INT_MAX and
        // is refused below.
        while (apr_isdigit(*digit) && value <= INT_MAX)
            value = value * 10 + (*digit++ - '0');
        // The four tests refuse, in turn, no digits at all, trailing characters ("30s", "1.5"),
        // zero, and a number too large for an int.
        if (digit == arg || *digit != '\0' || value < 1 || value > INT_MAX)
            return "WSGIRequestTimeout must be Off or a whole number of seconds above 0";
        seconds = static_cast<int>(value);
        // Goes into the server's record even when the number itself belongs to a section, so the
        // server knows a timeout exists somewhere without searching its sections. Off does not
        // clear it.
        server_settings_of(cmd->server)->request_timeouts_configured = 1;
    }
    setting_of(cmd, dir, &DirSettings::request_timeout, &ServerSettings::request_timeout) = seconds;
    return nullptr;
}

const char *set_map_head_to_get(cmd_parms *cmd, void *dir, const char *arg)
{
    int value = parse_on_off(arg);
    // Auto is tried once the word has proved to be neither On nor Off, and takes 2 as a third
    // state beside them. Any other word stays negative and is refused.
    if (value < 0 && strcasecmp(arg, "Auto") == 0)
        value = 2;
    if (value < 0)
        return "WSGIMapHEADToGET must be one of: Off | On | Auto";
    setting_of(cmd, dir, &DirSettings::map_head_to_get, &ServerSettings::map_head_to_get) = value;
    return nullptr;
}

const char *set_group_authoritative(cmd_parms *cmd, void *dir, const char *arg)
{
    int value = parse_on_off(arg);
    if (value < 0)
        return on_off_error(cmd);
    static_cast<DirSettings *>(dir)->group_authoritative = value;
    return nullptr;
}

const char *add_trusted_proxy_headers(cmd_parms *cmd, void *dir, const char *args)
{
    // A reference to the pointer in the record, so the array made below is stored there. A second
    // directive for the same record finds it and adds to the list.
    apr_array_header_t *&headers = setting_of(cmd, dir, &DirSettings::trusted_proxy_headers,
                                              &ServerSettings::trusted_proxy_headers);
    if (!headers)
        headers = apr_array_make(cmd->pool, 3, sizeof(const char *));
    while (*args) {
        const char *word = ap_getword_conf(cmd->pool, &args);
        // Each word adds one entry, even when the name cannot be converted; that entry is the
        // empty text.
        APR_ARRAY_PUSH(headers, const char *) = trusted_header_variable(cmd->pool, word);
    }
    return nullptr;
}

const char *add_trusted_proxies(cmd_parms *cmd, void *dir, const char *args)
{
    apr_array_header_t *&proxies =
        setting_of(cmd, dir, &DirSettings::trusted_proxies, &ServerSettings::trusted_proxies);
    if (!proxies)
        proxies = apr_array_make(cmd->pool, 3, sizeof(apr_ipsubnet_t *));
    while (*args) {
        const char *word = ap_getword_conf(cmd->pool, &args);
        // Made before the checks because both failures use it: the first returns it alone, the
        // second adds APR's reason.
        const char *refusal = apr_pstrcat(
            cmd->pool, "Unable to parse trusted proxy IP address/subnet of \"", word, "\".",
            nullptr);
        if (*word == '\0' || !is_trusted_proxy_word(word))
            return refusal;

        char *address = apr_pstrdup(cmd->pool, word);
        char *mask = strchr(address, '/');
        if (mask)
            *mask++ = '\0';
        apr_ipsubnet_t *subnet = nullptr;
        apr_status_t status = apr_ipsubnet_create(&subnet, address, mask, cmd->pool);
        if (status != APR_SUCCESS) {
            char reason[128];
            apr_strerror(status, reason, sizeof(reason));
            return apr_pstrcat(cmd->pool, refusal, " ", reason, nullptr);
        }
        APR_ARRAY_PUSH(proxies, apr_ipsubnet_t *) = subnet;
    }
    return nullptr;
}

const char *set_handler_script(cmd_parms *cmd, void *dir, const char *args)
{
    if (const char *refused = refuse_in_htaccess(cmd))
        return refused;
    const char *handler = ap_getword_conf(cmd->pool, &args);
    if (*handler == '\0')
        return "Name for handler script not supplied.";
    const char *script = ap_getword_conf(cmd->pool, &args);
    if (*script == '\0')
        return "Location of handler script not supplied.";

    // Options are written straight into this record, and those not given stay null from the zeroed
    // allocation. An early return is harmless to the settings, since the record is not reachable
    // from them until the hash entry is made.
    auto *ref = static_cast<ScriptRef *>(apr_pcalloc(cmd->pool, sizeof(ScriptRef)));
    ref->script = script;
    OptionReader options(cmd->pool, args, "Invalid option to WSGI handler script definition.");
    const char *name, *value;
    while (options.next(&name, &value)) {
        if (strcmp(name, "process-group") == 0) {
            if (*value == '\0')
                return "Invalid name for WSGI process group.";
            ref->process_group = value;
        } else if (strcmp(name, "application-group") == 0) {
            if (*value == '\0')
                return bad_group_name;
            ref->application_group = value;
        } else if (strcmp(name, "pass-authorization") == 0) {
            int flag = parse_on_off(value);
            if (flag < 0)
                return bad_authorization_flag;
            // Kept as text, which leaves null to mean that the option was absent: three states in
            // one pointer.
            ref->pass_authorization = flag ? "1" : "0";
        } else {
            return options.invalid_text();
        }
    }
    if (options.error())
        return options.error();

    apr_hash_t *&scripts =
        setting_of(cmd, dir, &DirSettings::handler_scripts, &ServerSettings::handler_scripts);
    if (!scripts)
        scripts = apr_hash_make(cmd->pool);
    // A later directive with the same handler name in the same record replaces the earlier script.
    // The hash keeps the key pointer, which lives in the same pool as the hash made above.
    apr_hash_set(scripts, handler, APR_HASH_KEY_STRING, ref);
    return nullptr;
}

}  // namespace vornel
