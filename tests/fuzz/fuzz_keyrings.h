// A home for ovx in the target's own directory with an empty public and
// secret keyring, for the targets that import or list keys.
#ifndef ORVIX_TESTS_FUZZ_FUZZ_KEYRINGS_H
#define ORVIX_TESTS_FUZZ_FUZZ_KEYRINGS_H

#include <string>

#include "fuzz_input.h"
#include "keydb/keydb.h"
#include "runtime/options.h"
#include "trust/trustdb.h"

// Makes the target's directory the home, with the empty keyrings pubring
// and secring (their paths) registered and the trust database made there
// on first use, as ovx's start-up arranges. False when a keyring cannot be
// registered.
inline bool fuzz_keyring_home(std::string *pubring, std::string *secring) {
  const std::string &home = fuzz_home_dir();
  opt.homedir = home.c_str();
  *pubring = home + "/pubring.ovx";
  *secring = home + "/secring.ovx";
  fuzz_put_file(*pubring, nullptr, 0);
  fuzz_put_file(*secring, nullptr, 0);
  if (keydb_add_resource(pubring->c_str(), 0, 0) || keydb_add_resource(secring->c_str(), 0, 1)) {
    return false;
  }
  setup_trustdb(1, nullptr);
  return true;
}

#endif
