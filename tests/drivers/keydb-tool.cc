// keydb-tool [OPTIONS] COMMAND [ARGS]: the key database for script tests
// and benchmarks, over keyrings in a home directory.
//
// Options: --homedir DIR, --keyring FILE, --primary-keyring FILE,
// --secret-keyring FILE (each may repeat; without any, "pubring.ovx" and
// "secring.ovx" of the home), --usage LETTERS (S, E, C, A: the usage asked
// for), --quiet, --verbose, --ignore-valid-from, --no-require-cross-cert,
// --short-waits (lock waits of 10 ms instead of seconds).
//
// Commands:
//   list [SPEC...]     every matching key block (all without SPEC), merged:
//                        pub|sub KEYID FPR u=USAGE e=EXPIRES v=VALID r=REVOKED
//                            x=EXPIRED b=BACKSIG m=MAYBE_REVOKED
//                        uid p=PRIMARY r=REVOKED x=EXPIRED NAME
//   lookup SPEC        the key chosen for the usage: "KEYID" or "error CODE"
//   secret SPEC        the same on the secret keyrings
//   export SPEC        the key block's packets on standard output
//   insert FILE        the first key block of FILE into the writable keyring
//   delete SPEC        the key block of SPEC removed
//   hammer N FILE      N times: insert the block of FILE, then delete it
//   rebuild            the signature caches of every public keyring
// The exit status is 0, or 1 when the command failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iobuf.h"
#include "keydb/keydb.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "util.h"

namespace {

// Letters come out in the fixed order S, C, E, A, ?, whatever order parse_usage was given, so
// USAGE_SIGN with USAGE_ENCRYPT gives "SE". No known bit gives "-", which keeps the u= field from
// being empty.
std::string usage_letters(unsigned u) {
  std::string s;
  if (u & USAGE_SIGN) {
    s += 'S';
  }
  if (u & USAGE_CERTIFY) {
    s += 'C';
  }
  if (u & USAGE_ENCRYPT) {
    s += 'E';
  }
  if (u & USAGE_AUTH) {
    s += 'A';
  }
  if (u & USAGE_UNKNOWN) {
    s += '?';
  }
  return s.empty() ? "-" : s;
}

// ORs one flag per letter. Other characters, lower case included, add nothing, so "SX" means the
// same as "S".
int parse_usage(const char *s) {
  int u = 0;
  for (; *s; s++) {
    u |= *s == 'S' ? USAGE_SIGN : *s == 'E' ? USAGE_ENCRYPT : *s == 'C' ? USAGE_CERTIFY : *s == 'A' ? USAGE_AUTH : 0;
  }
  return u;
}

// Prints the two words with kid[0] first, each padded to 8 digits: {0x1, 0xABCDEF01} becomes
// "00000001ABCDEF01". The buffer holds those 16 digits and the terminator. cmd_hammer also uses
// this string as a search specification.
std::string keyid_hex(const u32 *kid) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(kid[0]), static_cast<unsigned long>(kid[1]));
  return buf;
}

// Prints the flags as they stand in the packet and works out none of them, so the block has to be
// merged before it gets here.
void print_key(const char *tag, PKT_public_key *pk) {
  u32 kid[2];
  keyid_from_pk(pk, kid);
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  fingerprint_from_pk(pk, fpr, &n);
  std::printf("%s %s ", tag, keyid_hex(kid).c_str());
  for (size_t i = 0; i < n; i++) {
    std::printf("%02X", fpr[i]);
  }
  std::printf(" u=%s e=%lu v=%d r=%d x=%d b=%d m=%d\n", usage_letters(pk->pubkey_usage).c_str(),
              static_cast<unsigned long>(pk->expiredate), pk->is_valid, pk->is_revoked, pk->has_expired ? 1 : 0,
              pk->backsig, pk->maybe_revoked);
}

