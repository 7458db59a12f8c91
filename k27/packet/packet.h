// The packet layer: the in-memory packet model, the parser and the writer,
// signature subpackets, key IDs and fingerprints, and key blocks as node
// lists. Every OpenPGP packet the programs read, keep or write goes through
// these types and functions.
#ifndef ORVIX_K27_PACKET_H
#define ORVIX_K27_PACKET_H

#include <sys/types.h>

#include <cstddef>

#include "cipher.h"
#include "iobuf.h"
#include "mpi.h"
#include "runtime/options.h"
#include "types.h"

// ---- Sizes ------------------------------------------------------------------
// Room for the parameters of every algorithm we know (ElGamal and RSA keys,
// DSA signatures); the registry's counts never exceed these.
#define PUBKEY_MAX_NPKEY 4
#define PUBKEY_MAX_NSKEY 6
#define PUBKEY_MAX_NSIG 2
#define PUBKEY_MAX_NENC 2

// The longest fingerprint: SHA-1 of a version-4 key.
#define MAX_FINGERPRINT_LEN 20

// ---- Packet types -------------------------------------------------------------
// The OpenPGP tag numbers, plus our own control packet (63). Any other tag
// from outside may be held as well, hence the fixed underlying type.
typedef enum : int {
  PKT_NONE = 0,
  PKT_PUBKEY_ENC = 1,       // public-key encrypted session key
  PKT_SIGNATURE = 2,
  PKT_SYMKEY_ENC = 3,       // symmetric-key encrypted session key
  PKT_ONEPASS_SIG = 4,
  PKT_SECRET_KEY = 5,
  PKT_PUBLIC_KEY = 6,
  PKT_SECRET_SUBKEY = 7,
  PKT_COMPRESSED = 8,
  PKT_ENCRYPTED = 9,        // symmetrically encrypted data, no MDC
  PKT_MARKER = 10,
  PKT_PLAINTEXT = 11,       // literal data
  PKT_RING_TRUST = 12,      // keyring-only trust packet
  PKT_USER_ID = 13,
  PKT_PUBLIC_SUBKEY = 14,
  PKT_OLD_COMMENT = 16,
  PKT_ATTRIBUTE = 17,       // held in memory as PKT_USER_ID with attrib_data
  PKT_ENCRYPTED_MDC = 18,   // encrypted data with modification detection
  PKT_MDC = 19,
  PKT_COMMENT = 61,
  PKT_OVX_CONTROL = 63,
} pkttype_t;

// Control codes of a type-63 packet.
typedef enum {
  CTRLPKT_CLEARSIGN_START = 1,
  CTRLPKT_PIPEMODE = 2,
  CTRLPKT_PLAINTEXT_MARK = 3,
} ctrlpkttype_t;

// ---- Shared records -----------------------------------------------------------
// A string-to-key specifier. mode: 0 simple, 1 salted, 3 iterated and salted;
// or one of our private modes for secret keys below. count holds the coded
// count byte.
enum {
  S2K_MODE_NO_SECRET_PARTS = 1001,  // the secret parts are not present
  S2K_MODE_ON_CARD = 1002,          // the secret parts are on a smartcard
};
typedef struct {
  int mode;
  byte hash_algo;
  byte salt[8];
  u32 count;
} STRING2KEY;

// A data-encryption key. Keys made from passphrases or taken from a secret
// key live in secure memory.
typedef struct {
  int algo;               // cipher algorithm
  int keylen;             // key bytes, 1 to 32; 0: no passphrase for a new one
  int algo_info_printed;  // the cipher's name was shown for this key
  int use_mdc;            // write or expect a modification detection code
  int symmetric;          // derived from a passphrase: quick-checked on use
  byte key[32];
} DEK;

// The byte count a coded S2K iteration count stands for (RFC 4880, 3.7.1.3).
inline unsigned long s2k_decode_count(u32 c) {
  return (16UL + (c & 15)) << ((c >> 4) + 6);
}

