// --prepare: the build it is given survives every mistake, and only an image the flash takes is written.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "image_check.h"
#include "prepare.h"
#include "uploader_fixtures.h"

namespace {

// Names in the directory, sorted: nothing left behind but what the case made.
std::string names_in(const std::string &dir)
{
    // Names starting with a dot, "." and ".." among them, are left out. A directory that cannot be
    // opened gives the same empty string as one with no names.
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so the names are sorted to compare with a fixed string. Each is
    // followed by a space, the last one too.
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string &n : names)
        all += n + " ";
    return all;
}

// The output named as the input itself, by its own path or through a link.
struct OntoItself {
    const char *name;
    // Called once the input exists, because a link needs something to point to. It returns the
    // path to pass as the output.
    std::function<std::string(const uploader::TempDir &, const std::string &in)> out;
    // What names_in must give afterwards: the input and the link the case made, in sorted order.
    std::string files;
};

class PrepareOntoItself : public testing::TestWithParam<OntoItself> {};

TEST_P(PrepareOntoItself, LeavesTheInputByteForByte)
{
    uploader::TempDir dir;
    std::vector<uint8_t> plain = uploader::klipper_like_plain(uploader::dictionarySamc21, 0x4000, 0x4000);
    std::string in = uploader::write_file(dir.file("klipper.bin"), plain);
    std::string out = GetParam().out(dir, in);
    // Run in a child so that its exit status and both output streams can be compared; exit passes
    // on what image_prepare returns.
    uploader::Outcome o = uploader::in_child([&](int) { exit(image_prepare(in.c_str(), out.c_str())); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(out + " is " + in + " itself (the same file, perhaps through a link)")) << o.err;
    // Opening the output for writing in place would have truncated the input through either link,
    // so the bytes are compared and not just the message.
    EXPECT_EQ(uploader::read_file(in), plain);
    EXPECT_EQ(names_in(dir.path), GetParam().files) << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(
    Links, PrepareOntoItself,
    testing::Values(OntoItself{"SamePath", [](auto &, const std::string &in) { return in; }, "klipper.bin "},
                    OntoItself{"Symlink",
                               [](const uploader::TempDir &d, const std::string &in) {
                                   std::string l = d.file("link.bin");
                                   return symlink(in.c_str(), l.c_str()) == 0 ? l : "";
                               },
                               "klipper.bin link.bin "},
                    OntoItself{"HardLink",
                               [](const uploader::TempDir &d, const std::string &in) {
                                   std::string l = d.file("hard.bin");
                                   // A hard link is a second name for the same file with no target
                                   // to resolve, so comparing paths, even resolved ones, cannot
                                   // tell that the two are one.
                                   return link(in.c_str(), l.c_str()) == 0 ? l : "";
                               },
                               "hard.bin klipper.bin "}),
    [](const testing::TestParamInfo<OntoItself> &i) { return i.param.name; });

TEST(Prepare, WritesTheCheckedImageAndSaysWhatComesNext)
{
    uploader::TempDir dir;
    std::vector<uint8_t> plain = uploader::klipper_like_plain(uploader::dictionarySamc21, 0x4000, 0x4000);
    std::string in = uploader::write_file(dir.file("klipper.bin"), plain), out = dir.file("prepared.bin");
    uploader::write_file(out, {1, 2, 3}); // an older image, replaced whole
    uploader::Outcome o = uploader::in_child([&](int) { exit(image_prepare(in.c_str(), out.c_str())); });
    EXPECT_EQ(o.status, 0) << o.err;
    // The plain build with vector 7 just past it and the CRC-32 of it all appended.
    std::vector<uint8_t> expected = plain;
    // Vector 7 is the word at byte 28 (7 * 4). It holds an address in flash, not a file offset:
    // 0x4000 + 2000 is 0x47D0, right after the 2000 bytes of the build, which need no padding.
    uint32_t v7 = 0x4000 + 2000;
    memcpy(expected.data() + 28, &v7, 4);
    // Computed after vector 7 is set, because the checksum covers that word too; in the other
    // order it would not match the finished image.
    uint32_t crc = static_cast<uint32_t>(crc32(0, expected.data(), 2000));
    // The four bytes go where vector 7 points, which makes the file 2004 bytes long.
    expected.insert(expected.end(), reinterpret_cast<uint8_t *>(&crc), reinterpret_cast<uint8_t *>(&crc) + 4);
    EXPECT_EQ(uploader::read_file(out), expected);
    EXPECT_EQ(uploader::read_file(in), plain);
    EXPECT_NE(o.out.find(out + ": 2004 bytes for a SAMC21 (TOOL1LC, EXP1XD, SZP, EXP1HCE, SAMMYC21, ATECM, ATEIO) board, Klipper for samc21g18a"),
              std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Next: stop Klipper and the bridge, then flash it with: quorrelby --node 121 --image " + out),
              std::string::npos) << o.out;
    EXPECT_EQ(names_in(dir.path), "klipper.bin prepared.bin ");

    // Prepared again: written unchanged, not grown by a CRC of its CRC.
    std::string again = dir.file("again.bin");
    // Vector 7 of this input already leads to byte 2000, where a matching CRC-32 stands, and that
    // is how a prepared image is recognised. Treated as a plain build, it would grow to 2008
    // bytes.
    o = uploader::in_child([&](int) { exit(image_prepare(out.c_str(), again.c_str())); });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(uploader::read_file(again), expected);
    EXPECT_TRUE(o.out.starts_with(out + " is already prepared (vector 7 at its CRC-32): " + again +
                                  " written unchanged, 2004 bytes"))
        << o.out;
}

TEST(Prepare, ElfFileIsNamedAsSuch)
{
    uploader::TempDir dir;
    std::vector<uint8_t> elf = uploader::image_bytes(2000);
    // The literal is split because a hex escape takes every hex digit that follows: the E of ELF
    // would otherwise become part of it.
    memcpy(elf.data(), "\x7F" "ELF", 4);
    std::string in = uploader::write_file(dir.file("klipper.elf"), elf), out = dir.file("out.bin");
    uploader::Outcome o = uploader::in_child([&](int) { exit(image_prepare(in.c_str(), out.c_str())); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, in + " is an ELF file (klipper.elf), not the binary the board runs: give Klipper's "
                          "out/klipper.bin; nothing written\n");
}

// Builds the flash would refuse: nothing written, an older image at the output kept as it was.
struct Unpreparable {
    const char *name;
    std::vector<uint8_t> plain;
    // The start of the reason, as it follows the input's path and a colon in the error output.
    std::string said;
};

class PrepareRefuses : public testing::TestWithParam<Unpreparable> {};

TEST_P(PrepareRefuses, WritesNothing)
{
    uploader::TempDir dir;
    std::string in = uploader::write_file(dir.file("klipper.bin"), GetParam().plain), out = dir.file("prepared.bin");
    // Three bytes stand for the older image. They must still be there after the refusal, so the
    // output may not be opened for writing before the checks have passed.
    uploader::write_file(out, {1, 2, 3});
    uploader::Outcome o = uploader::in_child([&](int) { exit(image_prepare(in.c_str(), out.c_str())); });
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(in + ": " + GetParam().said)) << o.err;
    // Only the start and the end of the message are fixed, so the advice between them can change
    // without touching these cases.
    EXPECT_TRUE(o.err.ends_with("; nothing written\n")) << o.err;
    EXPECT_EQ(uploader::read_file(out), std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(names_in(dir.path), "klipper.bin prepared.bin ");
}

INSTANTIATE_TEST_SUITE_P(
    Builds, PrepareRefuses,
    testing::Values(
        Unpreparable{"NoBootloaderBuild", uploader::klipper_like_plain(uploader::dictionarySamc21, 0, 0x4000),
                     "it is a Klipper build for samc21g18a linked to run at 0x0"},
        Unpreparable{"Same51For16KiB", uploader::klipper_like_plain(uploader::dictionarySame51, 0x4000, 0x4000),
                     "it is a Klipper build for same51j19a linked to run at 0x4000, but a SAME5x"},
        Unpreparable{"TooLargeForASamc21", [] {
                         std::vector<uint8_t> v = uploader::klipper_like_plain(uploader::dictionarySamc21, 0x4000, 0x4000);
                         // The build itself fits and only its prepared form does not: 0x3C000 - 2
                         // is 245758 bytes, padded to 245760, and the CRC-32 makes it 245764, four
                         // more than the flash holds.
                         v.resize(0x3C000 - 2);
                         return v;
                     }(),
                     "prepared, it would still be refused: its 245764 bytes do not fit the 245760 bytes"}),
    [](const testing::TestParamInfo<Unpreparable> &i) { return i.param.name; });

TEST(Prepare, MissingInputNamesItsPath)
{
    uploader::TempDir dir;
    // The directory "out" is never made, so opening the input fails with "No such file or
    // directory".
    std::string in = dir.file("out/klipper.bin"), out = dir.file("prepared.bin");
    uploader::Outcome o = uploader::in_child([&](int) { exit(image_prepare(in.c_str(), out.c_str())); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, in + ": No such file or directory: give the path of Klipper's build, e.g. out/klipper.bin\n");
    // The output must not have been created on the way to the error, so the directory is still
    // empty.
    EXPECT_EQ(names_in(dir.path), "");
}

} // namespace
