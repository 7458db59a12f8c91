// ISO 7816-4 commands: each builds one command, sends it through the APDU
// exchange, hands response data back in a new buffer and turns the status
// word into one of the program's error codes.
#include <algorithm>
#include <cstring>

#include "apdu.h"
#include "iso7816.h"
#include "util.h"

namespace {

// Turns typed requests into card commands, keeping no state between calls beyond the slot number
// the caller passes. Commands without response data go through apdu_send_simple and straight into
// map_sw. Those with data clear the caller's pointers in start_result, let the exchange fill them
// and end in finish_result, which drops the buffer on a status other than plain success. PIN
// commands share send_pin_command, the key operations share send_with_result, and reading a binary
// file or random bytes repeats its command until enough has arrived.
enum : int {
  CMD_SELECT_FILE = 0xA4,
  CMD_VERIFY = 0x20,
  CMD_CHANGE_REFERENCE_DATA = 0x24,
  CMD_RESET_RETRY_COUNTER = 0x2C,
  CMD_GET_DATA = 0xCA,
  CMD_PUT_DATA = 0xDA,
  CMD_PUT_DATA_ODD = 0xDB,
  CMD_MSE = 0x22,
  CMD_PSO = 0x2A,
  CMD_INTERNAL_AUTHENTICATE = 0x88,
  CMD_GENERATE_KEYPAIR = 0x47,
  CMD_GET_CHALLENGE = 0x84,
  CMD_READ_BINARY = 0xB0,
  CMD_READ_RECORD = 0xB2,
  CMD_LIST_DIRECTORY = 0xAA,
};

// The longest path select_path takes: its data buffer holds 100 bytes.
enum { MAX_PATH_IDS = 50 };

// Several status words share one error code, so a caller that must tell them apart needs the raw
// word. A word with no case of its own ends as a general error.
int map_sw(int sw) {
  switch (sw) {
    case SW_EEPROM_FAILURE:
    case SW_TERMINATION_STATE: return K27ERR_GENERAL_ERROR;
    case SW_WRONG_LENGTH: return K27ERR_INVALID_ARGUMENT;
    case SW_SECURE_MESSAGING_NOT_SUPPORTED:
    case SW_CHAINING_NOT_SUPPORTED: return K27ERR_NOT_SUPPORTED;
    // A wrong PIN and a blocked one get different codes, so that a caller can offer another try
    // only where one is left.
    case SW_CHV_WRONG: return K27ERR_BAD_PASSPHRASE;
    case SW_CHV_BLOCKED: return K27ERR_INVALID_PASSPHRASE;
    case SW_USE_CONDITIONS: return K27ERR_GENERAL_ERROR;
    case SW_NOT_SUPPORTED: return K27ERR_NOT_SUPPORTED;
    case SW_BAD_PARAMETER: return K27ERR_INVALID_ARGUMENT;
    case SW_FILE_NOT_FOUND: return K27ERR_FILE_OPEN_ERROR;
    case SW_RECORD_NOT_FOUND: return K27ERR_GENERAL_ERROR;
    case SW_REFERENCE_NOT_FOUND: return K27ERR_GENERAL_ERROR;
    case SW_BAD_P0_P1: return K27ERR_INVALID_ARGUMENT;
    case SW_EXACT_LENGTH: return K27ERR_INVALID_ARGUMENT;
    case SW_INS_NOT_SUPPORTED: return K27ERR_GENERAL_ERROR;
    case SW_CLA_NOT_SUPPORTED: return K27ERR_GENERAL_ERROR;
    case SW_SUCCESS: return 0;

    case SW_HOST_OUT_OF_CORE: return K27ERR_RESOURCE_LIMIT;
    case SW_HOST_INVALID_VALUE: return K27ERR_INVALID_ARGUMENT;
    case SW_HOST_INCOMPLETE_RESPONSE: return K27ERR_GENERAL_ERROR;
    case SW_HOST_NOT_SUPPORTED: return K27ERR_NOT_SUPPORTED;
    case SW_HOST_NO_CARD: return K27ERR_NO_CARD;
    case SW_HOST_ABORTED: return K27ERR_CANCELED;
    case SW_HOST_NO_KEYPAD: return K27ERR_NOT_SUPPORTED;
    default:
      // The low byte of this status is a count of waiting bytes, so the whole range is matched by
      // its high byte.
      if ((sw & 0xff00) == SW_MORE_DATA) {
        return 0;
      }
      return K27ERR_GENERAL_ERROR;
  }
}

// Lengths above what an int holds cannot be sent; the exchange refuses
// anything beyond its own limits.
int to_lc(size_t len) { return len > 0xffff ? 0x10000 : static_cast<int>(len); }

// Empty command data still needs a pointer: only lc -1 goes without one.
const char *data_ptr(const void *data) {
  return data ? static_cast<const char *>(data) : "";
}

// Clears the out-arguments; false when either is missing.
bool start_result(unsigned char **result, size_t *resultlen) {
  // Both pointers are checked before either is written: with one missing, the other keeps its old
  // value.
  if (!result || !resultlen) {
    return false;
  }
  *result = nullptr;
  *resultlen = 0;
  return true;
}

// Keeps the data only when the card said 0x9000.
int finish_result(int sw, unsigned char **result, size_t *resultlen) {
  if (sw != SW_SUCCESS) {
    xfree(*result);
    *result = nullptr;
    *resultlen = 0;
    return map_sw(sw);
  }
  return 0;
}

// A temporary buffer for PINs and reset codes, wiped before it is freed.
struct secret_buffer {
  char *p;
  size_t n;
  // A length of 0 still allocates one byte, while n stays 0 so that the wipe covers the length
  // asked for.
  explicit secret_buffer(size_t len) : p(static_cast<char *>(xmalloc(len ? len : 1))), n(len) {}
  ~secret_buffer() {
    // Being in the destructor, the wipe runs on every return path of the function that owns the
    // buffer.
    wipememory(p, n);
    xfree(p);
  }
  // A copy would hold the same pointer, and the second destructor would wipe and free memory
  // already given back.
  secret_buffer(const secret_buffer &) = delete;
  secret_buffer &operator=(const secret_buffer &) = delete;
};

bool use_keypad(const iso7816_pininfo_t *pininfo) { return pininfo && pininfo->mode; }

// Sends a PIN command either with the PIN bytes from the host or, when pininfo has a nonzero mode,
// through the reader's keypad with the length limits in pininfo. Null data becomes lc -1, a
// command without a data field, which differs from an empty one with lc 0.
int send_pin_command(int slot, int ins, int p1, int p2, const char *data, size_t datalen,
                     iso7816_pininfo_t *pininfo) {
  int lc = data ? to_lc(datalen) : -1;
  int sw;
  if (use_keypad(pininfo)) {
    sw = apdu_send_simple_kp(slot, 0x00, ins, p1, p2, lc, data, pininfo->mode, pininfo->minlen,
                             pininfo->maxlen, pininfo->padlen);
  } else {
    sw = apdu_send_simple(slot, 0, 0x00, ins, p1, p2, lc, data);
  }
  return map_sw(sw);
}

// Le of the security operations: a short command asks for 256 bytes.
int pso_le(int extended_mode, int le) {
  // With extended_mode set, le 128 becomes 256 and le 512 stays; without it both become 256. A
  // negative le passes unchanged in extended mode.
  return (!extended_mode || (le >= 0 && le < 256)) ? 256 : le;
}

int send_with_result(int slot, int extended_mode, int ins, int p1, int p2,
                     const unsigned char *data, size_t datalen, int le, unsigned char **result,
                     size_t *resultlen) {
  // start_result comes first in the condition, so the caller's pointers are cleared even when the
  // data is then refused as empty.
  if (!start_result(result, resultlen) || !data || !datalen) {
    return K27ERR_INVALID_ARGUMENT;
  }
  int sw = apdu_send_le(slot, extended_mode, 0x00, ins, p1, p2, to_lc(datalen),
                        reinterpret_cast<const char *>(data), le, result, resultlen);
  return finish_result(sw, result, resultlen);
}

int do_generate_keypair(int slot, int extended_mode, int readonly, const unsigned char *data,
                        size_t datalen, int le, unsigned char **result, size_t *resultlen) {
  // Unlike pso_le this looks at le alone: 0 becomes 256, and 2048 is kept whatever extended_mode
  // says.
  le = (le >= 0 && le < 256) ? 256 : le;
  // P1 decides between reading and replacing: 0x81 returns the public key already on the card,
  // 0x80 makes a new key pair. Swapping them would destroy a key.
  return send_with_result(slot, extended_mode, CMD_GENERATE_KEYPAIR, readonly ? 0x81 : 0x80, 0,
                          data, datalen, le, result, resultlen);
}

// Refuses a request for the response of a SELECT, which is not provided.
bool result_requested(unsigned char **result, size_t *resultlen) {
  // One pointer is enough to count as a request; whichever was given is cleared, so the caller
  // finds null next to the error.
  if (!result && !resultlen) {
    return false;
  }
  if (result) {
    *result = nullptr;
  }
  if (resultlen) {
    *resultlen = 0;
  }
  return true;
}

}  // namespace