// preftype_t and prefitem_t (a preference list ends with an item of type
// PREFTYPE_NONE) come with the option record, which holds such lists.

// The raw subpacket sequence of one signature area, exactly as on the wire.
typedef struct {
  size_t size;   // bytes allocated for data
  size_t len;    // bytes in use
  byte data[1];  // extended to size bytes
} subpktarea_t;

// A designated revoker: the 22 data bytes of a revocation-key subpacket.
// (The class byte is called rclass because class is a C++ keyword.)
struct revocation_key {
  byte rclass;  // bit 0x80 set in every accepted one
  byte algid;
  byte fpr[MAX_FINGERPRINT_LEN];
};

typedef struct pka_info_s {
  int valid;
  int checked;
  char *uri;  // owned, or null
  byte fpr[20];
  char email[1];  // extended: the address, zero-terminated
} pka_info_t;

// The revocation signature that revoked a key.
struct revoke_info {
  u32 date;
  u32 keyid[2];
  byte algo;
};

// One attribute subpacket; data points into the user ID's attrib_data.
struct user_attribute {
  byte type;  // 1 is an image
  const byte *data;
  u32 len;
};

// ---- Packet bodies --------------------------------------------------------------
typedef struct {
  u32 keyid[2];  // recipient; all zero when written with throw_keyid
  byte version;
  byte pubkey_algo;
  byte throw_keyid;
  MPI data[PUBKEY_MAX_NENC];  // for an unsupported algorithm data[0] is null
} PKT_pubkey_enc;

typedef struct {
  byte version;
  byte cipher_algo;
  STRING2KEY s2k;
  byte seskeylen;  // 0: no encrypted session key follows
  byte seskey[1];  // extended to seskeylen bytes
} PKT_symkey_enc;

typedef struct {
  u32 keyid[2];
  byte sig_class;
  byte digest_algo;
  byte pubkey_algo;
  byte last;
} PKT_onepass_sig;

typedef struct {
  struct {
    unsigned checked : 1;           // a check result is cached
    unsigned valid : 1;             // the cached result was good
    unsigned chosen_selfsig : 1;    // supplied the key or user-ID properties
    unsigned unknown_critical : 1;  // holds a critical subpacket we cannot handle
    unsigned exportable : 1;
    unsigned revocable : 1;
    unsigned policy_url : 1;        // the hashed area holds such a subpacket
    unsigned notation : 1;
    unsigned pref_ks : 1;
    unsigned expired : 1;           // the expiry had passed when parsed
    unsigned pka_tried : 1;
  } flags;
  u32 keyid[2];  // issuer
  u32 timestamp;
  u32 expiredate;  // absolute; 0 = none
  byte version;
  byte sig_class;
  byte pubkey_algo;
  byte digest_algo;
  byte trust_depth;
  byte trust_value;
  const byte *trust_regexp;  // into this signature's hashed area, or null
  struct revocation_key **revkey;  // array owned, records point into hashed
  int numrevkeys;
  pka_info_t *pka_info;  // owned, may be null
  subpktarea_t *hashed;    // owned, null when empty or version 3
  subpktarea_t *unhashed;  // owned, null when empty or version 3
  byte digest_start[2];
  MPI data[PUBKEY_MAX_NSIG];  // unsupported algorithm: data[0] opaque rest
} PKT_signature;

typedef struct {
  int ref;  // reference count; a new user ID has 1
  int len;  // length of name without its terminator
  struct user_attribute *attribs;  // owned, attribute packets only
  int numattribs;
  byte *attrib_data;  // owned raw body of an attribute packet, else null
  unsigned long attrib_len;
  byte *namehash;  // owned, computed on first need
  int help_key_usage;
  u32 help_key_expire;
  int help_full_count;
  int help_marginal_count;
  int is_primary;
  int is_revoked;
  int is_expired;
  u32 expiredate;
  prefitem_t *prefs;  // owned
  u32 created;
  byte selfsigversion;
  struct {
    unsigned mdc : 1;
    unsigned ks_modify : 1;
    unsigned compacted : 1;
  } flags;
  char name[1];  // extended to len bytes and a zero byte
} PKT_user_id;

