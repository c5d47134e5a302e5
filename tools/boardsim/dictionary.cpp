// The flashed image's dictionary, as the firmware's own constants tell its node.
#include "dictionary.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

namespace {

// The config object of the first zlib stream (78 DA) that inflates to a JSON object having one.
nlohmann::json config_of(const std::vector<uint8_t> &image)
{
    std::vector<uint8_t> text(1 << 20);
    for (size_t at = 0; at + 2 < image.size(); at++) {
        if (image[at] != 0x78 || image[at + 1] != 0xDA)
            continue;
        uLongf n = text.size();
        uLong in = image.size() - at;
        if (uncompress2(text.data(), &n, image.data() + at, &in) != Z_OK || n == 0 || text[0] != '{')
            continue;
        nlohmann::json d = nlohmann::json::parse(text.begin(), text.begin() + static_cast<long>(n), nullptr, false);
        if (!d.is_discarded() && d.is_object() && d.contains("config") && d["config"].is_object())
            return d["config"];
    }
    return nlohmann::json::object();
}

long constant(const nlohmann::json &config, const char *name)
{
    auto it = config.find(name);
    return it != config.end() && it->is_number_integer() ? it->get<long>() : -1;
}

} // namespace

int dictionary_node(const std::vector<uint8_t> &image, unsigned duetAddress)
{
    nlohmann::json config = config_of(image);
    long node = constant(config, "CANFD_NODE"), fallback = constant(config, "CANFD_NODE_DEFAULT");
    if (node >= 1 && node <= 15)
        return static_cast<int>(node);
    if (node != 0)
        return -1;
    if (duetAddress >= 121 && duetAddress <= 135)
        return static_cast<int>(duetAddress - 120);
    return fallback >= 1 && fallback <= 15 ? static_cast<int>(fallback) : -1;
}
