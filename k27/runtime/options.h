// The global option record of ovx, the run-time control record, and the one
// enumeration of commands and options. Start-up fills opt from its defaults,
// the options file and the command line; every other module reads it.
#ifndef ORVIX_K27_OPTIONS_H
#define ORVIX_K27_OPTIONS_H

#include <cstdint>

#include "types.h"

// ---- Types of fields whose owners live in other modules -------------------

// One preference item of a key or of the user's personal lists; a list is
// an array ended by an item of type 0.
typedef enum {
  PREFTYPE_NONE = 0,
  PREFTYPE_SYM = 1,   // cipher
  PREFTYPE_HASH = 2,  // digest
  PREFTYPE_ZIP = 3    // compression
} preftype_t;

typedef struct {
  byte type;   // preftype_t
  byte value;  // algorithm identifier
} prefitem_t;

// A signature notation (name=value), in a singly linked list.
struct notation {
  char *name;
  char *value;     // human-readable value, or the "not human readable" text
  char *altvalue;  // percent-expanded value, filled by callers that expand
  byte *bdat;      // binary value
  size_t blen;
  struct {
    unsigned int critical : 1;
    unsigned int ignore : 1;
  } flags;
  struct notation *next;
};

// A parsed keyserver URI with its per-keyserver options.
struct keyserver_spec {
  char *uri;
  char *scheme;
  char *auth;
  char *host;
  char *port;
  char *path;
  char *opaque;
  STRLIST options;
  struct {
    unsigned int direct_uri : 1;
  } flags;
  struct keyserver_spec *next;
};

// The auto-key-locate mechanism list; owned by the key lookup module.
struct akl;

// A recipient group of --group: a name and its members, newest first.
struct groupitem {
  char *name;
  STRLIST values;
  struct groupitem *next;
};

// ---- Enumerations of the record -------------------------------------------

enum compliance_mode {
  CO_ORVIX = 0,
  CO_RFC4880 = 1,
  CO_RFC2440 = 2,
  CO_RFC1991 = 3,
  CO_PGP2 = 4,
  CO_PGP6 = 5,
  CO_PGP7 = 6,
  CO_PGP8 = 7
};

enum trust_model_values {
  TM_CLASSIC = 0,
  TM_PGP = 1,
  TM_EXTERNAL = 2,
  TM_ALWAYS = 3,
  TM_DIRECT = 4,
  TM_AUTO = 5
};

enum keyid_format_values {
  KF_SHORT = 0,
  KF_LONG = 1,
  KF_0xSHORT = 2,
  KF_0xLONG = 3
};

// Bits of opt.debug.
enum {
  DBG_PACKET_VALUE = 1,
  DBG_MPI_VALUE = 2,
  DBG_CIPHER_VALUE = 4,
  DBG_FILTER_VALUE = 8,
  DBG_IOBUF_VALUE = 16,
  DBG_MEMORY_VALUE = 32,
  DBG_CACHE_VALUE = 64,
  DBG_MEMSTAT_VALUE = 128,
  DBG_TRUST_VALUE = 256,
  DBG_HASHING_VALUE = 512,
  DBG_EXTPROG_VALUE = 1024,
  DBG_CARD_IO_VALUE = 2048
};

// Bits of opt.list_options (--list-options).
enum {
  LIST_SHOW_PHOTOS = 0x1,
  LIST_SHOW_POLICY_URLS = 0x2,
  LIST_SHOW_STD_NOTATIONS = 0x4,
  LIST_SHOW_USER_NOTATIONS = 0x8,
  LIST_SHOW_NOTATIONS = 0xC,
  LIST_SHOW_KEYSERVER_URLS = 0x10,
  LIST_SHOW_UID_VALIDITY = 0x20,
  LIST_SHOW_UNUSABLE_UIDS = 0x40,
  LIST_SHOW_UNUSABLE_SUBKEYS = 0x80,
  LIST_SHOW_KEYRING = 0x100,
  LIST_SHOW_SIG_EXPIRE = 0x200,
  LIST_SHOW_SIG_SUBPACKETS = 0x400
};