// A plain 0 is the success of a host-side call that has no card status to report. map_sw has no
// case for it and would make it a general error.
int iso7816_map_sw(int sw) { return sw ? map_sw(sw) : 0; }

int iso7816_select_application(int slot, const char *aid, size_t aidlen, unsigned int flags) {
  // P1 4 selects by application identifier. P2 0x0c tells the card to return no file information;
  // bit 0 of flags sends 0 instead, but a response is not handed to the caller in either case.
  int sw = apdu_send_simple(slot, 0, 0x00, CMD_SELECT_FILE, 4, (flags & 1) ? 0 : 0x0c,
                            to_lc(aidlen), data_ptr(aid));
  return map_sw(sw);
}

int iso7816_select_file(int slot, int tag, int is_dir, unsigned char **result,
                        size_t *resultlen) {
  if (result_requested(result, resultlen)) {
    return K27ERR_GENERAL_ERROR;
  }
  // The master file is tested first, so is_dir has no effect for 0x3F00. Otherwise P1 1 selects a
  // directory and 2 an elementary file, both below the current directory.
  int p0 = tag == 0x3F00 ? 0 : is_dir ? 1 : 2;
  char tagbuf[2] = {static_cast<char>((tag >> 8) & 0xff), static_cast<char>(tag & 0xff)};
  int sw = apdu_send_simple(slot, 0, 0x00, CMD_SELECT_FILE, p0, 0x0c, 2, tagbuf);
  return map_sw(sw);
}

