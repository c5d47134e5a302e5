// The bootloader's image check, and the preparation that turns a plain binary into one it takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>

#include "image_check.h"
#include "klipper_image.h"
#include "prepare.h"
#include "startup.h"
#include "uploader_fixtures.h"

namespace {

// Images and the first words of what the check says about them ("" for an accepted image).
struct Checked {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> change;
    std::string said;
};

class ImageCheck : public testing::TestWithParam<Checked> {};

TEST_P(ImageCheck, AsTheBootloaderJudges)
{
    uploader::TempDir dir;
    std::vector<uint8_t> image = uploader::prepared_image(1000);
    GetParam().change(image);
    char text[checkTextSize] = "";
    ImageTarget target;
    bool taken = image_check(image.data(), static_cast<uint32_t>(image.size()), &target, text);
    EXPECT_EQ(taken, GetParam().said.empty()) << text;
    EXPECT_TRUE(std::string(text).starts_with(GetParam().said)) << text;
}

void put_word(std::vector<uint8_t> &v, size_t at, uint32_t w) { memcpy(v.data() + at, &w, 4); }

INSTANTIATE_TEST_SUITE_P(
    Images, ImageCheck,
    testing::Values(
        Checked{"Prepared", [](auto &) {}, ""},
        Checked{"PreparedSame5x", [](auto &v) { v = uploader::prepared_image(1000, 0x10000); }, ""},
        Checked{"PlainKlipperVector7", [](auto &v) { put_word(v, 28, 0x4155); }, "its vector 7 (0x00004155) points at no CRC-32"},
        Checked{"Vector7AtAnAlignedWordWithoutCrc", [](auto &v) { put_word(v, 28, 0x4000 + 500); },
                "the CRC-32 of its first 500 bytes"},
        Checked{"Vector7PastTheFile", [](auto &v) { put_word(v, 28, 0x4000 + 1000); }, "its vector 7 (0x000043E8)"},
        Checked{"LinkedAt0", [](auto &v) { put_word(v, 4, 0x101); }, "its reset vector 0x00000101 lies in no board's"},
        Checked{"StackOutsideRam", [](auto &v) { put_word(v, 0, 0x30000000); }, "its initial stack pointer 0x30000000"},
        Checked{"OneByteChanged", [](auto &v) { v[500] ^= 1; }, "the CRC-32 of its first 996 bytes"},
        Checked{"TooLargeForASamc21", [](auto &v) { v = uploader::prepared_image(0x3C004); },
                "its 245764 bytes do not fit the 245760 bytes of firmware flash of a SAMC21"},
        Checked{"CutShort", [](auto &v) { v.resize(20); }, "its 20 bytes hold no vector table"}),
    [](const testing::TestParamInfo<Checked> &i) { return i.param.name; });

// A plain binary (vector 7 at a handler, odd length) prepared: padded, vector 7 at the CRC, and
// the result passes the check; a binary linked at 0 is refused.
TEST(ImagePrepare, PlainBinaryBecomesOneTheBootloaderTakes)
{
    uploader::TempDir dir;
    for (uint32_t flashStart : {0x4000u, 0x10000u}) {
        std::vector<uint8_t> plain = uploader::image_bytes(1001);
        uint32_t words[8] = {0x20008000, flashStart + 0x201, 0, 0, 0, 0, 0, flashStart + 0x155};
        memcpy(plain.data(), words, sizeof words);
        std::string in = uploader::write_file(dir.file("plain.bin"), plain), out = dir.file("prepared.bin");
        uploader::Outcome o = uploader::in_child([&](int) { exit(image_prepare(in.c_str(), out.c_str())); });
        EXPECT_EQ(o.status, 0) << o.err;
        std::vector<uint8_t> prepared = uploader::read_file(out);
        char text[checkTextSize] = "";
        ImageTarget target;
        EXPECT_TRUE(image_check(prepared.data(), static_cast<uint32_t>(prepared.size()), &target, text)) << text;
        int fd = open(out.c_str(), O_RDONLY);
        EXPECT_EQ(findSize(out.c_str()), 1008u) << "1001 padded to 1004, then the CRC";
        uint32_t v7 = 0;
        uint8_t tail[4] = {1, 1, 1, 1};
        EXPECT_EQ(pread(fd, &v7, 4, 28), 4);
        EXPECT_EQ(pread(fd, tail, 3, 1001), 3);
        close(fd);
        EXPECT_EQ(v7, flashStart + 1004);
        EXPECT_EQ(fixture::hex(tail, 3), "00 00 00");
    }
    std::vector<uint8_t> at0 = uploader::image_bytes(100);
    at0[4] = 1, at0[5] = 1, at0[6] = 0, at0[7] = 0;
    std::string in = uploader::write_file(dir.file("at0.bin"), at0), out = dir.file("never.bin");
    uploader::Outcome o = uploader::in_child([&](int) { exit(image_prepare(in.c_str(), out.c_str())); });
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(in + ": its reset vector 0x00000101 lies in no board's firmware flash")) << o.err;
    EXPECT_EQ(access(out.c_str(), F_OK), -1) << "nothing written";
}

} // namespace