// Bits of opt.verify_options (--verify-options).
enum {
  VERIFY_SHOW_PHOTOS = 0x1,
  VERIFY_SHOW_POLICY_URLS = 0x2,
  VERIFY_SHOW_STD_NOTATIONS = 0x4,
  VERIFY_SHOW_USER_NOTATIONS = 0x8,
  VERIFY_SHOW_NOTATIONS = 0xC,
  VERIFY_SHOW_KEYSERVER_URLS = 0x10,
  VERIFY_SHOW_UID_VALIDITY = 0x20,
  VERIFY_SHOW_UNUSABLE_UIDS = 0x40,
  VERIFY_PKA_LOOKUPS = 0x80,
  VERIFY_PKA_TRUST_INCREASE = 0x100,
  VERIFY_SHOW_PRIMARY_UID_ONLY = 0x200
};

// Bits of opt.keyserver_options.options.
enum {
  KEYSERVER_USE_TEMP_FILES = 0x1,
  KEYSERVER_KEEP_TEMP_FILES = 0x2,
  KEYSERVER_ADD_FAKE_V3 = 0x4,
  KEYSERVER_AUTO_KEY_RETRIEVE = 0x8,
  KEYSERVER_HONOR_KEYSERVER_URL = 0x10,
  KEYSERVER_HONOR_PKA_RECORD = 0x20,
};

// ---- The option record ----------------------------------------------------
// Fields in declared order with their built-in defaults. Strings are owned
// by the argument parser (pointing into the argument vector or into copies
// of options-file lines) or by the record, and live for the whole run.
struct ovx_options {
  int verbose = 0;
  int quiet = 0;
  unsigned debug = 0;
  int armor = 0;
  const char *outfile = nullptr;
  std::int64_t max_output = 0;
  int dry_run = 0;
  int list_only = 0;
  int textmode = 0;  // 1 --textmode, 2 -t (armored signing becomes clear-signing)
  int expert = 0;
  const char *def_sig_expire = "0";
  int ask_sig_expire = 0;
  const char *def_cert_expire = "0";
  int ask_cert_expire = 0;
  int batch = 0;
  int answer_yes = 0;
  int answer_no = 0;
  int check_sigs = 0;
  int with_colons = 0;  // the delimiter ':' when set
  int with_key_data = 0;
  int with_fingerprint = 0;
  int fingerprint = 0;  // how often fingerprints were asked for
  int list_sigs = 0;
  int no_armor = 0;
  int list_packets = 0;
  int def_cipher_algo = 0;
  int force_v3_sigs = 0;
  int force_v4_certs = 0;
  int force_mdc = 0;
  int disable_mdc = 0;
  int def_digest_algo = 0;
  int cert_digest_algo = 0;
  int compress_algo = -1;  // -1: none requested
  int compress_level = -1;
  int bz2_compress_level = -1;
  int bz2_decompress_lowmem = 0;
  const char *def_secret_key = nullptr;
  char *def_recipient = nullptr;
  int def_recipient_self = 0;
  int def_cert_level = 0;
  int min_cert_level = 2;
  int ask_cert_level = 0;
  int no_version = 0;
  int marginals_needed = 3;
  int completes_needed = 1;
  int max_cert_depth = 5;
  const char *homedir = nullptr;
  const char *display = nullptr;
  const char *ttyname = nullptr;
  const char *ttytype = nullptr;
  const char *lc_ctype = nullptr;
  const char *lc_messages = nullptr;
  int skip_verify = 0;
  int compress_keys = 0;
  int compress_sigs = 0;
  int trust_model = TM_AUTO;  // trust_model_values
  int force_ownertrust = 0;
  int compliance = CO_ORVIX;  // compliance_mode
  int keyid_format = KF_SHORT;  // keyid_format_values
  int pgp2_workarounds = 1;
  int shm_coprocess = 0;
  const char *set_filename = nullptr;
  STRLIST comments = nullptr;
  int throw_keyid = 0;
  const char *photo_viewer = nullptr;
  int s2k_mode = 3;
  int s2k_digest_algo = 0;  // 0 means SHA-1 to its users
  int s2k_cipher_algo = 3;  // CAST5
  byte s2k_count = 96;      // coded count: 65536 iterations
  int simple_sk_checksum = 0;
  int not_dash_escaped = 0;
  int escape_from = 1;
  int lock_once = 0;
  struct keyserver_spec *keyserver = nullptr;  // newest first
  struct {
    unsigned options = KEYSERVER_HONOR_KEYSERVER_URL | KEYSERVER_HONOR_PKA_RECORD;
    unsigned import_options = 2;
    unsigned export_options = 2;
    STRLIST other = nullptr;
  } keyserver_options;
  int exec_disable = 0;
  int exec_path_set = 0;
  unsigned import_options = 8;
  unsigned export_options = 2;
  unsigned list_options = 0;
  unsigned verify_options = 0x16;
  const char *def_preference_list = nullptr;
  const char *def_keyserver_url = nullptr;
  prefitem_t *personal_cipher_prefs = nullptr;
  prefitem_t *personal_digest_prefs = nullptr;
  prefitem_t *personal_compress_prefs = nullptr;
  int no_perm_warn = 0;
  int no_mdc_warn = 0;
  const char *temp_dir = nullptr;
  int no_encrypt_to = 0;
  int interactive = 0;
  struct notation *sig_notations = nullptr;
  struct notation *cert_notations = nullptr;
  STRLIST sig_policy_url = nullptr;     // node flag 1: critical
  STRLIST cert_policy_url = nullptr;    // node flag 1: critical
  STRLIST sig_keyserver_url = nullptr;  // node flag 1: critical
  STRLIST cert_subpackets = nullptr;
  STRLIST sig_subpackets = nullptr;
  int allow_non_selfsigned_uid = 0;
  int allow_freeform_uid = 0;
  int no_literal = 0;
  unsigned long set_filesize = 0;
  int fast_list_mode = 0;
  int fixed_list_mode = 0;
  int ignore_time_conflict = 0;
  int ignore_valid_from = 0;
  int ignore_crc_error = 0;
  int ignore_mdc_error = 0;
  int command_fd = -1;
  const char *override_session_key = nullptr;
  int show_session_key = 0;
  int use_agent = 0;
  const char *ovx_agent_info = nullptr;
  int try_all_secrets = 0;
  int no_expensive_trust_checks = 0;
  int no_sig_cache = 0;
  int no_sig_create_check = 0;
  int no_auto_check_trustdb = 0;
  int preserve_permissions = 0;
  int no_homedir_creation = 0;
  struct groupitem *grouplist = nullptr;  // newest first
  int strict = 0;
  int mangle_dos_filenames = 0;
  int enable_progress_filter = 0;
  unsigned screen_columns = 80;
  unsigned screen_lines = 24;
  byte *show_subpackets = nullptr;  // zero-terminated, descending
  int rfc2440_text = 0;
  int exit_on_status_write_error = 0;
  int limit_card_insert_tries = 0;
  const char *ctapi_driver = nullptr;
  const char *pcsc_driver = "libpcsclite.so";
  int disable_ccid = 0;
  int disable_keypad = 1;
  struct {
    unsigned int require_cross_cert : 1 = 1;
    unsigned int use_embedded_filename : 1 = 0;
    unsigned int utf8_filename : 1 = 0;
    unsigned int dsa2 : 1 = 0;
    unsigned int allow_multiple_messages : 1 = 0;
  } flags;
  struct akl *auto_key_locate = nullptr;
  int passwd_repeat = 1;
};