// Walks the node list in order and prints only public keys, public subkeys and user IDs;
// signatures and other packets pass silently. The block stays with the caller, who releases it.
void print_block(KBNODE kb) {
  for (KBNODE n = kb; n; n = n->next) {
    switch (n->pkt->pkttype) {
      case PKT_PUBLIC_KEY:
        print_key("pub", n->pkt->pkt.public_key);
        break;
      case PKT_PUBLIC_SUBKEY:
        print_key("sub", n->pkt->pkt.public_key);
        break;
      case PKT_USER_ID: {
        const PKT_user_id *uid = n->pkt->pkt.user_id;
        // Attribute user IDs are left out of the listing. For the others, the precision uid->len
        // bounds the name, so printing does not rely on a terminator.
        if (!uid->attrib_data) {
          std::printf("uid p=%d r=%d x=%d %.*s\n", uid->is_primary ? 1 : 0, uid->is_revoked, uid->is_expired,
                      uid->len, uid->name);
        }
        break;
      }
      default:
        break;
    }
  }
}

// The first key block of a packet file.
KBNODE read_block(const char *fname) {
  iobuf_ptr a(iobuf_open(fname));
  if (!a) {
    std::fprintf(stderr, "keydb-tool: can't open %s\n", fname);
    return nullptr;
  }
  KBNODE kb = nullptr;
  // Each packet gets its own heap allocation because the node made from it keeps the pointer; a
  // single reused PACKET would be shared by all nodes.
  PACKET *pkt = static_cast<PACKET *>(xmalloc(sizeof(PACKET)));
  init_packet(pkt);
  // Any nonzero result ends the loop, end of file included. kb is still null if no packet became a
  // node, and callers treat that as an invalid keyring.
  while (!parse_packet(a.get(), pkt)) {
    const int type = pkt->pkttype;
    // A second primary key opens the next key block. It is already parsed at this point but
    // belongs to no node, so the cleanup after the loop frees it.
    if (kb && (type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY)) {
      break;
    }
    // Ring trust packets are kept out of the block. No node took this one, so its contents are
    // freed and the same allocation is set up again for the next parse.
    if (type == PKT_RING_TRUST) {
      free_packet(pkt);
      init_packet(pkt);
      continue;
    }
    KBNODE node = new_kbnode(pkt);
    if (kb) {
      add_kbnode(kb, node);
    } else {
      kb = node;
    }
    pkt = static_cast<PACKET *>(xmalloc(sizeof(PACKET)));
    init_packet(pkt);
  }
  // The packet in hand was never given to a node: free its contents first, then the allocation
  // itself.
  free_packet(pkt);
  xfree(pkt);
  return kb;
}

// The numeric code goes to standard output, where a script can compare it, and the readable text
// to standard error. The result is always 1, so commands can return it directly as their exit
// status.
int fail(const char *what, int rc) {
  std::printf("error %d\n", rc);
  std::fprintf(stderr, "keydb-tool: %s: %s\n", what, k27_errstr(rc));
  return 1;
}

// Runs one of two loops: a name lookup that steps through matches with its context, or a plain
// walk over the whole database when no SPEC is given. In both, each block is printed and released
// before the next is fetched, and rc carries the reason the loop stopped.
int cmd_list(int argc, char **argv) {
  STRLIST names = nullptr;
  for (int i = 0; i < argc; i++) {
    append_to_strlist(&names, argv[i]);
  }
  GETKEY_CTX ctx = nullptr;
  KBNODE kb = nullptr;
  int rc;
  if (names) {
    rc = get_pubkey_bynames(&ctx, nullptr, names, &kb);
    while (!rc) {
      print_block(kb);
      release_kbnode(kb);
      kb = nullptr;
      rc = get_pubkey_next(ctx, nullptr, &kb);
    }
    get_pubkey_end(ctx);
  } else {
    KEYDB_HANDLE hd = keydb_new(0);
    rc = keydb_search_first(hd);
    while (!rc) {
      if (!(rc = keydb_get_keyblock(hd, &kb))) {
        // The walk reads blocks directly from the database, so the merge has to be done here for
        // print_block to show settled flags.
        merge_keys_and_selfsig(kb);
        print_block(kb);
        release_kbnode(kb);
        kb = nullptr;
        rc = keydb_search_next(hd);
      }
    }
    keydb_release(hd);
  }
  free_strlist(names);
  // Running out of matches is the normal end: -1 comes from the database walk, the not-found code
  // from the name lookup. A listing that matches nothing therefore prints nothing and exits with
  // 0.
  return rc == -1 || rc == K27ERR_PUBLIC_KEY_NOT_FOUND ? 0 : fail("list", rc);
}

