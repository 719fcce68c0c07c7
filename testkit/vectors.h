// Reads the standard test-vector files of Debian's python3-cryptography-vectors package: blocks of "KEY = VALUE"
// lines (NIST .rsp files, RFC extracts). A block ends where a key repeats or a section header starts; consecutive
// section headers ("[Keylen = 256]", "[IVlen = 96]") are joined. Comments are skipped.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace testkit {

inline const char* kVectorsRoot = "/usr/lib/python3/dist-packages/cryptography_vectors/";

using VectorBlock = std::map<std::string, std::string>;

// The blocks of a vector file under kVectorsRoot, in order; empty when the file is missing. Each block carries the
// section headers above it under the key "section".
inline std::vector<VectorBlock> ReadVectors(const std::string& relative) {
  std::ifstream in(kVectorsRoot + relative);
  std::vector<VectorBlock> blocks;
  VectorBlock cur;
  std::string section;
  bool in_headers = false;
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  auto flush = [&] {
    if (!cur.empty()) {
      cur["section"] = section;
      blocks.push_back(cur);
      cur.clear();
    }
  };
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      section = in_headers ? section + line : line;
      in_headers = true;
      continue;
    }
    in_headers = false;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    if (cur.contains(key)) flush();
    cur[key] = trim(line.substr(eq + 1));
  }
  flush();
  return blocks;
}

}  // namespace testkit