typedef struct {
  u32 timestamp;
  u32 expiredate;  // 0 = never
  u32 max_expiredate;
  struct revoke_info revoked;
  byte hdrbytes;  // header length the key was read with
  byte version;
  byte selfsigversion;
  byte pubkey_algo;
  byte pubkey_usage;  // USAGE_* bits
  byte req_usage;
  byte req_algo;
  u32 has_expired;
  int is_revoked;
  int maybe_revoked;
  int is_valid;
  int dont_cache;
  byte backsig;
  u32 main_keyid[2];
  u32 keyid[2];  // cached own key ID; zero until computed
  byte is_primary;
  byte is_disabled;
  prefitem_t *prefs;  // owned
  int mdc_feature;
  PKT_user_id *user_id;  // one reference held
  struct revocation_key *revkey;  // owned array of copies
  int numrevkeys;
  u32 trust_timestamp;
  byte trust_depth;
  byte trust_value;
  const byte *trust_regexp;  // borrowed
  MPI pkey[PUBKEY_MAX_NPKEY];  // unsupported algorithm: pkey[0] opaque rest
} PKT_public_key;

typedef struct {
  u32 timestamp;
  u32 expiredate;
  u32 max_expiredate;
  byte hdrbytes;
  byte version;
  byte pubkey_algo;
  byte pubkey_usage;
  byte req_usage;
  byte req_algo;
  u32 has_expired;
  int is_revoked;
  int is_valid;
  u32 main_keyid[2];
  u32 keyid[2];
  byte is_primary;
  byte is_protected;  // secret parts encrypted, or not here (the private S2K modes)
  struct {
    byte algo;     // cipher id
    byte sha1chk;  // the secret parts end in SHA-1 instead of a checksum
    STRING2KEY s2k;
    byte ivlen;
    byte iv[16];   // S2K_MODE_ON_CARD: the card's serial number
  } protect;
  MPI skey[PUBKEY_MAX_NSKEY];  // public parameters first, then secret ones
  u16 csum;
} PKT_secret_key;

typedef struct {
  int len;
  char data[1];  // extended to len bytes, no terminator
} PKT_comment;

typedef struct {
  u32 len;       // with has_len: the body's bytes after the algorithm byte
  byte has_len;  // a definite length was given; without one the body ends
                 // with its partial lengths (new_ctb) or runs to the end of
                 // the stream (old format)
  byte new_ctb;
  byte algorithm;
  IOBUF buf;  // borrowed, positioned at the compressed data
} PKT_compressed;

typedef struct {
  u32 len;  // body bytes after the header (type 18: after its version byte); 0 if partial
  int extralen;  // the writer's prefix bytes
  byte new_ctb;
  byte is_partial;
  byte mdc_method;  // 0, or DIGEST_ALGO_SHA1 for type 18
  IOBUF buf;  // borrowed, positioned at the encrypted data
} PKT_encrypted;

typedef struct {
  byte hash[20];
} PKT_mdc;

typedef struct {
  unsigned trustval;
  unsigned sigcache;
} PKT_ring_trust;

typedef struct {
  u32 len;  // data bytes that follow; 0 for partial or indeterminate
  IOBUF buf;  // borrowed, positioned at the data
  byte new_ctb;
  byte is_partial;
  int mode;  // format byte as read
  u32 timestamp;
  int namelen;
  char name[1];  // extended to namelen bytes, no terminator
} PKT_plaintext;

typedef struct {
  int control;  // ctrlpkttype_t
  size_t datalen;
  char data[1];  // extended to datalen bytes
} PKT_ovx_control;