int iso7816_select_path(int slot, const unsigned short *path, size_t pathlen,
                        unsigned char **result, size_t *resultlen) {
  if (result_requested(result, resultlen)) {
    return K27ERR_GENERAL_ERROR;
  }
  // Refused rather than cut short, because a shortened path would select a different file.
  if (pathlen > MAX_PATH_IDS) {
    return K27ERR_GENERAL_ERROR;
  }
  char buffer[2 * MAX_PATH_IDS];
  for (size_t i = 0; i < pathlen; i++) {
    // High byte first, as the card expects: the identifiers 0x5015 and 0x4401 become 50 15 44 01.
    buffer[2 * i] = static_cast<char>(path[i] >> 8);
    buffer[2 * i + 1] = static_cast<char>(path[i]);
  }
  // P1 8 means a path that starts at the master file, whose own identifier is left out of it.
  int sw = apdu_send_simple(slot, 0, 0x00, CMD_SELECT_FILE, 8, 0x0c, static_cast<int>(2 * pathlen),
                            buffer);
  return map_sw(sw);
}

int iso7816_list_directory(int slot, int list_dirs, unsigned char **result, size_t *resultlen) {
  if (!start_result(result, resultlen)) {
    return K27ERR_INVALID_ARGUMENT;
  }
  // Class 0x80 marks a command outside the interindustry set, so a card must know this one
  // specially. P1 1 lists directories, 2 lists files.
  int sw = apdu_send(slot, 0, 0x80, CMD_LIST_DIRECTORY, list_dirs ? 1 : 2, 0, -1, nullptr, result,
                     resultlen);
  return finish_result(sw, result, resultlen);
}

