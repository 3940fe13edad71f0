// X-Forwarded-For lists and the numeric-address test. The list split must
// agree with a plain reference split; an address the test takes must be one
// the resolver reads without a lookup, to the same bytes, and print back to
// text the test takes again.
#include "forwarded_values.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string trim(const std::string &text)
{
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t first = 0, last = text.size();
    while (first < last && space(text[first]))
        ++first;
    while (last > first && space(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// Every part before a comma stays, trimmed; the part after the last comma
// only when it is not blank.
std::vector<std::string> reference_split(const std::string &value)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1)
        items.push_back(trim(value.substr(start, comma - start)));
    std::string last = trim(value.substr(start));
    if (!last.empty())
        items.push_back(last);
    return items;
}

void check_split(const std::string &value)
{
    std::vector<std::string> items;
    vornel::for_each_forwarded_item(value.c_str(), [&](const char *start, size_t length) {
        if (start < value.c_str() || start + length > value.c_str() + value.size())
            abort();
        items.emplace_back(start, length);
    });
    if (items != reference_split(value))
        abort();
}

void check_address(const std::string &text)
{
    if (!vornel::is_numeric_address(text.c_str()))
        return;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo *found = nullptr;
    int failed = getaddrinfo(text.c_str(), nullptr, &hints, &found);
    // A zone naming no interface here is refused by the resolver alone.
    if (failed) {
        if (text.find('%') == std::string::npos)
            abort();
        return;
    }
    unsigned char bytes[16];
    char printed[INET6_ADDRSTRLEN];
    if (found->ai_family == AF_INET) {
        if (inet_pton(AF_INET, text.c_str(), bytes) != 1)
            abort();
        const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
        if (memcmp(&in->sin_addr, bytes, 4) != 0)
            abort();
        inet_ntop(AF_INET, bytes, printed, sizeof(printed));
    } else if (found->ai_family == AF_INET6) {
        std::string numeric = text.substr(0, text.find('%'));
        if (inet_pton(AF_INET6, numeric.c_str(), bytes) != 1)
            abort();
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(found->ai_addr);
        if (memcmp(&in6->sin6_addr, bytes, 16) != 0)
            abort();
        inet_ntop(AF_INET6, bytes, printed, sizeof(printed));
    } else {
        abort();
    }
    freeaddrinfo(found);
    if (!vornel::is_numeric_address(printed))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Header values reach the module as C strings.
    std::string value(reinterpret_cast<const char *>(data), size);
    value = value.substr(0, value.find('\0'));
    check_split(value);
    check_address(value);
    vornel::for_each_forwarded_item(value.c_str(), [](const char *start, size_t length) {
        check_address(std::string(start, length));
    });
    return 0;
}
