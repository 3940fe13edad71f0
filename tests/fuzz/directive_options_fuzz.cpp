// The name=value options of the script directives and the "%{...}" forms of
// group names. Option names are read as a reference reads them; a name
// wrapped as %{ENV:name} unwraps to itself and nothing else unwraps; no
// configured name keeps the form of an .htaccess script's group.
#include "directive_words.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void check_option_name(const std::string &rest)
{
    size_t start = 0, length = 0;
    vornel::OptionName found = vornel::next_option_name(rest.c_str(), &start, &length);

    size_t i = 0;
    while (i < rest.size() && space(rest[i]))
        ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != '=' && !space(rest[j]))
        ++j;
    vornel::OptionName expected = rest.empty()                        ? vornel::OptionName::end
                                  : j > i && j < rest.size() && rest[j] == '='
                                      ? vornel::OptionName::found
                                      : vornel::OptionName::malformed;
    if (found != expected)
        abort();
    if (found == vornel::OptionName::found && (start != i || length != j - i))
        abort();
}

void check_env_form(const std::string &value)
{
    size_t length = 0;
    if (vornel::env_form_name_length(value.c_str(), &length)) {
        if ("%{ENV:" + value.substr(6, length) + "}" != value)
            abort();
    }
    std::string wrapped = "%{ENV:" + value + "}";
    if (!vornel::env_form_name_length(wrapped.c_str(), &length) || length != value.size())
        abort();
}

void check_htaccess_form(const std::string &name)
{
    bool form = vornel::has_htaccess_group_form(name.c_str());
    if (form != (name.compare(0, 11, "%{HTACCESS}") == 0))
        abort();
    // configured_group_name puts "%" before such a name: never the form again.
    if (form && vornel::has_htaccess_group_form(("%" + name).c_str()))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Directive arguments reach the module as C strings.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    check_option_name(text);
    check_env_form(text);
    check_htaccess_form(text);
    return 0;
}