// One packet: its type and a pointer to its body. An empty packet has type 0
// and a null body; reset it to that before each parse.
struct packet_struct {
  pkttype_t pkttype;
  union {
    void *generic;
    PKT_symkey_enc *symkey_enc;
    PKT_pubkey_enc *pubkey_enc;
    PKT_onepass_sig *onepass_sig;
    PKT_signature *signature;
    PKT_public_key *public_key;
    PKT_secret_key *secret_key;
    PKT_comment *comment;
    PKT_user_id *user_id;
    PKT_compressed *compressed;
    PKT_encrypted *encrypted;
    PKT_mdc *mdc;
    PKT_ring_trust *ring_trust;
    PKT_plaintext *plaintext;
    PKT_ovx_control *ovx_control;
  } pkt;
};
typedef struct packet_struct PACKET;

inline void init_packet(PACKET *p) {
  p->pkttype = PKT_NONE;
  p->pkt.generic = nullptr;
}

// ---- Release, copy and compare (free-packet.cc) ---------------------------------
// Releasing an unread literal, encrypted or compressed packet drains its data
// from the stream, so the next packet can be read.
void free_packet(PACKET *pkt);
void free_pubkey_enc(PKT_pubkey_enc *enc);
void free_seckey_enc(PKT_signature *enc);
void free_symkey_enc(PKT_symkey_enc *enc);
void free_comment(PKT_comment *rem);
void free_public_key(PKT_public_key *key);
void free_secret_key(PKT_secret_key *sk);
void free_user_id(PKT_user_id *uid);
void free_compressed(PKT_compressed *zd);
void free_encrypted(PKT_encrypted *ed);
void free_plaintext(PKT_plaintext *pt);
// Reads and drops up to len bytes of a body of definite length; what is left
// of len when the stream ends first, inside the body. That end stays pending
// for the stream's reader: taken, it would let the next read go on below the
// stream, into what follows it.
u32 drain_counted(IOBUF buf, u32 len);
void release_public_key_parts(PKT_public_key *pk);
void release_secret_key_parts(PKT_secret_key *sk);
void free_attributes(PKT_user_id *uid);

PKT_public_key *copy_public_key(PKT_public_key *d, PKT_public_key *s);
PKT_secret_key *copy_secret_key(PKT_secret_key *d, PKT_secret_key *s);
PKT_signature *copy_signature(PKT_signature *d, PKT_signature *s);
void copy_public_parts_to_secret_key(PKT_public_key *pk, PKT_secret_key *sk);
PKT_user_id *scopy_user_id(PKT_user_id *uid);
prefitem_t *copy_prefs(const prefitem_t *prefs);
subpktarea_t *cp_subpktarea(subpktarea_t *s);
pka_info_t *cp_pka_info(const pka_info_t *s);

// 0 when equal, -1 when different (no ordering).
int cmp_public_keys(PKT_public_key *a, PKT_public_key *b);
int cmp_secret_keys(PKT_secret_key *a, PKT_secret_key *b);
int cmp_public_secret_key(PKT_public_key *pk, PKT_secret_key *sk);
int cmp_signatures(PKT_signature *a, PKT_signature *b);
// 0 when equal, nonzero otherwise.
int cmp_user_ids(PKT_user_id *a, PKT_user_id *b);

// ---- Parser (parse-packet.cc) -----------------------------------------------------
// Every entry point takes the caller's file and line for the debugging line;
// the macros below fill them in. Results: 0, -1 at the end of the stream,
// K27ERR_INVALID_PACKET (the rest of the body skipped),
// K27ERR_UNKNOWN_PACKET_TYPE, K27ERR_FILE_READ_ERROR, K27ERR_FILE_WRITE_ERROR,
// K27ERR_INVALID_KEYRING.
int dbg_parse_packet(IOBUF inp, PACKET *pkt, const char *dbg_f, int dbg_l);
int dbg_search_packet(IOBUF inp, PACKET *pkt, off_t *retpos, int with_uid, const char *dbg_f,
                      int dbg_l);
