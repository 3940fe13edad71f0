// Header names to CGI variable names. A name is taken exactly when it holds
// only ASCII letters, digits and "-"; the variable is "HTTP_" and the name
// upper-cased with "_" for "-", so it reads back to the name up to case.
#include "header_names.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string name(reinterpret_cast<const char *>(data), size);
    name = name.substr(0, name.find('\0'));

    bool plain = true;
    std::string expected = "HTTP_";
    for (unsigned char c : name) {
        if (c == '-')
            expected += '_';
        else if (c >= 'a' && c <= 'z')
            expected += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            expected += static_cast<char>(c);
        else
            plain = false;
    }

    std::string variable(name.size() + 6, '\x7f');
    bool converted = vornel::header_variable_name(name.c_str(), name.size(), &variable[0]);
    if (converted != plain || vornel::is_plain_header_name(name.c_str()) != plain)
        abort();
    if (!plain)
        return 0;
    if (variable.c_str() != expected)
        abort();

    std::string back;
    for (size_t i = 5; i < expected.size(); ++i) {
        char c = variable[i];
        back += c == '_' ? '-' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string lowered;
    for (char c : name)
        lowered += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (back != lowered)
        abort();
    return 0;
}