int iso7816_apdu_direct(int slot, const void *apdudata, size_t apdudatalen, int handle_more,
                        unsigned char **result, size_t *resultlen) {
  if (!start_result(result, resultlen)) {
    return K27ERR_INVALID_ARGUMENT;
  }
  int sw = apdu_send_direct(slot, 0, static_cast<const unsigned char *>(apdudata), apdudatalen,
                            handle_more, result, resultlen);
  // The exchange leaves the status word at the end of the response, and it is split off here. For
  // 01 02 90 00 the status becomes 0x9000 and the length 2. A reply of just 90 00 succeeds with
  // length 0 but still leaves a buffer to free.
  if (!sw) {
    if (*resultlen < 2) {
      sw = SW_HOST_GENERAL_ERROR;
    } else {
      sw = (*result)[*resultlen - 2] << 8 | (*result)[*resultlen - 1];
      *resultlen -= 2;
    }
  }
  return finish_result(sw, result, resultlen);
}

int iso7816_check_keypad(int slot, int command, iso7816_pininfo_t *pininfo) {
  if (!pininfo) {
    return K27ERR_INVALID_ARGUMENT;
  }
  int sw = apdu_check_keypad(slot, command, pininfo->mode, pininfo->minlen, pininfo->maxlen,
                             pininfo->padlen);
  // iso7816_map_sw rather than map_sw, so that a plain 0 from the check counts as success.
  return iso7816_map_sw(sw);
}

int iso7816_verify_kp(int slot, int chvno, const char *chv, size_t chvlen,
                      iso7816_pininfo_t *pininfo) {
  return send_pin_command(slot, CMD_VERIFY, 0, chvno, chv, chvlen, pininfo);
}

int iso7816_verify(int slot, int chvno, const char *chv, size_t chvlen) {
  // A null chv sends VERIFY with no data field, which asks the card whether the reference is
  // already verified and does not present a PIN.
  return iso7816_verify_kp(slot, chvno, chv, chvlen, nullptr);
}

int iso7816_change_reference_data_kp(int slot, int chvno, const char *oldchv, size_t oldchvlen,
                                     const char *newchv, size_t newchvlen,
                                     iso7816_pininfo_t *pininfo) {
  // The old PIN is optional, but its pointer and length must agree; the new one is required.
  if ((!oldchv && oldchvlen) || (oldchv && !oldchvlen) || !newchv || !newchvlen) {
    return K27ERR_INVALID_ARGUMENT;
  }
  secret_buffer buf(oldchvlen + newchvlen);
  if (oldchvlen) {
    std::memcpy(buf.p, oldchv, oldchvlen);
  }
  std::memcpy(buf.p + oldchvlen, newchv, newchvlen);
  // P1 0 says old and new PIN follow, 1 the new one alone. They are joined without a separator:
  // "123456" and "7654321" go out as 13 bytes, and the card has to know where the old one ends.
  return send_pin_command(slot, CMD_CHANGE_REFERENCE_DATA, oldchvlen ? 0 : 1, chvno, buf.p,
                          oldchvlen + newchvlen, pininfo);
}

int iso7816_change_reference_data(int slot, int chvno, const char *oldchv, size_t oldchvlen,
                                  const char *newchv, size_t newchvlen) {
  return iso7816_change_reference_data_kp(slot, chvno, oldchv, oldchvlen, newchv, newchvlen,
                                          nullptr);
}