namespace {

// Klipper builds judged by what their data dictionary says: chip and link address.
struct KlipperBuild {
    const char *name;
    const std::vector<uint8_t> *dictionary;
    uint32_t linkBase, flashStart;
    std::string said; // the start of the refusal, "" when taken
    const BoardFamily *family;
};

class KlipperImage : public testing::TestWithParam<KlipperBuild> {};

TEST_P(KlipperImage, ChipAndLinkAddressFromItsDictionary)
{
    const KlipperBuild &c = GetParam();
    std::vector<uint8_t> image = uploader::klipper_like_prepared(*c.dictionary, c.linkBase, c.flashStart);
    char text[checkTextSize] = "";
    ImageTarget target;
    EXPECT_EQ(image_check(image.data(), static_cast<uint32_t>(image.size()), &target, text), c.said.empty()) << text;
    EXPECT_TRUE(std::string(text).starts_with(c.said)) << text;
    if (c.said.empty()) {
        EXPECT_EQ(target.family, c.family);
        EXPECT_STREQ(target.chip, c.dictionary == &uploader::dictionarySamc21 ? "samc21g18a" : "same51j19a");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, KlipperImage,
    testing::Values(
        KlipperBuild{"Samc21Behind16KiB", &uploader::dictionarySamc21, 0x4000, 0x4000, "", &samc21},
        // Klipper's "No bootloader" build: its handlers lie above 0x4000 all the same.
        KlipperBuild{"Samc21NoBootloader", &uploader::dictionarySamc21, 0x0, 0x4000,
                     "it is a Klipper build for samc21g18a linked to run at 0x0, but a SAMC21 (TOOL1LC, EXP1XD, SZP, EXP1HCE, SAMMYC21, ATECM, ATEIO) "
                     "board's bootloader starts firmware at 0x4000, and the board would hang until its two-button "
                     "reset: in Klipper's make menuconfig choose Bootloader offset \"16KiB bootloader\" "
                     "(CONFIG_SAMD_FLASH_START_4000=y)",
                     nullptr},
        KlipperBuild{"Same51Behind16KiB", &uploader::dictionarySame51, 0x4000, 0x4000,
                     "it is a Klipper build for same51j19a linked to run at 0x4000, but a SAME5x", nullptr},
        KlipperBuild{"Same51Behind64KiB", &uploader::dictionarySame51, 0x10000, 0x10000, "", &same5x},
        KlipperBuild{"AnotherChip", &uploader::dictionaryStm32, 0x4000, 0x4000,
                     "it is a Klipper build for the MCU stm32f103xe, which no Duet 3 board carries", nullptr}),
    [](const testing::TestParamInfo<KlipperBuild> &i) { return i.param.name; });

// A build linked at 0 whose reset handler happens to lie above 0x4000 (as in Klipper's) but
// whose fault handler does not, and which carries no dictionary to tell.
TEST(KlipperImage, HandlerBelowTheFirmwareFlashIsRefused)
{
    std::vector<uint8_t> image = uploader::prepared_image(1000);
    uint32_t nmi = 0x3F01;
    memcpy(image.data() + 8, &nmi, 4);
    uint32_t crc = static_cast<uint32_t>(crc32(0, image.data(), 996));
    memcpy(image.data() + 996, &crc, 4);
    char text[checkTextSize] = "";
    ImageTarget target;
    EXPECT_FALSE(image_check(image.data(), 1000, &target, text));
    EXPECT_TRUE(std::string(text).starts_with("its vector 2 (0x00003F01) points outside the firmware flash of a SAMC21 "
                                              "(TOOL1LC, EXP1XD, SZP, EXP1HCE, SAMMYC21, ATECM, ATEIO) board (0x4000-0x40000): it is linked for another "
                                              "address; in Klipper's make menuconfig choose"))
        << text;
}

// The transport's constants: the node the firmware announces from, by the address rule, and its bit rates.
TEST(KlipperImage, CanfdConstantsFromItsDictionary)
{
    std::vector<uint8_t> image = uploader::klipper_like_prepared(uploader::dictionaryCanfd, 0x4000, 0x4000);
    KlipperFacts facts = klipper_facts_from(image.data(), image.size());
    ASSERT_TRUE(facts.dictionary);
    EXPECT_STREQ(facts.mcu, "samc21g18a");
    EXPECT_EQ(facts.linkBase, 0x4000);
    EXPECT_EQ(facts.node, 0);
    EXPECT_EQ(facts.nodeDefault, 1);
    EXPECT_EQ(facts.nominalBitrate, 1000000);
    EXPECT_EQ(facts.dataBitrate, 4000000);
    EXPECT_EQ(facts.brs, 1);
    for (auto [address, node] : {std::pair{121u, 1}, {122u, 2}, {123u, 3}, {135u, 15}, {136u, 1}, {120u, 1}, {5u, 1}})
        EXPECT_EQ(bridge_node_of(facts, address), node) << "address " << address;
    facts.node = 7;
    EXPECT_EQ(bridge_node_of(facts, 123), 7) << "a fixed node whatever the address";
    EXPECT_EQ(bridge_node_of(KlipperFacts{}, 121), -1) << "no node without the constants";
    KlipperFacts plain = klipper_facts_from(uploader::image_bytes(2000).data(), 2000);
    EXPECT_FALSE(plain.dictionary);
    EXPECT_EQ(plain.node, -1);
}

// Images made to keep the search busy: zlib streams chained through stored blocks, each of their
// 78 DA pairs a stream that runs to the image's end. One whose text starts with 'x' is given up
// at its first byte; one whose text starts with '{' runs until the cap on all inflated bytes.
// The real dictionary after the first is still found. (Run in a child: a search without bounds
// takes minutes here.)
TEST(KlipperImage, DictionarySearchIsBounded)
{
    // Each unit: 78 DA, a stored block's header for n bytes, then the bytes, the last two of
    // which are the next unit's 78 DA.
    auto chained = [](std::initializer_list<uint8_t> content, size_t size) {
        std::vector<uint8_t> unit = {0x78, 0xDA, 0x00};
        uint16_t n = static_cast<uint16_t>(content.size() + 2), inverse = static_cast<uint16_t>(~n);
        unit.insert(unit.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(inverse),
                                 static_cast<uint8_t>(inverse >> 8)});
        unit.insert(unit.end(), content);
        std::vector<uint8_t> image;
        while (image.size() + unit.size() <= size)
            image.insert(image.end(), unit.begin(), unit.end());
        return image;
    };
    std::vector<uint8_t> notJson = chained({'x'}, 1 << 20);
    std::vector<uint8_t> dictionary = uploader::klipper_like_prepared(uploader::dictionaryCanfd, 0x4000, 0x4000);
    notJson.insert(notJson.end(), dictionary.begin(), dictionary.end());
    std::vector<uint8_t> json = chained({'{', ' ', ' ', ' '}, 1 << 20);
    uploader::Outcome o = uploader::in_child([&](int) {
        alarm(20);
        KlipperFacts a = klipper_facts_from(notJson.data(), notJson.size());
        KlipperFacts b = klipper_facts_from(json.data(), json.size());
        printf("%d %ld %zu %d %zu", a.dictionary, a.nodeDefault, a.inflated, b.dictionary, b.inflated);
    });
    EXPECT_EQ(o.status, uploader::returned) << "a search without bounds";
    unsigned found, other;
    long node;
    size_t inflatedA, inflatedB;
    ASSERT_EQ(sscanf(o.out.c_str(), "%u %ld %zu %u %zu", &found, &node, &inflatedA, &other, &inflatedB), 5) << o.out;
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(node, 1);
    EXPECT_LT(inflatedA, 1u << 20) << "a byte per stream that cannot be JSON, and the dictionary";
    EXPECT_EQ(other, 0u);
    EXPECT_LE(inflatedB, inflateCap);
}

// The real builds, when scripts/klipper-arm-images made them (the test run does).
TEST(KlipperImage, RealBuilds)
{
    std::string dir = fixture::env_or("KLIPPER_IMAGES", "");
    if (dir.empty() || access((dir + "/samc21-16k.bin").c_str(), R_OK) != 0)
        GTEST_SKIP() << "no real Klipper images in '" << dir << "': scripts/klipper-arm-images makes them "
                     << "(needs Klipper's source and gcc-arm-none-eabi)";
    struct Real {
        const char *file, *mcu;
        long linkBase;
    };
    for (Real r : {Real{"samc21-16k.bin", "samc21g18a", 0x4000}, Real{"samc21-nobl.bin", "samc21g18a", 0},
                   Real{"same51-16k.bin", "same51j19a", 0x4000}}) {
        std::vector<uint8_t> image = uploader::read_file(dir + "/" + r.file);
        KlipperFacts facts = klipper_facts_from(image.data(), image.size());
        EXPECT_TRUE(facts.dictionary) << r.file;
        EXPECT_STREQ(facts.mcu, r.mcu) << r.file;
        EXPECT_EQ(facts.linkBase, r.linkBase) << r.file;
    }
}

} // namespace