extern struct ovx_options opt;

// Run-time control state.
struct glo_ctrl_s {
  int in_auto_key_retrieve;  // nonzero while a key is fetched automatically
};
extern struct glo_ctrl_s glo_ctrl;

// Process-wide copies for the support library, set only by start-up.
extern const char *k27_opt_homedir;
extern int k27_opt_verbose;

// Compliance helpers: RFC 1991 style covers the RFC 1991 and PGP 2 modes.
inline bool rfc1991_style() { return opt.compliance == CO_RFC1991 || opt.compliance == CO_PGP2; }
inline bool rfc2440_mode() { return opt.compliance == CO_RFC2440; }
inline bool rfc4880_mode() { return opt.compliance == CO_RFC4880; }
inline bool pgp2_mode() { return opt.compliance == CO_PGP2; }
inline bool pgp6_mode() { return opt.compliance == CO_PGP6; }
inline bool pgp7_mode() { return opt.compliance == CO_PGP7; }
inline bool pgp8_mode() { return opt.compliance == CO_PGP8; }

// ---- Commands and options -------------------------------------------------
// One enumeration: commands start with a, options with o. Values 1 to 255
// double as the short option letters; 300 to 303 are help headings.
enum cmd_and_opt_values {
  aNull = 0,
  oSetNotation = 'N',
  oHiddenRecipient = 'R',
  oArmor = 'a',
  aDetachedSign = 'b',
  aSym = 'c',
  aDecrypt = 'd',
  aEncr = 'e',
  oInteractive = 'i',
  oKOption = 'k',
  oDryRun = 'n',
  oOutput = 'o',
  oQuiet = 'q',
  oRecipient = 'r',
  aSign = 's',
  oTextmodeShort = 't',
  oLocalUser = 'u',
  oVerbose = 'v',
  oCompress = 'z',
  aListSecretKeys = 'K',