// req_usage has to be set before the lookup, since it is how the wanted usage reaches the key
// selection; it is 0 without --usage. The secret branch holds its key in secure, cleared memory.
// Both branches free the key structure whether or not a key was found.
int cmd_lookup(const char *spec, int usage, bool secret) {
  if (secret) {
    PKT_secret_key *sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
    sk->req_usage = static_cast<byte>(usage);
    const int rc = get_seckey_byname(sk, spec);
    if (!rc) {
      u32 kid[2];
      keyid_from_sk(sk, kid);
      std::printf("%s\n", keyid_hex(kid).c_str());
    }
    free_secret_key(sk);
    return rc ? fail("secret", rc) : 0;
  }
  PKT_public_key *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
  pk->req_usage = static_cast<byte>(usage);
  const int rc = get_pubkey_byname(pk, spec, nullptr, nullptr, 0);
  if (!rc) {
    u32 kid[2];
    keyid_from_pk(pk, kid);
    std::printf("%s\n", keyid_hex(kid).c_str());
  }
  free_public_key(pk);
  return rc ? fail("lookup", rc) : 0;
}

int cmd_export(const char *spec) {
  KBNODE kb = nullptr;
  const int rc = get_pubkey_byname(nullptr, spec, &kb, nullptr, 1);
  if (rc) {
    return fail("export", rc);
  }
  iobuf_ptr out(iobuf_create(nullptr));
  int wrc = 0;
  // Writes the packets in list order and stops at the first one that fails.
  for (KBNODE n = kb; n && !wrc; n = n->next) {
    wrc = build_packet(out.get(), n->pkt);
  }
  release_kbnode(kb);
  // Closing explicitly lets an error from the final write-out be noticed. release() gives up
  // ownership first, so the smart pointer does not close the stream a second time; if a packet
  // failed, the close is skipped here and left to that pointer.
  if (wrc || iobuf_close(out.release())) {
    return fail("export", K27ERR_FILE_WRITE_ERROR);
  }
  return 0;
}

// The type of the block's first packet decides between secret and public keyrings. A writable
// keyring has to be located on the handle before the insert. The block remains this function's to
// release, whatever the outcome.
int insert(const char *fname) {
  KBNODE kb = read_block(fname);
  if (!kb) {
    return fail("insert", K27ERR_INVALID_KEYRING);
  }
  KEYDB_HANDLE hd = keydb_new(kb->pkt->pkttype == PKT_SECRET_KEY);
  int rc = keydb_locate_writable(hd, nullptr);
  if (!rc) {
    rc = keydb_insert_keyblock(hd, kb);
  }
  keydb_release(hd);
  release_kbnode(kb);
  return rc ? fail("insert", rc) : 0;
}

// The deletion acts on the block the handle's search has just found, so it runs only after a
// successful search. classify_user_id returns 0 for a specification it can't interpret, and no
// handle is opened then.
int delete_block(const char *spec, bool secret) {
  KEYDB_SEARCH_DESC desc;
  if (!classify_user_id(spec, &desc)) {
    return fail("delete", K27ERR_MALFORMED_USER_ID);
  }
  KEYDB_HANDLE hd = keydb_new(secret);
  int rc = keydb_search(hd, &desc, 1);
  if (!rc) {
    rc = keydb_delete_keyblock(hd);
  }
  keydb_release(hd);
  return rc ? fail("delete", rc) : 0;
}