int iso7816_reset_retry_counter_kp(int slot, int chvno, const char *newchv, size_t newchvlen,
                                   iso7816_pininfo_t *pininfo) {
  if (!newchv || !newchvlen) {
    return K27ERR_INVALID_ARGUMENT;
  }
  // P1 2 means the data is the new PIN alone, so the card must already have granted the right to
  // reset, usually by an Admin PIN verified before.
  return send_pin_command(slot, CMD_RESET_RETRY_COUNTER, 2, chvno, newchv, newchvlen, pininfo);
}

int iso7816_reset_retry_counter(int slot, int chvno, const char *newchv, size_t newchvlen) {
  return iso7816_reset_retry_counter_kp(slot, chvno, newchv, newchvlen, nullptr);
}

int iso7816_reset_retry_counter_with_rc(int slot, int chvno, const char *data, size_t datalen) {
  if (!data || !datalen) {
    return K27ERR_INVALID_ARGUMENT;
  }
  // With P1 0 the data is the reset code directly followed by the new PIN; the caller joins them.
  return send_pin_command(slot, CMD_RESET_RETRY_COUNTER, 0, chvno, data, datalen, nullptr);
}

int iso7816_get_data(int slot, int extended_mode, int tag, unsigned char **result,
                     size_t *resultlen) {
  if (!start_result(result, resultlen)) {
    return K27ERR_INVALID_ARGUMENT;
  }
  int le;
  // extended_mode doubles as a length: 1 to 255 just switch extended length on and ask for 65534
  // bytes, while a larger value such as 2048 is itself the number to ask for. Zero or less gives a
  // short command with 256.
  if (extended_mode > 0 && extended_mode < 256) {
    le = 65534;
  } else if (extended_mode > 255) {
    le = extended_mode;
  } else {
    le = 256;
  }
  // The tag is carried in P1 and P2, not in the data: 0x006E is sent as 0x00 and 0x6E. Bits above
  // the lower 16 are dropped.
  int sw = apdu_send_le(slot, extended_mode, 0x00, CMD_GET_DATA, (tag >> 8) & 0xff, tag & 0xff,
                        -1, nullptr, le, result, resultlen);
  return finish_result(sw, result, resultlen);
}

int iso7816_put_data(int slot, int extended_mode, int tag, const void *data, size_t datalen) {
  // Null data with length 0 writes an empty value: data_ptr supplies a pointer and lc is 0, not
  // -1.
  int sw = apdu_send_simple(slot, extended_mode, 0x00, CMD_PUT_DATA, (tag >> 8) & 0xff,
                            tag & 0xff, to_lc(datalen), data_ptr(data));
  return map_sw(sw);
}

int iso7816_put_data_odd(int slot, int extended_mode, int tag, const void *data,
                         size_t datalen) {
  // The odd instruction code says that the data field is itself BER-TLV coded, so the caller
  // builds the complete structure, tags and lengths included.
  int sw = apdu_send_simple(slot, extended_mode, 0x00, CMD_PUT_DATA_ODD, (tag >> 8) & 0xff,
                            tag & 0xff, to_lc(datalen), data_ptr(data));
  return map_sw(sw);
}

int iso7816_manage_security_env(int slot, int p1, int p2, const unsigned char *data,
                                size_t datalen) {
  // P1 and P2 are one byte each in the command header, so larger values cannot be expressed.
  if (p1 < 0 || p1 > 255 || p2 < 0 || p2 > 255) {
    return K27ERR_INVALID_ARGUMENT;
  }
  int sw = apdu_send_simple(slot, 0, 0x00, CMD_MSE, p1, p2, data ? to_lc(datalen) : -1,
                            reinterpret_cast<const char *>(data));
  return map_sw(sw);
}

int iso7816_compute_ds(int slot, int extended_mode, const unsigned char *data, size_t datalen,
                       int le, unsigned char **result, size_t *resultlen) {
  // P1 0x9E names a digital signature as the output and P2 0x9A the data to be signed as the
  // input.
  return send_with_result(slot, extended_mode, CMD_PSO, 0x9E, 0x9A, data, datalen,
                          pso_le(extended_mode, le), result, resultlen);
}