int dbg_copy_all_packets(IOBUF inp, IOBUF out, const char *dbg_f, int dbg_l);
int dbg_copy_some_packets(IOBUF inp, IOBUF out, off_t stopoff, const char *dbg_f, int dbg_l);
int dbg_skip_some_packets(IOBUF inp, unsigned n, const char *dbg_f, int dbg_l);

#define parse_packet(a, b) dbg_parse_packet((a), (b), __FILE__, __LINE__)
#define search_packet(a, b, c, d) dbg_search_packet((a), (b), (c), (d), __FILE__, __LINE__)
#define copy_all_packets(a, b) dbg_copy_all_packets((a), (b), __FILE__, __LINE__)
#define copy_some_packets(a, b, c) dbg_copy_some_packets((a), (b), (c), __FILE__, __LINE__)
#define skip_some_packets(a, b) dbg_skip_some_packets((a), (b), __FILE__, __LINE__)

// Returns the previous mode; picks the listing stream on the first call.
int set_packet_list_mode(int mode);
PACKET *create_ovx_control(ctrlpkttype_t type, const byte *data, size_t datalen);
void unknown_pubkey_warning(int algo);
// Big-endian reads; a missing byte reads as 0xFF.
u16 read_16(IOBUF inp);
u32 read_32(IOBUF inp);

// Splits attrib_data into attribs; returns the count.
int parse_attribute_subpkts(PKT_user_id *uid);
// Writes the attribute's description into uid->name, which has room for
// max_namelen bytes (at least 71), and sets uid->len to its length.
void make_attribute_uidname(PKT_user_id *uid, size_t max_namelen);
// 1 when the subpacket holds an image with a valid header and at least one
// image byte; the format byte goes to *type when given (0 unless version 1).
int parse_image_header(const struct user_attribute *attr, byte *type, u32 *len);
// The name of an image format: style 0 file extension, 1 short name,
// anything else the MIME type.
const char *image_type_to_string(byte type, int style);
// The largest body kept whole in memory (attribute packets, the opaque rest
// of a key or signature): a length field from outside must not decide how
// much we allocate.
constexpr unsigned long kMaxKeptBody = 16ul * 1024 * 1024;

// ---- Key and signature bodies (parse-packet-keys.cc) -------------------------------
int parse_key(IOBUF inp, int pkttype, unsigned long pktlen, byte *hdr, int hdrlen, PACKET *pkt);
int parse_signature(IOBUF inp, int pkttype, unsigned long pktlen, PKT_signature *sig);
MPI read_protected_v3_mpi(IOBUF inp, unsigned long *length);

// ---- Signature subpackets (sig-subpkt.cc) -------------------------------------------
#define SIGSUBPKT_FLAG_CRITICAL 128

// Any subpacket type from outside (0 to 127) may be asked for.
typedef enum : int {
  SIGSUBPKT_TEST_CRITICAL = -3,
  SIGSUBPKT_LIST_UNHASHED = -2,
  SIGSUBPKT_LIST_HASHED = -1,
  SIGSUBPKT_NONE = 0,
  SIGSUBPKT_SIG_CREATED = 2,
  SIGSUBPKT_SIG_EXPIRE = 3,
  SIGSUBPKT_EXPORTABLE = 4,
  SIGSUBPKT_TRUST = 5,
  SIGSUBPKT_REGEXP = 6,
  SIGSUBPKT_REVOCABLE = 7,
  SIGSUBPKT_KEY_EXPIRE = 9,
  SIGSUBPKT_ARR = 10,
  SIGSUBPKT_PREF_SYM = 11,
  SIGSUBPKT_REV_KEY = 12,
  SIGSUBPKT_ISSUER = 16,
  SIGSUBPKT_NOTATION = 20,
  SIGSUBPKT_PREF_HASH = 21,
  SIGSUBPKT_PREF_COMPR = 22,
  SIGSUBPKT_KS_FLAGS = 23,
  SIGSUBPKT_PREF_KS = 24,
  SIGSUBPKT_PRIMARY_UID = 25,
  SIGSUBPKT_POLICY = 26,
  SIGSUBPKT_KEY_FLAGS = 27,
  SIGSUBPKT_SIGNERS_UID = 28,
  SIGSUBPKT_REVOC_REASON = 29,
  SIGSUBPKT_FEATURES = 30,
  SIGSUBPKT_SIGNATURE = 32,
} sigsubpkttype_t;

