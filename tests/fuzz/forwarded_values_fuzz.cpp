// X-Forwarded-For lists, the numeric-address test and the choice of the
// client. The list split must agree with a plain reference split; an address
// the test takes must be one the resolver reads without a lookup, to the same
// bytes, and print back to text the test takes again; the client chosen must
// be the one a reference walk chooses: never an item that is not an address,
// only trusted proxies right of it.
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

using vornel::ForwardedItem;

// The nearest item from the right that is not a trusted address decides:
// an untrusted address is the client; one that is not an address leaves the
// trusted address right of it, if any; all trusted gives the first.
int reference_client(const std::vector<ForwardedItem> &kinds)
{
    int k = static_cast<int>(kinds.size()) - 1;
    while (k >= 0 && kinds[k] == ForwardedItem::trusted)
        --k;
    if (k < 0)
        return 0;
    if (kinds[k] == ForwardedItem::untrusted)
        return k;
    return k == static_cast<int>(kinds.size()) - 1 ? -1 : k + 1;
}

void check_walk(const std::string &value)
{
    std::vector<ForwardedItem> kinds;
    vornel::for_each_forwarded_item(value.c_str(), [&](const char *start, size_t length) {
        std::string item(start, length);
        // Which addresses are trusted the input decides, by its last byte.
        kinds.push_back(!vornel::is_numeric_address(item.c_str()) ? ForwardedItem::not_address
                        : (item.back() & 1)                      ? ForwardedItem::trusted
                                                                 : ForwardedItem::untrusted);
    });
    if (kinds.empty())
        return;
    int count = static_cast<int>(kinds.size());
    int lowest_asked = count;
    int chosen = vornel::forwarded_client_index(count, [&](int i) {
        if (i < 0 || i >= count || i >= lowest_asked)
            abort();
        lowest_asked = i;
        return kinds[i];
    });
    if (chosen != reference_client(kinds))
        abort();
    if (chosen >= 0) {
        if (kinds[chosen] == ForwardedItem::not_address || lowest_asked > chosen)
            abort();
        for (int i = chosen + 1; i < count; ++i) {
            if (kinds[i] != ForwardedItem::trusted)
                abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Header values reach the module as C strings.
    std::string value(reinterpret_cast<const char *>(data), size);
    value = value.substr(0, value.find('\0'));
    check_split(value);
    check_walk(value);
    check_address(value);
    vornel::for_each_forwarded_item(value.c_str(), [](const char *start, size_t length) {
        check_address(std::string(start, length));
    });
    return 0;
}