int iso7816_decipher(int slot, int extended_mode, const unsigned char *data, size_t datalen,
                     int le, int padind, unsigned char **result, size_t *resultlen) {
  // Checked before the indicator byte is added: otherwise empty input would become a one-byte
  // command that send_with_result accepts.
  if (!data || !datalen) {
    start_result(result, resultlen);
    return K27ERR_INVALID_ARGUMENT;
  }
  // A negative padind sends the data as it stands. With padind 0, a 256-byte cryptogram becomes
  // 257 bytes, more than the 255 a single short command carries.
  if (padind < 0) {
    return send_with_result(slot, extended_mode, CMD_PSO, 0x80, 0x86, data, datalen,
                            pso_le(extended_mode, le), result, resultlen);
  }
  // The padding indicator byte goes in front of the cryptogram.
  unsigned char *buf = static_cast<unsigned char *>(xmalloc(datalen + 1));
  buf[0] = static_cast<unsigned char>(padind);
  std::memcpy(buf + 1, data, datalen);
  int rc = send_with_result(slot, extended_mode, CMD_PSO, 0x80, 0x86, buf, datalen + 1,
                            pso_le(extended_mode, le), result, resultlen);
  xfree(buf);
  return rc;
}

int iso7816_internal_authenticate(int slot, int extended_mode, const unsigned char *data,
                                  size_t datalen, int le, unsigned char **result,
                                  size_t *resultlen) {
  // P1 and P2 of 0 give no algorithm or key reference, so the card uses those it has already set.
  return send_with_result(slot, extended_mode, CMD_INTERNAL_AUTHENTICATE, 0, 0, data, datalen,
                          pso_le(extended_mode, le), result, resultlen);
}

int iso7816_generate_keypair(int slot, int extended_mode, const unsigned char *data,
                             size_t datalen, int le, unsigned char **result, size_t *resultlen) {
  return do_generate_keypair(slot, extended_mode, 0, data, datalen, le, result, resultlen);
}

int iso7816_read_public_key(int slot, int extended_mode, const unsigned char *data,
                            size_t datalen, int le, unsigned char **result, size_t *resultlen) {
  return do_generate_keypair(slot, extended_mode, 1, data, datalen, le, result, resultlen);
}

// Fills buffer with exactly length random bytes over as many commands as that takes: 600 bytes are
// asked for as 254, 254 and 92. After an error the start of buffer may already be written.
int iso7816_get_challenge(int slot, int length, unsigned char *buffer) {
  if (!buffer || length < 1) {
    return K27ERR_INVALID_ARGUMENT;
  }
  while (length) {
    int n = std::min(length, 254);
    unsigned char *result = nullptr;
    size_t resultlen = 0;
    int sw = apdu_send_le(slot, 0, 0x00, CMD_GET_CHALLENGE, 0, 0, -1, nullptr, n, &result,
                          &resultlen);
    if (sw != SW_SUCCESS) {
      xfree(result);
      return map_sw(sw);
    }
    // A card that sends nothing would keep this loop going for ever.
    if (!resultlen) {
      xfree(result);
      return K27ERR_GENERAL_ERROR;
    }
    // Limits the copy to what was asked for, so a longer answer cannot run past the caller's
    // buffer. A shorter one is fine: the loop asks for the rest.
    size_t take = std::min(resultlen, static_cast<size_t>(n));
    std::memcpy(buffer, result, take);
    buffer += take;
    length -= static_cast<int>(take);
    xfree(result);
  }
  return 0;
}

