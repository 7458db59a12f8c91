// The request and reply protocol between ovx and the keyserver helpers
// (ovxkeys_*): the versions both sides write, the actions of a request and
// the result codes that FAILED lines and a helper's exit status carry.
#ifndef ORVIX_KS_PROTOCOL_H
#define ORVIX_KS_PROTOCOL_H

#define KS_PROTOCOL_VERSION 1
#define KS_PROGRAM_VERSION "1.4.10"

enum ks_action {
  KS_UNKNOWN = 0,
  KS_GET = 1,
  KS_GETNAME = 2,
  KS_SEND = 3,
  KS_SEARCH = 4,
};

enum {
  KS_ERR_NONE = 0,
  KS_ERR_INTERNAL = 1,
  KS_ERR_NOT_SUPPORTED = 2,
  KS_ERR_VERSION = 3,
  KS_ERR_GENERAL = 4,
  KS_ERR_NO_MEMORY = 5,
  KS_ERR_KEY_NOT_FOUND = 6,
  KS_ERR_KEY_EXISTS = 7,
  KS_ERR_KEY_INCOMPLETE = 8,
  KS_ERR_UNREACHABLE = 9,
  KS_ERR_TIMEOUT = 10,
  KS_ERR_NO_HANDLER = 127,
};

#endif