// Expects a public key block, since the key ID is read from the public key packet and deletion
// searches the public keyrings. The file is read once here for the ID and again by each insert.
// The first failing step, already reported by fail, ends the run with 1.
int cmd_hammer(int n, const char *fname) {
  KBNODE kb = read_block(fname);
  if (!kb) {
    return fail("hammer", K27ERR_INVALID_KEYRING);
  }
  u32 kid[2];
  keyid_from_pk(kb->pkt->pkt.public_key, kid);
  release_kbnode(kb);
  const std::string spec = keyid_hex(kid);
  for (int i = 0; i < n; i++) {
    if (insert(fname) || delete_block(spec.c_str(), false)) {
      return 1;
    }
  }
  return 0;
}

void short_wait(unsigned) { ::usleep(10000); }

}  // namespace

int main(int argc, char **argv) {
  secmem_init(32768);
  std::vector<std::pair<std::string, int>> rings;  // name, 0 public, 1 secret, 2 primary
  const char *homedir = ".";
  int usage = 0;
  int i = 1;
  // Options end at the first argument without a leading "--", which is the command. An option that
  // needs a value but stands last fails its has_arg test and is reported as a bad option.
  for (; i < argc && !std::strncmp(argv[i], "--", 2); i++) {
    const std::string o = argv[i];
    const bool has_arg = i + 1 < argc;
    if (o == "--homedir" && has_arg) {
      homedir = argv[++i];
    } else if (o == "--keyring" && has_arg) {
      rings.emplace_back(argv[++i], 0);
    } else if (o == "--secret-keyring" && has_arg) {
      rings.emplace_back(argv[++i], 1);
    } else if (o == "--primary-keyring" && has_arg) {
      rings.emplace_back(argv[++i], 2);
    } else if (o == "--usage" && has_arg) {
      usage = parse_usage(argv[++i]);
    } else if (o == "--quiet") {
      opt.quiet = 1;
    } else if (o == "--verbose") {
      opt.verbose++;
    } else if (o == "--ignore-valid-from") {
      opt.ignore_valid_from = 1;
    } else if (o == "--no-require-cross-cert") {
      opt.flags.require_cross_cert = 0;
    } else if (o == "--short-waits") {
      dotlock_set_wait_function(short_wait);
    } else {
      std::fprintf(stderr, "keydb-tool: bad option %s\n", o.c_str());
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "keydb-tool: no command\n");
    return 2;
  }
  // Set before any keyring is registered, because the default names are meant to be found in this
  // directory.
  opt.homedir = homedir;
  log_set_name("keydb-tool");
  create_dotlock(nullptr);
  // Any keyring option replaces both defaults: with only --secret-keyring, no public keyring is
  // registered.
  if (rings.empty()) {
    keydb_add_resource("secring.ovx", 4, 1);
    keydb_add_resource("pubring.ovx", 4, 0);
  }
  for (const auto &r : rings) {
    // Kind 2 becomes the primary flag on a public keyring, and kind 1 selects secret. Keyrings are
    // registered in command-line order.
    keydb_add_resource(r.first.c_str(), r.second == 2 ? 2 : 0, r.second == 1);
  }

  const std::string cmd = argv[i++];
  char **args = argv + i;
  const int nargs = argc - i;
  // Stays 2 when the command is unknown or has the wrong number of arguments.
  int rc = 2;
  if (cmd == "list") {
    rc = cmd_list(nargs, args);
  } else if ((cmd == "lookup" || cmd == "secret") && nargs == 1) {
    rc = cmd_lookup(args[0], usage, cmd == "secret");
  } else if (cmd == "export" && nargs == 1) {
    rc = cmd_export(args[0]);
  } else if (cmd == "insert" && nargs == 1) {
    rc = insert(args[0]);
  } else if (cmd == "delete" && nargs == 1) {
    rc = delete_block(args[0], false);
  } else if (cmd == "hammer" && nargs == 2) {
    rc = cmd_hammer(std::atoi(args[0]), args[1]);
  } else if (cmd == "rebuild" && !nargs) {
    keydb_rebuild_caches(1);
    // The rebuild call hands back no status here, so success is judged by whether errors were
    // logged.
    rc = log_get_errorcount(0) ? 1 : 0;
  } else {
    std::fprintf(stderr, "keydb-tool: bad command\n");
  }
  std::fflush(stdout);
  return rc;
}