// The bits of the first byte of the key-flags subpacket (RFC 4880,
// 5.2.3.21) that ovx reads and writes; an encryption key gets both of the
// encryption bits.
inline constexpr byte KEYFLAG_CERTIFY = 0x01;
inline constexpr byte KEYFLAG_SIGN = 0x02;
inline constexpr byte KEYFLAG_ENCRYPT_COMMS = 0x04;
inline constexpr byte KEYFLAG_ENCRYPT_STORAGE = 0x08;
inline constexpr byte KEYFLAG_ENCRYPT = KEYFLAG_ENCRYPT_COMMS | KEYFLAG_ENCRYPT_STORAGE;
inline constexpr byte KEYFLAG_AUTH = 0x20;

// *start: subpackets numbered up to it are passed over; receives the number
// of the one found, or -1 when no more follow. The critical test returns
// non-null when nothing unhandled was found.
const byte *enum_sig_subpkt(const subpktarea_t *pktbuf, sigsubpkttype_t reqtype, size_t *ret_n,
                            int *start, int *critical);
const byte *parse_sig_subpkt(const subpktarea_t *buffer, sigsubpkttype_t reqtype, size_t *ret_n);
// The hashed area first, then the unhashed one.
const byte *parse_sig_subpkt2(PKT_signature *sig, sigsubpkttype_t reqtype, size_t *ret_n);
// 0 when n data bytes satisfy the type's minimum length, -2 when too short.
int parse_one_sig_subpkt(const byte *buffer, size_t n, int type);
int can_handle_critical(const byte *buffer, size_t n, int type);
int can_handle_critical_notation(const byte *name, size_t len);
void parse_revkeys(PKT_signature *sig);

// ---- Writer (build-packet.cc) ---------------------------------------------------------
// struct notation (name, value, binary data, critical and ignore flags) comes
// with the option record, which holds the notations given on the command line.

// 0 or K27ERR_FILE_WRITE_ERROR.
[[nodiscard]] int build_packet(IOBUF out, PACKET *pkt);
u32 calc_packet_length(PACKET *pkt);
void build_sig_subpkt(PKT_signature *sig, sigsubpkttype_t type, const byte *buffer, size_t buflen);
// Nonzero when something was removed.
int delete_sig_subpkt(subpktarea_t *area, sigsubpkttype_t type);
void build_sig_subpkt_from_sig(PKT_signature *sig);
// Replaces the notation subpackets of sig by the notations of the list
// (opaque: a struct notation list), hashed, those marked to be ignored
// left out; 0 (the signature-maker callback form).
int keygen_add_notations(PKT_signature *sig, void *opaque);
void build_attribute_subpkt(PKT_user_id *uid, byte type, const void *buf, u32 buflen,
                            const void *header, u32 headerlen);
struct notation *string_to_notation(const char *string, int is_utf8);
struct notation *sig_to_notation(PKT_signature *sig);
void free_notation(struct notation *notation);
// -1 when the last byte could not be written.
[[nodiscard]] int write_16(IOBUF out, u16 a);
[[nodiscard]] int write_32(IOBUF out, u32 a);

