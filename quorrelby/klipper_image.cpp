// What a Klipper build says of itself through its embedded data dictionary.
#include "klipper_image.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>
#include <zlib.h>

namespace {

constexpr size_t dictionaryLimit = 1 << 20; // one candidate's output at most
// The compressed bytes a candidate may take before its first output byte: Klipper's stream
// opens with one block header of a few hundred bytes at most.
constexpr size_t headerInputLimit = 2048;

// Where Klipper links its ARM builds: no bootloader, 8 KiB, 16 KiB and 64 KiB bootloaders.
constexpr uint32_t linkBases[] = {0x0, 0x2000, 0x4000, 0x10000};

// The link base whose address of the dictionary (base + offset) the image holds as a word.
long link_base_of(const uint8_t *image, size_t size, size_t offset)
{
    for (size_t at = 0; at + 4 <= size; at += 4) {
        uint32_t word;
        memcpy(&word, image + at, 4);
        for (uint32_t base : linkBases)
            if (word == base + offset)
                return base;
    }
    return -1;
}

// Inflates the zlib stream at in into text, at most budget bytes, and only when its first
// byte is the '{' a JSON object starts with: a candidate is abandoned at the first byte that
// rules it out. Counts what came out in *inflated. false when the stream is no whole JSON text.
bool json_from_stream(const uint8_t *in, size_t inSize, size_t budget, std::vector<uint8_t> *text, size_t *inflated)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    uint8_t first = 0;
    z.next_in = const_cast<uint8_t *>(in);
    z.avail_in = static_cast<uInt>(std::min(inSize, headerInputLimit));
    z.next_out = &first;
    z.avail_out = 1;
    int r = inflate(&z, Z_SYNC_FLUSH);
    bool ok = z.avail_out == 0 && first == '{' && (r == Z_OK || r == Z_STREAM_END);
    if (ok && r != Z_STREAM_END) {
        size_t room = std::min(budget, dictionaryLimit);
        text->assign(room, 0);
        (*text)[0] = '{';
        z.avail_in = static_cast<uInt>(inSize - z.total_in);
        z.next_out = text->data() + 1;
        z.avail_out = static_cast<uInt>(room - 1);
        r = inflate(&z, Z_FINISH);
        ok = r == Z_STREAM_END;
    }
    *inflated += z.total_out;
    text->resize(z.total_out);
    inflateEnd(&z);
    return ok;
}

// The integer config.name, or -1 when it is missing or not an integer.
long constant_of(const nlohmann::json &config, const char *name)
{
    auto it = config.find(name);
    return it != config.end() && it->is_number_integer() ? it->get<long>() : -1;
}

} // namespace

KlipperFacts klipper_facts_from(const uint8_t *image, size_t size)
{
    KlipperFacts facts;
    std::vector<uint8_t> text;
    for (size_t at = 0; at + 2 < size && facts.inflated < inflateCap; at++) {
        // Klipper compresses with zlib's best level: the stream starts 78 DA.
        if (image[at] != 0x78 || image[at + 1] != 0xDA)
            continue;
        if (!json_from_stream(image + at, size - at, inflateCap - facts.inflated, &text, &facts.inflated))
            continue;
        nlohmann::json dictionary = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        if (dictionary.is_discarded() || !dictionary.is_object())
            continue;
        auto config = dictionary.find("config");
        if (config == dictionary.end() || !config->is_object())
            continue;
        facts.dictionary = true;
        auto mcu = config->find("MCU");
        if (mcu != config->end() && mcu->is_string()) {
            const std::string &name = mcu->get_ref<const std::string &>();
            name.copy(facts.mcu, sizeof facts.mcu - 1);
        }
        facts.node = constant_of(*config, "CANFD_NODE");
        facts.nodeDefault = constant_of(*config, "CANFD_NODE_DEFAULT");
        facts.nominalBitrate = constant_of(*config, "CANFD_NOMINAL_BITRATE");
        facts.dataBitrate = constant_of(*config, "CANFD_DATA_BITRATE");
        facts.brs = constant_of(*config, "CANFD_BRS");
        facts.linkBase = link_base_of(image, size, at);
        break;
    }
    return facts;
}

int bridge_node_of(const KlipperFacts &facts, unsigned duetAddress)
{
    if (facts.node >= 1 && facts.node <= 15)
        return static_cast<int>(facts.node);
    if (facts.node != 0)
        return -1;
    if (duetAddress >= 121 && duetAddress <= 135)
        return static_cast<int>(duetAddress - 120);
    return facts.nodeDefault >= 1 && facts.nodeDefault <= 15 ? static_cast<int>(facts.nodeDefault) : -1;
}