  oHeadingCommands = 300,
  oHeadingOptions = 301,
  oHeadingManPage = 302,
  oHeadingExamples = 303,

  oBatch = 500,
  oMaxOutput = 501,
  oSigNotation = 502,
  oCertNotation = 503,
  oShowNotation = 504,
  oNoShowNotation = 505,
  aEncrFiles = 506,
  aEncrSym = 507,
  aDecryptFiles = 508,
  aClearsign = 509,
  aStore = 510,
  aKeygen = 511,
  aSignEncr = 512,
  aSignEncrSym = 513,
  aSignSym = 514,
  aSignKey = 515,
  aLSignKey = 516,
  aListConfig = 517,
  aOVXConfList = 518,
  aOVXConfTest = 519,
  aListPackets = 520,
  aEditKey = 521,
  aDeleteKeys = 522,
  aDeleteSecretKeys = 523,
  aDeleteSecretAndPublicKeys = 524,
  aKMode = 525,
  aKModeC = 526,
  aImport = 527,
  aFastImport = 528,
  aVerify = 529,
  aVerifyFiles = 530,
  aListKeys = 531,
  aListSigs = 532,
  aSendKeys = 533,
  aRecvKeys = 534,
  aSearchKeys = 535,
  aRefreshKeys = 536,
  aFetchKeys = 537,
  aExport = 538,
  aExportSecret = 539,
  aExportSecretSub = 540,
  aCheckKeys = 541,
  aGenRevoke = 542,
  aDesigRevoke = 543,
  aPrimegen = 544,
  aPrintMD = 545,
  aPrintMDs = 546,
  aCheckTrustDB = 547,
  aUpdateTrustDB = 548,
  aFixTrustDB = 549,
  aListTrustDB = 550,
  aExportOwnerTrust = 552,
  aListOwnerTrust = 553,
  aImportOwnerTrust = 554,
  aDeArmor = 555,
  aEnArmor = 556,
  aGenRandom = 557,
  aPipeMode = 558,
  aRebuildKeydbCaches = 559,
  aCardStatus = 560,
  aCardEdit = 561,
  aChangePIN = 562,

