// Runs a fuzz target over files, without libFuzzer: each argument is a file
// or a folder whose files (recursively, in name order) are fed one by one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool feed(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
        return false;
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    // A heap copy of exactly the input's size, so ASan sees reads past its end.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[data.size() + (data.empty() ? 1 : 0)]);
    std::copy(data.begin(), data.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int files = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> list;
            for (auto it = std::filesystem::recursive_directory_iterator(arg, ec);
                 it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec)) list.push_back(it->path());
            std::sort(list.begin(), list.end());
            for (const auto& p : list) ok = feed(p) && ok, ++files;
        } else {
            ok = feed(arg) && ok;
            ++files;
        }
    }
    std::fprintf(stderr, "replay: %d inputs\n", files);
    return ok ? 0 : 1;
}
