// Replays kept fuzz inputs through a fuzz target without libFuzzer: each argument is a file or
// a directory of files. Any broken invariant aborts, so the run fails.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs the target's optional initializer once, then feeds the target one input after another in a
// single process, so its static state carries over between them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, so a target without an initializer still links; its address is then null, which main tests
// before calling.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool replay(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        perror(path.c_str());
        return false;
    }
    // The extra parentheses keep this from parsing as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    size_t count = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path arg(argv[i]);
        std::vector<std::filesystem::path> inputs;
        std::error_code ec;
        // With ec, a missing path gives false instead of throwing, and replay then reports the
        // failed open.
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                    inputs.push_back(entry.path());
            // Directory iteration order is unspecified; sorting keeps the replay order repeatable.
            std::sort(inputs.begin(), inputs.end());
        } else {
            inputs.push_back(arg);
        }
        for (const auto &input : inputs) {
            if (!replay(input))
                return 1;
            count++;
        }
    }
    fprintf(stderr, "replayed %zu inputs\n", count);
    // Replaying nothing, as with an empty directory, counts as failure.
    return count ? 0 : 1;
}