  oTextmode = 563,
  oNoTextmode,
  oExpert,
  oNoExpert,
  oDefSigExpire,
  oAskSigExpire,
  oNoAskSigExpire,
  oDefCertExpire,
  oAskCertExpire,
  oNoAskCertExpire,
  oDefCertLevel,
  oMinCertLevel,
  oAskCertLevel,
  oNoAskCertLevel,
  oFingerprint,  // 577
  oWithFingerprint,
  oAnswerYes,
  oAnswerNo,
  oKeyring,
  oPrimaryKeyring,
  oSecretKeyring,
  oShowKeyring,
  oDefaultKey,
  oDefRecipient,
  oDefRecipientSelf,
  oNoDefRecipient,
  oOptions,  // 589
  oDebug,
  oDebugAll,
  oDebugCCIDDriver,
  oStatusFD,
  oStatusFile,
  oAttributeFD,
  oAttributeFile,
  oEmitVersion,
  oNoEmitVersion,
  oCompletesNeeded,  // 599
  oMarginalsNeeded,
  oMaxCertDepth,
  oLoadExtension,
  oOrvix,
  oRFC1991,
  oRFC2440,
  oRFC4880,
  oOpenPGP,
  oPGP2,
  oPGP6,
  oPGP7,
  oPGP8,
  oRFC2440Text,
  oNoRFC2440Text,
  oCipherAlgo,  // 614
  oDigestAlgo,
  oCertDigestAlgo,
  oCompressAlgo,
  oCompressLevel,
  oBZ2CompressLevel,
  oBZ2DecompressLowmem,
  oPasswd,
  oPasswdFD,
  oPasswdFile,
  oPasswdRepeat,
  oCommandFD,
  oCommandFile,
  oQuickRandom,
  oNoVerbose,
  oTrustDBName,
  oNoSecmemWarn,  // 630
  oRequireSecmem,
  oNoRequireSecmem,
  oNoPermissionWarn,
  oNoMDCWarn,
  oNoArmor,
  oNoDefKeyring,
  oNoGreeting,
  oNoTTY,
  oNoOptions,
  oNoBatch,
  oHomedir,  // 641
  oWithColons,
  oWithKeyData,
  oSkipVerify,
  oCompressKeys,
  oCompressSigs,
  oAlwaysTrust,
  oTrustModel,
  oForceOwnertrust,
  oRunAsShmCP,
  oSetFilename,
  oForYourEyesOnly,
  oNoForYourEyesOnly,
  oSetPolicyURL,
  oSigPolicyURL,
  oCertPolicyURL,
  oShowPolicyURL,
  oNoShowPolicyURL,
  oSigKeyserverURL,
  oUseEmbeddedFilename,
  oNoUseEmbeddedFilename,
  oComment,  // 662
  oDefaultComment,
  oNoComments,
  oThrowKeyids,
  oNoThrowKeyids,
  oShowPhotos,
  oNoShowPhotos,
  oPhotoViewer,
  oForceV3Sigs,
  oNoForceV3Sigs,
  oForceV4Certs,
  oNoForceV4Certs,
  oForceMDC,
  oNoForceMDC,
  oDisableMDC,
  oNoDisableMDC,
  oS2KMode,  // 678
  oS2KDigest,
  oS2KCipher,
  oS2KCount,
  oSimpleSKChecksum,
  oDisplayCharset,
  oNotDashEscaped,
  oEscapeFrom,
  oNoEscapeFrom,
  oLockOnce,
  oLockMultiple,
  oLockNever,
  oKeyServer,  // 690
  oKeyServerOptions,
  oImportOptions,
  oExportOptions,
  oListOptions,
  oVerifyOptions,
  oTempDir,
  oExecPath,
  oEncryptTo,
  oHiddenEncryptTo,
  oNoEncryptTo,
  oLoggerFD,
  oLoggerFile,
  oUtf8Strings,
  oNoUtf8Strings,
  oDisableCipherAlgo,  // 705
  oDisablePubkeyAlgo,
  oAllowNonSelfsignedUID,
  oNoAllowNonSelfsignedUID,
  oAllowFreeformUID,
  oNoAllowFreeformUID,
  oAllowSecretKeyImport,
  oEnableSpecialFilenames,
  oNoLiteral,
  oSetFilesize,
  oHonorHttpProxy,
  oFastListMode,
  oListOnly,
  oIgnoreTimeConflict,
  oIgnoreValidFrom,
  oIgnoreCrcError,
  oIgnoreMDCError,
  oShowSessionKey,
  oOverrideSessionKey,
  oNoRandomSeedFile,
  oAutoKeyRetrieve,  // 725
  oNoAutoKeyRetrieve,
  oUseAgent,
  oNoUseAgent,
  oOvxAgentInfo,
  oMergeOnly,
  oTryAllSecrets,
  oTrustedKey,
  oNoExpensiveTrustChecks,
  oFixedListMode,
  oNoSigCache,
  oNoSigCreateCheck,
  oAutoCheckTrustDB,
  oNoAutoCheckTrustDB,
  oPreservePermissions,
  oDefaultPreferenceList,  // 740
  oDefaultKeyserverURL,
  oPersonalCipherPreferences,
  oPersonalDigestPreferences,
  oPersonalCompressPreferences,
  oDisplay,
  oTTYname,
  oTTYtype,
  oLCctype,
  oLCmessages,
  oGroup,  // 750
  oUnGroup,
  oNoGroups,
  oStrict,
  oNoStrict,
  oMangleDosFilenames,
  oNoMangleDosFilenames,
  oEnableProgressFilter,
  oMultifile,
  oKeyidFormat,
  oExitOnStatusWriteError,  // 760
  oLimitCardInsertTries,
  oReaderPort,
  oCTAPIDriver,  // 763
  oPCSCDriver,   // 764
  oDisableCCID,
  oRequireCrossCert,
  oNoRequireCrossCert,
  oAutoKeyLocate,
  oNoAutoKeyLocate,
  oAllowMultisigVerification,  // 770
  oEnableDSA2,
  oDisableDSA2,
  oAllowMultipleMessages,
  oNoAllowMultipleMessages,
  oNoop  // 775
};

#endif
