// Reader for the known-answer files under tests/data: "[Section]" lines, then
// groups of "Name = hex" lines; "#" starts a comment. A group ends at its
// "Out" line.
#ifndef ORVIX_TEST_VECFILE_H
#define ORVIX_TEST_VECFILE_H

#include <fstream>
#include <string>
#include <vector>

#include "hex-text.h"
#include "types.h"

struct TestVector {
  std::string section;
  std::vector<byte> key, nonce, in, out;
  int line;
};

inline std::vector<byte> vec_unhex(const std::string &s) {
  std::vector<byte> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<byte>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// All groups of tests/data/<relpath>; empty when the file cannot be read.
inline std::vector<TestVector> load_vectors(const std::string &relpath) {
  std::ifstream f(std::string(ORVIX_TEST_DATA) + "/" + relpath);
  std::vector<TestVector> vecs;
  TestVector cur{};
  std::string line, section;
  for (int no = 1; std::getline(f, line); no++) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      continue;
    }
    const std::string name = line.substr(0, line.find_last_not_of(' ', eq - 1) + 1);
    const size_t start = line.find_first_not_of(' ', eq + 1);
    const std::vector<byte> val = vec_unhex(start == std::string::npos ? "" : line.substr(start));
    if (name == "Key") {
      cur.key = val;
    } else if (name == "Nonce") {
      cur.nonce = val;
    } else if (name == "In") {
      cur.in = val;
    } else if (name == "Out") {
      cur.out = val;
      cur.section = section;
      cur.line = no;
      vecs.push_back(cur);
      cur = TestVector{};
    }
  }
  return vecs;
}

#endif
