// Fuzz target: the lines of a SEND request through the LDAP helper's INFO
// record reader into a modification list, and the same lines as directory
// values through the time reader and the reply quoting.
#include <cstdint>
#include <cstdio>
#include <string>

#include "ks-ldap.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  FILE *devnull = std::fopen("/dev/null", "w");
  LDAPMod **list = static_cast<LDAPMod **>(xcalloc(1, sizeof(LDAPMod *)));
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) {
      end = input.size();
    }
    std::string line = input.substr(start, end - start);
    line = line.substr(0, line.find('\0'));
    ldap2epochtime(line.c_str());
    printquoted(devnull, line.c_str(), ':');
    line += "\n";
    build_attrs(&list, line.data(), devnull);
    start = end + 1;
  }
  free_modlist(list);
  std::fclose(devnull);
  return 0;
}
