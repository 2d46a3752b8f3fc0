// Replays the fuzzer's corpus and every crash it found, as a plain test:
// replay FILE_OR_DIR...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Defined by the fuzz target this program is linked with. A broken invariant aborts inside it,
// which ends the replay at that input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    namespace fs = std::filesystem;
    long inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i])) {
            // Looks at the directory's own files only, not at subdirectories.
            for (const auto &e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file() && e.path().filename() != "README")
                    files.push_back(e.path());
        } else if (fs::exists(argv[i])) {
            files.push_back(argv[i]);
        }
        for (const fs::path &f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++inputs;
        }
    }
    std::fprintf(stderr, "replayed %ld inputs\n", inputs);
    // A run that found nothing to replay fails, so a mistyped path or an empty corpus, skipped
    // silently above, cannot pass as a success.
    return inputs > 0 ? 0 : 1;
}
