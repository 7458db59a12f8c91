// Runs a fuzz target over files, as a regression test where libFuzzer is
// not used (g++ builds): every argument is a file or a folder of files,
// each handed to the target whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
// Optional, as with libFuzzer: a target that defines it is set up once first.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

void run_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize && LLVMFuzzerInitialize(&argc, &argv)) {
    return 1;
  }
  int files = 0;
  for (int i = 1; i < argc; i++) {
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto &e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) {
          run_file(e.path());
          files++;
        }
      }
    } else {
      run_file(p);
      files++;
    }
  }
  std::printf("%d inputs run\n", files);
  return files ? 0 : 1;
}