// Collects pieces of up to 256 bytes from offset on. nmax 0 means up to the end of the file; an
// empty file gives success with a null buffer and length 0.
int iso7816_read_binary(int slot, size_t offset, size_t nmax, unsigned char **result,
                        size_t *resultlen) {
  // READ BINARY has 15 bits for the offset, since the top bit of P1 would turn the rest into a
  // short file identifier.
  if (!start_result(result, resultlen) || offset >= 0x8000) {
    return K27ERR_INVALID_ARGUMENT;
  }
  const bool read_all = !nmax;
  unsigned char *buffer = nullptr;
  size_t bufferlen = 0;
  for (;;) {
    int le = read_all ? 256 : static_cast<int>(std::min<size_t>(nmax, 256));
    unsigned char *piece = nullptr;
    size_t piecelen = 0;
    int sw = apdu_send_le(slot, 0, 0x00, CMD_READ_BINARY, static_cast<int>((offset >> 8) & 0xff),
                          static_cast<int>(offset & 0xff), -1, nullptr, le, &piece, &piecelen);
    // The card refused the length and named the right one in the low byte, so the same offset is
    // read once more. A low byte of 0x0A asks for 10 bytes, and 0 stands for 256.
    if ((sw & 0xff00) == SW_EXACT_LENGTH) {
      xfree(piece);
      piece = nullptr;
      le = sw & 0xff;
      sw = apdu_send_le(slot, 0, 0x00, CMD_READ_BINARY, static_cast<int>((offset >> 8) & 0xff),
                        static_cast<int>(offset & 0xff), -1, nullptr, le ? le : 256, &piece,
                        &piecelen);
    }
    // With nothing collected yet the same status is an error, as the starting offset itself lies
    // outside the file.
    if (sw == SW_BAD_P0_P1 && bufferlen) {
      xfree(piece);
      break;  // read past the end after some data: that is all there is
    }
    // The end-of-file status can come with the last bytes, so its data is kept like that of a
    // success.
    if (sw != SW_SUCCESS && sw != SW_EOF_REACHED) {
      xfree(piece);
      // Pieces read earlier are given up as well; *result is still null from start_result.
      xfree(buffer);
      return map_sw(sw);
    }
    if (piecelen) {
      buffer = static_cast<unsigned char *>(xrealloc(buffer, bufferlen + piecelen));
      std::memcpy(buffer + bufferlen, piece, piecelen);
      bufferlen += piecelen;
    }
    xfree(piece);
    offset += piecelen;
    // Beyond this offset the next command could not be addressed, so the read ends with what it
    // has, even if the file goes on.
    if (offset > 0x7FFF) {
      break;
    }
    if (!read_all) {
      // For nmax 300 the reads ask for 256 and then 44. The comparison keeps the unsigned
      // subtraction from wrapping when a card sends more than was asked; such extra bytes stay in
      // the result.
      nmax = piecelen >= nmax ? 0 : nmax - piecelen;
      if (!nmax) {
        break;
      }
    } else if (sw == SW_EOF_REACHED) {
      break;
    }
    // A card that sends nothing would keep this loop going for ever.
    if (!piecelen) {
      break;
    }
  }
  *result = buffer;
  *resultlen = bufferlen;
  return 0;
}

int iso7816_read_record(int slot, int recno, int reccount, int short_ef, unsigned char **result,
                        size_t *resultlen) {
  // One command reads one record, so reccount must be 1. A short_ef of 0 means the currently
  // selected file.
  if (!start_result(result, resultlen) || recno < 0 || recno > 255 || reccount != 1 ||
      short_ef < 0 || short_ef > 254) {
    return K27ERR_INVALID_ARGUMENT;
  }
  // short_ef goes into P2 as it is, so the caller must have shifted the file identifier and added
  // the mode bits: file 2 by record number is 0x14.
  int sw = apdu_send_le(slot, 0, 0x00, CMD_READ_RECORD, recno, short_ef ? short_ef : 0x04, -1,
                        nullptr, 256, result, resultlen);
  // A record shorter than the 256 bytes asked for may end with this status; without the change
  // finish_result would throw its data away.
  if (sw == SW_EOF_REACHED) {
    sw = SW_SUCCESS;
  }
  return finish_result(sw, result, resultlen);
}