// ---- Key IDs, fingerprints and key strings (keyid.cc) ----------------------------------
void hash_public_key(MD_HANDLE md, PKT_public_key *pk);
u32 keyid_from_pk(PKT_public_key *pk, u32 *keyid);
u32 keyid_from_sk(PKT_secret_key *sk, u32 *keyid);
u32 keyid_from_sig(PKT_signature *sig, u32 *keyid);
// The fingerprint in array (or in a new xmalloc block when array is null).
byte *fingerprint_from_pk(PKT_public_key *pk, byte *array, size_t *ret_len);
byte *fingerprint_from_sk(PKT_secret_key *sk, byte *array, size_t *ret_len);
byte *namehash_from_uid(PKT_user_id *uid);
unsigned nbits_from_pk(PKT_public_key *pk);
unsigned nbits_from_sk(PKT_secret_key *sk);
int pubkey_letter(int algo);

// The string functions return static buffers, each overwritten by its next call.
int keystrlen(void);
const char *keystr(u32 *keyid);
const char *keystr_from_pk(PKT_public_key *pk);
const char *keystr_from_sk(PKT_secret_key *sk);
const char *datestr_from_pk(PKT_public_key *pk);
const char *datestr_from_sk(PKT_secret_key *sk);
const char *datestr_from_sig(PKT_signature *sig);
const char *expirestr_from_pk(PKT_public_key *pk);
const char *expirestr_from_sk(PKT_secret_key *sk);
const char *expirestr_from_sig(PKT_signature *sig);
const char *revokestr_from_pk(PKT_public_key *pk);
const char *usagestr_from_pk(PKT_public_key *pk);
const char *colon_strtime(u32 t);
const char *colon_datestr_from_pk(PKT_public_key *pk);
const char *colon_datestr_from_sk(PKT_secret_key *sk);
const char *colon_datestr_from_sig(PKT_signature *sig);
const char *colon_expirestr_from_sig(PKT_signature *sig);

// ---- Key block nodes (kbnode.cc) ----------------------------------------------------------
typedef struct kbnode_struct *KBNODE;
struct kbnode_struct {
  KBNODE next;
  PACKET *pkt;  // owned unless the node is a clone
  int flag;     // free for the callers' own marks
  int private_flag;  // bit 0: deleted; bit 1: clone sharing its packet
  unsigned long recno;
};

inline bool is_deleted_kbnode(KBNODE node) { return node->private_flag & 1; }
inline bool is_cloned_kbnode(KBNODE node) { return node->private_flag & 2; }

KBNODE new_kbnode(PACKET *pkt);
KBNODE clone_kbnode(KBNODE node);
// A new node that takes node's packet over: node stays a clone of it, so
// that its block may be released before the new node's.
KBNODE take_kbnode(KBNODE node);
void release_kbnode(KBNODE n);
void delete_kbnode(KBNODE node);
void add_kbnode(KBNODE root, KBNODE node);
// The last node of the list that begins at root (null for none).
KBNODE last_kbnode(KBNODE root);
void insert_kbnode(KBNODE root, KBNODE node, int pkttype);
KBNODE find_prev_kbnode(KBNODE root, KBNODE node, int pkttype);
KBNODE find_next_kbnode(KBNODE node, int pkttype);
KBNODE find_kbnode(KBNODE node, int pkttype);
KBNODE walk_kbnode(KBNODE root, KBNODE *context, int all);
void clear_kbnode_flags(KBNODE n);
int commit_kbnode(KBNODE *root);
void remove_kbnode(KBNODE *root, KBNODE node);
void move_kbnode(KBNODE *root, KBNODE node, KBNODE where);
void dump_kbnode(KBNODE node);

// The notation that names a signer's mail address for a PKA lookup: one
// name for reading, the critical-notation test and the verification report.
inline constexpr char PKA_NOTATION_NAME[] = "pka-address@orvix.org";

#endif
