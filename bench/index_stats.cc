// For the index benchmark: the blocks of the indexes in a directory, the fraction of them
// whose filters let through transaction ids that are in none of them, the same for
// identifiers (MACs, user names) in none of them, and the bytes of the word filters.
// usage: index_stats INDEX_DIR [ABSENT_IDS]
#include <dirent.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tool/vardok-dump/record_words.h"
#include "tool/vardok-dump/search_index.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: index_stats INDEX_DIR [ABSENT_IDS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int absent = argc > 2 ? std::stoi(argv[2]) : 1000;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 2;
  uint64_t blocks = 0, through = 0, wordsThrough = 0, points = 0, files = 0, wordBytes = 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".idx") continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const commonpkg::Result<vardok::IndexData> index = vardok::ParseIndex(bytes.str());
    if (!index.ok()) return 1;
    ++files;
    points += index.value().points.size();
    for (const vardok::IndexBlock& b : index.value().blocks) {
      ++blocks;
      for (int i = 0; i < absent; ++i) {
        // Made like the modules' ids, in a year the data does not cover.
        through += b.tids.MayContain(fmt::format("radius1-20240101{:06}-{}", i % 240000, i % 9999));
        // A locally administered MAC (the generator's start with 02) and a user name of
        // another realm.
        const uint64_t h =
            vardok::WordHash(i % 2 ? fmt::format("06:00:5e:{:02x}:{:02x}:{:02x}", i >> 16 & 255,
                                                 i >> 8 & 255, i & 255)
                                   : fmt::format("sub{:08}@other.example", i));
        wordsThrough += b.words.MayContainHash(h);
      }
      wordBytes += b.words.Stored().size();
    }
  }
  closedir(d);
  const auto share = [&](uint64_t n) {
    return blocks ? 100.0 * static_cast<double>(n) / static_cast<double>(blocks) / absent : 0.0;
  };
  std::printf(
      "indexes %llu, blocks %llu, access points %llu, absent ids %d: %.3f %% of blocks let "
      "through; absent identifiers: %.3f %%; word filters %llu KiB\n",
      static_cast<unsigned long long>(files), static_cast<unsigned long long>(blocks),
      static_cast<unsigned long long>(points), absent, share(through), share(wordsThrough),
      static_cast<unsigned long long>(wordBytes >> 10));
  return 0;
}
